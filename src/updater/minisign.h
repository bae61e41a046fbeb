// Minisign signatures (Ed25519), verified with libsodium.
//
// Public-key file: "untrusted comment: ..." line, then the Base64 of
//   "Ed" | key id (8 bytes) | Ed25519 public key (32 bytes).
// Signature file: "untrusted comment: ..." line, then the Base64 of
//   algorithm (2 bytes) | key id (8 bytes) | signature (64 bytes),
// then "trusted comment: <text>", then the Base64 of the global signature:
// Ed25519 over signature (64 bytes) | <text>. Algorithm "ED" signs the
// BLAKE2b-512 hash of the data (the default), "Ed" the data itself (legacy).
// Lines end in "\n" (a "\r" before it is tolerated); the last newline is optional.
//
// Any thread; no shared state.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavrin::updater {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // without "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// Strict Base64 (standard alphabet, padded); line breaks are skipped.
Result<std::vector<uint8_t>> decode_base64(std::string_view text);

// The key id as minisign prints it: the id read as a little-endian integer,
// in upper-case hex without leading zeros.
std::string key_id_hex(const std::array<uint8_t, 8>& key_id);

// The text of a public-key file.
Result<PublicKey> parse_public_key_file(std::string_view file_text);
// The Base64 of a public-key file, as the updater settings carry it.
Result<PublicKey> parse_public_key_base64(std::string_view base64);

// The text of a signature (.minisig) file.
Result<Signature> parse_signature_file(std::string_view file_text);
// The Base64 of a signature file, as an update manifest carries it.
Result<Signature> parse_signature_base64(std::string_view base64);

// Checks, in this order, the key id, the signature over `data` and the
// global signature over the trusted comment. Errors:
//   "signature key id does not match the updater key (signed with <id>, key <id>)"
//   "signature verification failed"
//   "trusted comment signature verification failed"
Status verify(const PublicKey& key, const Signature& sig, std::span<const uint8_t> data);

// The key id and the global signature alone: whether the trusted comment may
// be believed before the data is at hand. Errors as above.
Status verify_trusted_comment(const PublicKey& key, const Signature& sig);

}  // namespace tavrin::updater
