/*
 * Puts text on a Wayland seat's selection or on another clipboard, chosen anew for each text, and
 * serves the Wayland one to readers. A session's set_text goes to offer, which makes a source,
 * keeps it with its text in offered_ and claims the selection. From then on the compositor's
 * events drive the rest: a send event starts a Transfer into the reader's pipe, a cancelled event
 * drops the entry. Events arrive through the GLib watch or during a round trip. A lost connection
 * clears all Wayland state, and the next offer connects again.
 */
#include "platform/wayland/data_control_clipboard.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <utility>

#include "platform/wayland/handles.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace tavrin::platform::wayland {
namespace {

// Each source offers all of these, and on_send writes the same bytes whichever one the reader
// asked for.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING",
                                      "TEXT", "STRING"};

struct ManagerDestroy {
  void operator()(zwlr_data_control_manager_v1* m) const {
    zwlr_data_control_manager_v1_destroy(m);
  }
};
struct DeviceDestroy {
  void operator()(zwlr_data_control_device_v1* d) const { zwlr_data_control_device_v1_destroy(d); }
};
struct SourceDestroy {
  void operator()(zwlr_data_control_source_v1* s) const { zwlr_data_control_source_v1_destroy(s); }
};

// One text written to a reader's pipe as the pipe takes it; frees itself
// when done or when the reader goes.
class Transfer {
 public:
  // Takes over `fd` and a copy of the text, so a transfer under way is unaffected when its offer
  // is replaced or the connection goes. Non-blocking mode keeps a slow reader from stalling the
  // main loop.
  static void start(std::string text, int fd) {
    auto* t = new Transfer(std::move(text), fd);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    g_unix_fd_add(fd, G_IO_OUT, &Transfer::on_writable, t);
  }

 private:
  Transfer(std::string text, int fd) : text_(std::move(text)), fd_(fd) {}

  static gboolean on_writable(gint, GIOCondition condition, gpointer data) {
    auto* t = static_cast<Transfer*>(data);
    // Writes until the pipe is full, then waits for the next call with done_ marking the place. If
    // the pipe takes 65,536 of 100,000 bytes, the next call starts at 65,536 with 34,464 to go. An
    // empty text skips the loop.
    while ((condition & (G_IO_ERR | G_IO_HUP)) == 0 && t->done_ < t->text_.size()) {
      const ssize_t n = write(t->fd_.get(), t->text_.data() + t->done_, t->text_.size() - t->done_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return G_SOURCE_CONTINUE;
      if (n <= 0) break;
      t->done_ += static_cast<size_t>(n);
    }
    // Closes the descriptor through fd_, which is how the reader learns that the text has ended.
    delete t;
    return G_SOURCE_REMOVE;
  }

  std::string text_;
  Fd fd_;
  size_t done_ = 0;
};

class DataControlClipboard;

// One text offered on the seat's selection.
struct Offered {
  // Not owning: the entry lives in this clipboard's own offered_ list.
  DataControlClipboard* owner;
  // Erasing the entry destroys its source with it, so no later event can reach a freed entry.
  std::unique_ptr<zwlr_data_control_source_v1, SourceDestroy> source;
  std::string text;
};

// Sessions hold it by shared_ptr, so it has to be made by make_shared for open() to work.
class DataControlClipboard final : public Clipboard,
                                   public std::enable_shared_from_this<DataControlClipboard> {
 public:
  DataControlClipboard(std::shared_ptr<Clipboard> inner, std::function<bool()> x11_focus)
      : inner_(std::move(inner)), x11_focus_(std::move(x11_focus)) {}
  // The watch and the listeners hold a bare `this`, so they must go before the object does.
  ~DataControlClipboard() override { disconnect(); }

  // Connects, binds the first seat and the manager, and watches the
  // connection. Error: the cause.
  Status connect();

  Result<std::unique_ptr<ClipboardSession>> open() override;

  // Puts `text` on the seat's selection. Error: the cause.
  Status offer(std::string_view text);

  // The text offered last while it is still the selection.
  const std::string* current_text() const {
    // Null after the latest offer was cancelled, forgotten or lost with the connection; the
    // pointer holds until the entry is dropped.
    return offered_.empty() || !current_ ? nullptr : &offered_.back().text;
  }

  // With no query given this is false, and texts go to the Wayland selection.
  bool x11_focus() const { return x11_focus_ && x11_focus_(); }

  // The latest offer is no longer what a read should see: the text went
  // onto the X clipboard instead.
  void forget_current() { current_ = false; }

 private:
  static void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                        uint32_t) {
    auto* self = static_cast<DataControlClipboard*>(data);
    // The first seat wins; a later one matches neither branch and is ignored. Binding at version 1
    // keeps the device to the three events that kDeviceListener handles.
    if (!self->seat_ && std::strcmp(interface, wl_seat_interface.name) == 0)
      self->seat_.reset(
          static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1)));
    else if (!self->manager_ &&
             std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0)
      self->manager_.reset(static_cast<zwlr_data_control_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1)));
  }
  static void on_global_remove(void*, wl_registry*, uint32_t) {}

  // Offers of other clients are not read here: each is let go of at once.
  static void on_data_offer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
  // Our own source comes back as an offer too: the source's cancelled
  // event is what says it was replaced.
  static void on_selection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    // A null offer means that the selection is empty.
    if (offer != nullptr) zwlr_data_control_offer_v1_destroy(offer);
  }
  // The device is gone; the connection goes once the dispatch has ended.
  static void on_finished(void* data, zwlr_data_control_device_v1*) {
    // Disconnecting here would free the display while libwayland is still dispatching on it, so
    // the code that ran the dispatch checks this flag afterwards.
    static_cast<DataControlClipboard*>(data)->finished_ = true;
  }

  static void on_send(void* data, zwlr_data_control_source_v1*, const char*, int32_t fd) {
    auto* offered = static_cast<Offered*>(data);
    Transfer::start(offered->text, fd);
  }
  static void on_cancelled(void* data, zwlr_data_control_source_v1*) {
    auto* offered = static_cast<Offered*>(data);
    offered->owner->drop(offered);
  }

  void drop(Offered* offered) {
    // With A and then B offered, the cancel of A finds B at the back and leaves current_ set; a
    // cancel of B clears it. The check comes first because the removal changes which entry is
    // last.
    if (!offered_.empty() && &offered_.back() == offered) current_ = false;
    offered_.remove_if([offered](const Offered& o) { return &o == offered; });
  }

  static gboolean on_readable(gint, GIOCondition condition, gpointer data) {
    auto* self = static_cast<DataControlClipboard*>(data);
    wl_display* display = self->display_.get();
    if ((condition & (G_IO_ERR | G_IO_HUP)) != 0) {
      // Returning G_SOURCE_REMOVE ends this source, so watch_ is zeroed first to keep disconnect()
      // from removing it a second time.
      self->watch_ = 0;
      self->disconnect();
      return G_SOURCE_REMOVE;
    }
    // A nonzero result means events are already queued: they are dispatched below, and the unread
    // socket data wakes the watch again.
    if (wl_display_prepare_read(display) == 0) {
      if (wl_display_read_events(display) < 0) {
        self->watch_ = 0;
        self->disconnect();
        return G_SOURCE_REMOVE;
      }
    }
    if (wl_display_dispatch_pending(display) < 0 || self->finished_) {
      self->watch_ = 0;
      self->disconnect();
      return G_SOURCE_REMOVE;
    }
    // Handlers may have queued requests, such as destroying an offer; they would otherwise sit in
    // the buffer while the loop sleeps.
    wl_display_flush(display);
    return G_SOURCE_CONTINUE;
  }

  // Works on a half-made connection too, and may be repeated. Sources and other proxies go before
  // the display, since they may not be destroyed after it.
  void disconnect() {
    if (watch_ != 0) g_source_remove(watch_);
    watch_ = 0;
    offered_.clear();
    current_ = false;
    finished_ = false;
    device_.reset();
    manager_.reset();
    seat_.reset();
    registry_.reset();
    display_.reset();
  }

  static constexpr wl_registry_listener kRegistryListener{on_global, on_global_remove};
  static constexpr zwlr_data_control_device_v1_listener kDeviceListener{on_data_offer, on_selection,
                                                                        on_finished};
  static constexpr zwlr_data_control_source_v1_listener kSourceListener{on_send, on_cancelled};

  std::shared_ptr<Clipboard> inner_;
  std::function<bool()> x11_focus_;
  // Null while disconnected, which is what makes offer() connect again.
  DisplayPtr display_;
  RegistryPtr registry_;
  SeatPtr seat_;
  std::unique_ptr<zwlr_data_control_manager_v1, ManagerDestroy> manager_;
  std::unique_ptr<zwlr_data_control_device_v1, DeviceDestroy> device_;
  std::list<Offered> offered_;  // oldest first; the last is the latest offer
  bool current_ = false;        // the latest offer is still the selection
  bool finished_ = false;       // the device has ended
  // The GLib source id of the connection's watch; 0 when there is none.
  guint watch_ = 0;
};

// On an error the members set so far stay as they are; the caller clears them, through
// disconnect() or by letting the object go.
Status DataControlClipboard::connect() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (name == nullptr || *name == '\0') return Err("no Wayland display");
  display_.reset(wl_display_connect(name));
  if (!display_) return Err(std::string("cannot connect to the Wayland display ") + name);
  registry_.reset(wl_display_get_registry(display_.get()));
  if (!registry_) return Err("cannot list the compositor's globals");
  wl_registry_add_listener(registry_.get(), &kRegistryListener, this);
  // The registry announces its globals during this round trip, so seat_ and manager_ can be
  // checked only after it.
  if (wl_display_roundtrip(display_.get()) < 0) return Err("the compositor closed the connection");
  if (!manager_) return Err("the compositor offers no data control");
  if (!seat_) return Err("the compositor has no seat");
  device_.reset(zwlr_data_control_manager_v1_get_data_device(manager_.get(), seat_.get()));
  if (!device_) return Err("cannot get the seat's data device");
  zwlr_data_control_device_v1_add_listener(device_.get(), &kDeviceListener, this);
  // Brings in the device's first events, so one that has already finished is refused before the
  // watch starts.
  if (wl_display_roundtrip(display_.get()) < 0 || finished_)
    return Err("the compositor closed the connection");
  watch_ =
      g_unix_fd_add(wl_display_get_fd(display_.get()),
                    static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP), on_readable, this);
  return {};
}

Status DataControlClipboard::offer(std::string_view text) {
  if (!display_ && !connect()) {
    disconnect();
    return Err("the compositor's clipboard is not available");
  }
  auto* source = zwlr_data_control_manager_v1_create_data_source(manager_.get());
  if (source == nullptr) return Err("cannot make a clipboard source");
  // The listener keeps this entry's address, which a std::list leaves unchanged as others come and
  // go. Earlier entries stay until their own cancelled event.
  Offered& offered = offered_.emplace_back(Offered{this, {source, {}}, std::string(text)});
  zwlr_data_control_source_v1_add_listener(source, &kSourceListener, &offered);
  // The types must all be named before the source becomes the selection; the protocol treats a
  // later one as an error.
  for (const char* type : kTextTypes) zwlr_data_control_source_v1_offer(source, type);
  zwlr_data_control_device_v1_set_selection(device_.get(), source);
  // Set before the round trip, so that a cancel arriving during it can still clear the flag.
  current_ = true;
  // The round trip lets the compositor take the selection before the paste
  // keystroke follows; events that come meanwhile are handled here.
  if (wl_display_roundtrip(display_.get()) < 0 || finished_) {
    // Drops the new offer as well, so reads go to the inner clipboard again.
    disconnect();
    return Err("the compositor closed the connection");
  }
  return {};
}

class DataControlSession final : public ClipboardSession {
 public:
  DataControlSession(std::shared_ptr<DataControlClipboard> clipboard,
                     std::unique_ptr<ClipboardSession> inner)
      : clipboard_(std::move(clipboard)), inner_(std::move(inner)) {}

  // One selection per text: the bridge copies it to the other side.
  Status set_text(std::string_view utf8) override {
    // The focus is asked for at every text, so one session may use both sides in turn.
    if (!clipboard_->x11_focus()) return clipboard_->offer(utf8);
    // Without this, read_text would go on returning the older Wayland text.
    clipboard_->forget_current();
    return inner_->set_text(utf8);
  }

  // XWayland's PRIMARY, for the X11 programs that paste it.
  Status set_primary_text(std::string_view utf8) override { return inner_->set_primary_text(utf8); }

  Result<std::string> read_text() override {
    if (const std::string* text = clipboard_->current_text()) return *text;
    return inner_->read_text();
  }

 private:
  std::shared_ptr<DataControlClipboard> clipboard_;
  std::unique_ptr<ClipboardSession> inner_;
};

// The inner clipboard must open even if every text ends up on the Wayland side; its error is
// passed on.
Result<std::unique_ptr<ClipboardSession>> DataControlClipboard::open() {
  auto inner = inner_->open();
  if (!inner) return std::unexpected(inner.error());
  return std::make_unique<DataControlSession>(shared_from_this(), std::move(*inner));
}

}  // namespace

std::shared_ptr<Clipboard> make_data_control_clipboard(std::shared_ptr<Clipboard> inner,
                                                       std::function<bool()> x11_focus) {
  auto clipboard = std::make_shared<DataControlClipboard>(std::move(inner), std::move(x11_focus));
  // Dropping the clipboard here runs its destructor, which clears what connect() had set up.
  if (!clipboard->connect()) return nullptr;
  return clipboard;
}

}  // namespace tavrin::platform::wayland
