#include "config/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace tavrin::config {

namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};
using Decoder = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

// Decodes one whole stream into exactly `plain_size` bytes; anything else
// (corrupt data, a stream longer or shorter than recorded, bytes left over
// after the stream's end) is a failure.
std::optional<std::vector<uint8_t>> decode(const uint8_t* data, size_t size, size_t plain_size) {
  Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  // One spare byte shows a stream that decodes to more than recorded.
  std::vector<uint8_t> out(plain_size + 1);
  size_t available_in = size;
  const uint8_t* next_in = data;
  size_t available_out = out.size();
  uint8_t* next_out = out.data();
  BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                             &available_out, &next_out, nullptr);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  if (out.size() - available_out != plain_size) return std::nullopt;
  out.resize(plain_size);
  return out;
}

}  // namespace

const assets::Entry* EmbeddedAssets::find(std::string_view key) const {
  if (table_.count == 0) return nullptr;
  const assets::Entry* begin = table_.entries;
  const assets::Entry* end = begin + table_.count;
  const assets::Entry* it = std::lower_bound(
      begin, end, key,
      [](const assets::Entry& e, std::string_view k) { return std::string_view(e.key) < k; });
  if (it == end || std::string_view(it->key) != key) return nullptr;
  return it;
}

std::optional<std::vector<uint8_t>> EmbeddedAssets::get(std::string_view key) const {
  const assets::Entry* entry = find(key);
  if (!entry) return std::nullopt;
  return decode(table_.blob + entry->offset, entry->compressed_size, entry->plain_size);
}

std::shared_ptr<const EmbeddedAssets> web_assets_source() {
  return std::make_shared<const EmbeddedAssets>(assets::web_assets());
}

}  // namespace tavrin::config
