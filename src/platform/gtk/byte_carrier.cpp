#include "platform/gtk/byte_carrier.h"

#include <gio/gunixfdlist.h>

#include <cstdio>
#include <new>

#include "platform/gtk/sealed_bytes.h"

namespace tavrin::platform::gtk {

bool ByteCarrier::receive(std::string_view window, WebKitUserMessage* message) {
  if (std::string_view(webkit_user_message_get_name(message)) != sealed::kMessage) return false;
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE(sealed::kParams)) ||
      fds == nullptr || g_unix_fd_list_get_length(fds) != 1) {
    std::fprintf(stderr, "[bridge] a malformed transfer of window `%.*s` was dropped\n",
                 static_cast<int>(window.size()), window.data());
    return true;
  }
  guint64 id = 0;
  guint64 size = 0;
  g_variant_get(params, sealed::kParams, &id, &size);
  sealed::Fd fd(g_unix_fd_list_get(fds, 0, nullptr));
  std::string problem = fd ? sealed::check(fd.get(), size) : "no descriptor";
  Arrived arrived;
  arrived.at_us = g_get_monotonic_time();
  if (problem.empty()) {
    try {
      arrived.bytes.resize(size);
      problem = sealed::read_all(fd.get(), arrived.bytes);
    } catch (const std::bad_alloc&) {
      problem = "no memory for " + std::to_string(size) + " bytes";
    }
  }
  if (!problem.empty()) {
    std::fprintf(stderr, "[bridge] transfer %llu of window `%.*s` dropped: %s\n",
                 static_cast<unsigned long long>(id), static_cast<int>(window.size()),
                 window.data(), problem.c_str());
    return true;
  }
  const gint64 oldest = arrived.at_us - gint64{sealed::kWaitMs} * 1000;
  std::erase_if(arrived_, [&](const auto& e) { return e.second.at_us < oldest; });
  if (arrived_.size() >= sealed::kMaxWaiting) arrived_.erase(arrived_.begin());
  arrived_.insert_or_assign({std::string(window), id}, std::move(arrived));
  return true;
}

std::optional<std::vector<uint8_t>> ByteCarrier::take(std::string_view window, uint64_t id) {
  auto it = arrived_.find({std::string(window), id});
  if (it == arrived_.end()) return std::nullopt;
  auto bytes = std::move(it->second.bytes);
  arrived_.erase(it);
  return bytes;
}

Result<uint64_t> ByteCarrier::send(WebKitWebView* view, std::span<const uint8_t> bytes) {
  std::string error;
  sealed::Fd fd = sealed::make(bytes, error);
  if (!fd) return Err("bridge: the bytes cannot be sent: " + error);
  const uint64_t id = ++next_id_;
  int raw = fd.release();
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&raw, 1);  // takes the descriptor
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      sealed::kMessage, g_variant_new(sealed::kParams, guint64{id}, guint64{bytes.size()}), fds);
  g_object_unref(fds);
  webkit_web_view_send_message_to_page(view, message, nullptr, nullptr, nullptr);
  return id;
}

}  // namespace tavrin::platform::gtk
