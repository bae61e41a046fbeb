/*
 * Holds byte blocks that pages send ahead of their calls, and sends blocks to pages ahead of
 * answers. A received descriptor is checked, read into memory and filed under window and id until
 * take() removes it or its wait runs out. `waiting_bytes_` must equal the summed sizes in
 * `arrived_`, so each insertion and removal changes both. One timer at a time covers the entries.
 */
#include "platform/gtk/byte_carrier.h"

#include <gio/gunixfdlist.h>

#include <algorithm>
#include <cstdio>
#include <new>

namespace tavrin::platform::gtk {

ByteCarrier::ByteCarrier(uint64_t max_waiting_bytes, unsigned wait_ms)
    : max_waiting_bytes_(max_waiting_bytes), wait_ms_(wait_ms) {}

ByteCarrier::~ByteCarrier() {
  // The timer holds a bare `this`, so it must not outlive the carrier.
  if (timer_ != 0) g_source_remove(timer_);
}

void ByteCarrier::let_go(std::map<Key, Arrived>::iterator it) {
  waiting_bytes_ -= it->second.bytes.size();
  arrived_.erase(it);
}

void ByteCarrier::expire() {
  const gint64 now = g_get_monotonic_time();
  const gint64 wait_us = gint64{wait_ms_} * 1000;
  gint64 next = 0;
  for (auto it = arrived_.begin(); it != arrived_.end();) {
    if (now - it->second.at_us >= wait_us) {
      let_go(it++);
      continue;
    }
    if (next == 0 || it->second.at_us < next) next = it->second.at_us;
    ++it;
  }
  // A running timer is left alone: it was set for an entry no younger than those now waiting, so
  // it can only fire early, and on_timer() then arms it again.
  if (timer_ != 0 || arrived_.empty()) return;
  // Rounds up so the entry is due when the timer fires: 1500 us left gives 2 ms.
  const gint64 due_ms = (next + wait_us - now + 999) / 1000;
  timer_ =
      g_timeout_add(static_cast<guint>(std::max<gint64>(due_ms, 1)), &ByteCarrier::on_timer, this);
}

gboolean ByteCarrier::on_timer(gpointer self) {
  auto* carrier = static_cast<ByteCarrier*>(self);
  // Cleared before expire(), which arms nothing while `timer_` is set.
  carrier->timer_ = 0;  // this source ends with the return
  carrier->expire();
  return G_SOURCE_REMOVE;
}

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
  // Overdue transfers go first, so they do not count against the limit below.
  expire();
  if (problem.empty() && waiting_bytes_ + size > max_waiting_bytes_)
    problem = "the transfers waiting hold " + std::to_string(waiting_bytes_) + " bytes already";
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
  if (arrived_.size() >= sealed::kMaxWaiting) let_go(arrived_.begin());
  // A repeated id replaces the earlier transfer; emplace alone would keep the old one.
  if (auto old = arrived_.find({std::string(window), id}); old != arrived_.end()) let_go(old);
  waiting_bytes_ += arrived.bytes.size();
  arrived_.emplace(Key{std::string(window), id}, std::move(arrived));
  expire();  // arms the timer
  return true;
}

std::optional<std::vector<uint8_t>> ByteCarrier::take(std::string_view window, uint64_t id) {
  auto it = arrived_.find({std::string(window), id});
  if (it == arrived_.end()) return std::nullopt;
  // The size is then read from the moved-out vector, since the one left in the map no longer has
  // it; let_go() would miscount here.
  auto bytes = std::move(it->second.bytes);
  waiting_bytes_ -= bytes.size();
  arrived_.erase(it);
  return bytes;
}

Result<uint64_t> ByteCarrier::send(WebKitWebView* view, std::span<const uint8_t> bytes) {
  std::string error;
  sealed::Fd fd = sealed::make(bytes, error);
  if (!fd) return Err("bridge: the bytes cannot be sent: " + error);
  // Ids start at 1, and a failed make() uses none up.
  const uint64_t id = ++next_id_;
  int raw = fd.release();
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&raw, 1);  // takes the descriptor
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      sealed::kMessage, g_variant_new(sealed::kParams, guint64{id}, guint64{bytes.size()}), fds);
  g_object_unref(fds);
  // No reply is awaited; the id goes back at once for the answer to name.
  webkit_web_view_send_message_to_page(view, message, nullptr, nullptr, nullptr);
  return id;
}

}  // namespace tavrin::platform::gtk
