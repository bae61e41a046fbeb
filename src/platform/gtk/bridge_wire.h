// The bridge's wire format between a page and the native side: how a call
// arrives (its text "name\nargs JSON", with byte arrays beside it as Base64
// texts or as transfers of the page extension) and how its answer goes back
// as one JS string. Main thread (the web view's script messages).
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/app.h"
#include "platform/gtk/byte_carrier.h"

namespace tavrin::platform::gtk {

// One call as the page sent it: "name\nargs JSON".
struct PageCall {
  std::string text;
  BinaryPath binary;
  bool uses_binary = false;  // byte arguments as bytes, or byte answers asked for
  // Byte arguments sent ahead through the page extension: key, transfer id.
  std::vector<std::pair<std::string, uint64_t>> transfers;
  bool carrier = false;  // the page has the extension: byte answers go through it
};

// Writes each byte array of `arrays` into the argument text `call` under its
// key, as a JSON array of integers. Error "bridge: malformed call".
Status splice(std::string& call, std::map<std::string, std::vector<uint8_t>, std::less<>> arrays);

// The call of a script message. Error "bridge: malformed call".
Result<PageCall> read_call(JSCValue* message);

// Answers a call: the answer JSON or the error text, with the binary path's
// byte answer `bytes`, if any, through `carrier` to the page of `view` where
// both are given.
void send_reply(JSCContext* context, WebKitScriptMessageReply* reply, Result<std::string> outcome,
                std::optional<std::vector<uint8_t>> bytes = std::nullopt,
                ByteCarrier* carrier = nullptr, WebKitWebView* view = nullptr);

}  // namespace tavrin::platform::gtk
