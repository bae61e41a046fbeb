/*
 * Reads minisign public keys and signature files and checks data against them with libsodium. The
 * parsers take the file text, or that text wrapped once more in Base64, and test each line's form
 * and length before copying bytes into fixed arrays. verify then compares key ids, checks the
 * signature over the data, and last checks the global signature that ties the trusted comment to
 * it. verify_trusted_comment does the same without the data. Parsing proves nothing about who
 * signed: only the two verify functions do that.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>

namespace tavrin::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Two algorithm letters, an eight-byte key id, then the key or the signature: 2 + 8 + 32 = 42
// bytes for a key and 2 + 8 + 64 = 74 for a signature. The offsets 2 and 10 in the parsers follow
// from this.
constexpr size_t kKeyBytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
constexpr size_t kSigBytes = 2 + 8 + crypto_sign_BYTES;

Status ensure_sodium() {
  // Initialised once, by whichever thread comes first; a failure stays and every later check
  // reports it.
  static const int rc = sodium_init();  // 0 first time, 1 when already done
  if (rc < 0) return Err("libsodium cannot be initialised");
  return {};
}

// Lines without their "\n" (and a "\r" before it); a final newline ends the
// last line rather than starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The views point into text, so they are valid only as long as it is. "a\r\nb\n" gives "a" and
    // "b", while a further blank line at the end would count as a line.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

template <size_t N>
void copy_into(std::array<uint8_t, N>& out, const std::vector<uint8_t>& bytes, size_t offset) {
  // Reads N bytes from offset without a test of its own: the caller must have checked the length
  // of bytes first.
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}

std::string wrong_length(std::string_view what, size_t got, size_t want) {
  return std::string(what) + " has the wrong length (" + std::to_string(got) + " bytes, expected " +
         std::to_string(want) + ")";
}

}  // namespace

Result<std::vector<uint8_t>> decode_base64(std::string_view text) {
  // Room for the largest result, with three bytes to spare for a last group that is not full: 56
  // characters get 45 bytes, and a 42-byte key needs 42 of them.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // Line breaks are skipped. As an end pointer is passed, libsodium stops at a foreign character
  // without failing, so the end must also be compared with the end of the text or trailing junk
  // would go unnoticed.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), "\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return Err("invalid Base64");
  out.resize(len);
  return out;
}

std::string key_id_hex(const std::array<uint8_t, 8>& key_id) {
  std::string out;
  char buf[3];
  // The id is stored with its lowest byte first, so it is printed from the last byte back. The
  // bytes 01 00 00 00 00 00 00 00 give "0000000000000001", shortened to "1" below. The decrement
  // sits in the condition because i is unsigned.
  for (size_t i = key_id.size(); i-- > 0;) {
    std::snprintf(buf, sizeof buf, "%02X", key_id[i]);
    out += buf;
  }
  // Without leading zeros, as minisign writes ids in its comment lines.
  size_t first = out.find_first_not_of('0');
  // An id of only zeros would be left with no digits, so it is written as "0".
  return first == std::string::npos ? "0" : out.substr(first);
}

Result<PublicKey> parse_public_key_file(std::string_view file_text) {
  auto lines = split_lines(file_text);
  // Exactly two lines, so blank lines after the key are refused as well.
  if (lines.size() != 2) return Err("the updater public key file must have two lines");
  if (!lines[0].starts_with(kUntrustedPrefix))
    return Err("the updater public key file does not start with an untrusted comment");
  auto bytes = decode_base64(lines[1]);
  if (!bytes) return Err("the updater public key line is not valid Base64");
  if (bytes->size() != kKeyBytes)
    return Err(wrong_length("the updater public key", bytes->size(), kKeyBytes));
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return Err("the updater public key is not an Ed25519 key");
  PublicKey key;
  copy_into(key.key_id, *bytes, 2);
  copy_into(key.key, *bytes, 10);
  return key;
}

Result<PublicKey> parse_public_key_base64(std::string_view base64) {
  // The outer Base64 holds the whole key file, whose second line is Base64 again; the key bytes
  // are thus decoded twice.
  auto file = decode_base64(base64);
  if (!file) return Err("the updater public key is not valid Base64");
  return parse_public_key_file(
      std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<Signature> parse_signature_file(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() != 4) return Err("the signature file must have four lines");
  if (!lines[0].starts_with(kUntrustedPrefix))
    return Err("the signature file does not start with an untrusted comment");
  auto bytes = decode_base64(lines[1]);
  if (!bytes) return Err("the signature line is not valid Base64");
  if (bytes->size() != kSigBytes)
    return Err(wrong_length("the signature line", bytes->size(), kSigBytes));
  Signature sig;
  // "ED" means the signature was made over a hash of the data, "Ed" over the data itself. verify
  // picks its method by this flag.
  if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D')
    sig.prehashed = true;
  else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd')
    sig.prehashed = false;
  else
    return Err("unsupported signature algorithm");
  copy_into(sig.key_id, *bytes, 2);
  copy_into(sig.signature, *bytes, 10);
  if (!lines[2].starts_with(kTrustedPrefix))
    return Err("the signature file's third line is not a trusted comment");
  // Kept without its prefix, since the global signature covers only the text after it. Any change
  // to this text, even trimming a space, would make that check fail.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_base64(lines[3]);
  if (!global) return Err("the global signature is not valid Base64");
  if (global->size() != crypto_sign_BYTES)
    return Err(wrong_length("the global signature", global->size(), crypto_sign_BYTES));
  copy_into(sig.global_signature, *global, 0);
  return sig;
}

Result<Signature> parse_signature_base64(std::string_view base64) {
  auto file = decode_base64(base64);
  if (!file) return Err("the signature is not valid Base64");
  return parse_signature_file(
      std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

namespace {

Status check_key_id(const PublicKey& key, const Signature& sig) {
  // Compared first so that a signature from another key gets a message naming both ids, not just a
  // failed check. Equal ids alone prove nothing.
  if (sig.key_id != key.key_id)
    return Err("signature key id does not match the updater key (signed with " +
               key_id_hex(sig.key_id) + ", key " + key_id_hex(key.key_id) + ")");
  return {};
}

// The global signature covers the signature and the trusted comment.
Status check_global_signature(const PublicKey& key, const Signature& sig) {
  // The signed message is the 64 signature bytes followed directly by the comment. The algorithm
  // letters and the key id are not in it.
  std::vector<uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return Err("trusted comment signature verification failed");
  return {};
}

}  // namespace

Status verify(const PublicKey& key, const Signature& sig, std::span<const uint8_t> data) {
  if (auto ok = ensure_sodium(); !ok) return ok;
  if (auto ok = check_key_id(key, sig); !ok) return ok;

  int rc;
  if (sig.prehashed) {
    // The longest BLAKE2b output, 64 bytes, without a key. The size must match what the signer
    // hashed to, or no signature would verify.
    std::array<uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    rc =
        crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    rc =
        crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (rc != 0) return Err("signature verification failed");
  // Both signatures must hold: the first covers the data, this one the trusted comment, so the
  // comment can be relied on only after it.
  return check_global_signature(key, sig);
}

// Shows that the comment came from the key's holder but says nothing about the data, which still
// needs verify.
Status verify_trusted_comment(const PublicKey& key, const Signature& sig) {
  if (auto ok = ensure_sodium(); !ok) return ok;
  if (auto ok = check_key_id(key, sig); !ok) return ok;
  return check_global_signature(key, sig);
}

}  // namespace tavrin::updater
