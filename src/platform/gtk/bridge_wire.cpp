#include "platform/gtk/bridge_wire.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/byte_json.h"
#include "platform/glib/owners.h"

namespace tavrin::platform::gtk {
namespace {

// A JSON-text answer that is a byte array at least this long still crosses
// as bytes (the page makes a plain array of it again).
constexpr size_t kBinaryMinBytes = 64 * 1024;

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string string_of(JSCValue* value) {
  GCharPtr chars(jsc_value_to_string(value));
  return chars != nullptr ? std::string(chars.get()) : std::string();
}

// The bytes of a Base64 text. The text is read without a terminating copy
// and decoded in pieces straight into the result.
std::vector<uint8_t> bytes_of_base64(JSCValue* value) {
  GBytes* text = jsc_value_to_string_as_bytes(value);
  if (text == nullptr) return {};
  gsize size = 0;
  const auto* chars = static_cast<const char*>(g_bytes_get_data(text, &size));
  std::vector<uint8_t> out(size / 4 * 3 + 3);
  gint state = 0;
  guint save = 0;
  gsize length = 0;
  constexpr gsize kPiece = 1 << 20;
  for (gsize at = 0; at < size; at += kPiece)
    length += g_base64_decode_step(chars + at, std::min(kPiece, size - at), out.data() + length,
                                   &state, &save);
  g_bytes_unref(text);
  out.resize(length);
  return out;
}

// Appends the Base64 text of `bytes` to `out`, coded in place.
void append_base64(std::string& out, std::span<const uint8_t> bytes) {
  const size_t at = out.size();
  out.resize(at + (bytes.size() / 3 + 1) * 4 + 4);
  gint state = 0;
  gint save = 0;
  char* start = out.data() + at;
  size_t length = g_base64_encode_step(bytes.data(), bytes.size(), FALSE, start, &state, &save);
  length += g_base64_encode_close(FALSE, start + length, &state, &save);
  out.resize(at + length);
}

// Reads the byte arrays that travel beside the text: keys[i] with the Base64
// text blobs[i], each list ending at its first undefined item.
Status read_arrays(JSCValue* message, const char* keys_name, const char* blobs_name,
                   std::map<std::string, std::vector<uint8_t>, std::less<>>& out) {
  auto keys = adopt(jsc_value_object_get_property(message, keys_name));
  auto blobs = adopt(jsc_value_object_get_property(message, blobs_name));
  if (jsc_value_is_undefined(keys.get()) && jsc_value_is_undefined(blobs.get())) return {};
  if (!jsc_value_is_array(keys.get()) || !jsc_value_is_array(blobs.get()))
    return Err("bridge: malformed call");
  for (uint32_t i = 0;; ++i) {
    auto key = adopt(jsc_value_object_get_property_at_index(keys.get(), i));
    auto blob = adopt(jsc_value_object_get_property_at_index(blobs.get(), i));
    if (jsc_value_is_undefined(key.get()) && jsc_value_is_undefined(blob.get())) break;
    if (!jsc_value_is_string(key.get()) || !jsc_value_is_string(blob.get()))
      return Err("bridge: malformed call");
    out[string_of(key.get())] = bytes_of_base64(blob.get());
  }
  return {};
}

// The transfers named beside the text: byteKeys[i] sent ahead as transfer
// byteIds[i], each list ending at its first undefined item.
Status read_transfers(JSCValue* message, std::vector<std::pair<std::string, uint64_t>>& out) {
  auto keys = adopt(jsc_value_object_get_property(message, "byteKeys"));
  auto ids = adopt(jsc_value_object_get_property(message, "byteIds"));
  if (!jsc_value_is_array(keys.get()) || !jsc_value_is_array(ids.get()))
    return Err("bridge: malformed call");
  for (uint32_t i = 0;; ++i) {
    auto key = adopt(jsc_value_object_get_property_at_index(keys.get(), i));
    auto id = adopt(jsc_value_object_get_property_at_index(ids.get(), i));
    if (jsc_value_is_undefined(key.get()) && jsc_value_is_undefined(id.get())) break;
    if (!jsc_value_is_string(key.get()) || !jsc_value_is_number(id.get()))
      return Err("bridge: malformed call");
    const double number = jsc_value_to_double(id.get());
    if (!(number >= 1 && number <= 9007199254740991.0) || number != std::floor(number))
      return Err("bridge: malformed call");
    out.emplace_back(string_of(key.get()), static_cast<uint64_t>(number));
  }
  return {};
}

bool is_true(JSCValue* message, const char* name) {
  auto value = adopt(jsc_value_object_get_property(message, name));
  return jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get());
}

// A large text is handed over as bytes: much quicker than from a C string.
void reply_with(JSCContext* context, WebKitScriptMessageReply* reply, const std::string& text) {
  GBytes* bytes = g_bytes_new_static(text.data(), text.size());
  auto value = adopt(jsc_value_new_string_from_bytes(context, bytes));
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(reply, value.get());
}

}  // namespace

// Writes each byte array of `arrays` into the argument text under its key,
// as a JSON array of integers.
Status splice(std::string& call, std::map<std::string, std::vector<uint8_t>, std::less<>> arrays) {
  if (arrays.empty()) return {};
  const size_t newline = call.find('\n');
  const size_t close = call.rfind('}');
  if (newline == std::string::npos || close == std::string::npos || close < newline)
    return Err("bridge: malformed call");
  std::string tail = call.substr(close);
  call.resize(close);
  bool empty = call.find_last_not_of(" \t\r\n") == newline + 1;  // only "{" so far
  for (auto& [key, bytes] : arrays) {
    if (!empty) call += ',';
    empty = false;
    call += json_string(key);
    call += ':';
    byte_json::append(call, bytes);
    std::vector<uint8_t>().swap(bytes);
  }
  call += tail;
  return {};
}

// The call of a message: its text alone, or an object {call, keys, blobs,
// byteKeys, byteBlobs | byteIds, binary, carrier}. `keys`/`blobs` are large
// plain byte arrays, written back into the argument text; `byteKeys` are
// byte arguments given as bytes, as Base64 texts `byteBlobs` or as transfers
// `byteIds` of the page extension; `binary` true asks for byte answers as
// bytes, and `carrier` true has them sent through the extension.
Result<PageCall> read_call(JSCValue* message) {
  PageCall out;
  if (jsc_value_is_string(message)) {
    out.text = string_of(message);
    if (out.text.find('\n') == std::string::npos) return Err("bridge: malformed call");
    return out;
  }
  if (!jsc_value_is_object(message)) return Err("bridge: malformed call");
  auto call = adopt(jsc_value_object_get_property(message, "call"));
  if (!jsc_value_is_string(call.get())) return Err("bridge: malformed call");
  out.text = string_of(call.get());
  if (out.text.find('\n') == std::string::npos) return Err("bridge: malformed call");
  std::map<std::string, std::vector<uint8_t>, std::less<>> plain;
  if (auto ok = read_arrays(message, "keys", "blobs", plain); !ok) return Err(ok.error());
  if (auto ok = splice(out.text, std::move(plain)); !ok) return Err(ok.error());
  auto ids = adopt(jsc_value_object_get_property(message, "byteIds"));
  if (auto ok = jsc_value_is_undefined(ids.get())
                    ? read_arrays(message, "byteKeys", "byteBlobs", out.binary.args)
                    : read_transfers(message, out.transfers);
      !ok)
    return Err(ok.error());
  out.binary.answers = is_true(message, "binary");
  out.binary.answers_later = out.binary.answers;
  out.carrier = is_true(message, "carrier");
  out.uses_binary = out.binary.answers || !out.binary.args.empty() || !out.transfers.empty();
  return out;
}

// Answers a call with one JS string: "1" + answer JSON, "0" + error text,
// "2" + answer JSON + "\n" + Base64 of a byte array, or "3" + answer JSON +
// "\n" + the id of the transfer that carries the byte array (sent through
// `carrier` to the page of `view` just before): the whole answer when the
// JSON is null, else the first item of the JSON array. `bytes` is the binary
// path's byte answer, if any.
void send_reply(JSCContext* context, WebKitScriptMessageReply* reply, Result<std::string> outcome,
                std::optional<std::vector<uint8_t>> bytes, ByteCarrier* carrier,
                WebKitWebView* view) {
  if (outcome && bytes && carrier != nullptr && view != nullptr) {
    auto sent = carrier->send(view, *bytes);
    if (sent) {
      bytes.reset();
      std::string out = "3";
      out += outcome->empty() ? "null" : *outcome;
      out += '\n';
      out += std::to_string(*sent);
      reply_with(context, reply, out);
      return;
    }
    std::fprintf(stderr, "%s; the answer goes as text\n", sent.error().c_str());
  }
  if (outcome && bytes) {
    std::string out = "2";
    out += outcome->empty() ? "null" : *outcome;
    out += '\n';
    append_base64(out, *bytes);
    bytes.reset();
    reply_with(context, reply, out);
    return;
  }
  if (outcome && outcome->size() >= kBinaryMinBytes && (*outcome)[0] == '[') {
    if (auto decoded = byte_json::decode(*outcome); decoded && decoded->size() >= kBinaryMinBytes) {
      std::string out = "2null\n";
      append_base64(out, *decoded);
      reply_with(context, reply, out);
      return;
    }
  }
  const bool ok = outcome.has_value();
  std::string out = ok ? std::move(*outcome) : std::move(outcome.error());
  if (ok && out.empty()) out = "null";
  out.insert(out.begin(), ok ? '1' : '0');
  reply_with(context, reply, out);
}

}  // namespace tavrin::platform::gtk
