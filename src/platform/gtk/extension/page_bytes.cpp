// The page extension: loaded into the web process, it carries the bridge's
// byte arrays as sealed memory files (platform/gtk/sealed_bytes.h). Only the
// main frame of the application's own pages (the origin given as the
// initialisation data) gets the non-enumerable, read-only object
// `window.__TAVRIN_BYTES__`:
//   put(u8) -> id    sends a Uint8Array's bytes to the native side
//   take(id, resolve, reject)
//                    resolve(Uint8Array) once transfer `id` from the native
//                    side is here, reject(text) if it is not within the wait
// Built without sanitizers: it runs in the uninstrumented web process.
// Main thread of the web process.
#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "platform/gtk/sealed_bytes.h"

namespace {

namespace sealed = tavrin::platform::gtk::sealed;

constexpr char kEntry[] = "__TAVRIN_BYTES__";
constexpr char kPageKey[] = "tavrin-page-bytes";

// A transfer that came before the page asked for it. It holds the descriptor until a take() claims
// it or on_page_message lets it go.
struct Arrived {
  sealed::Fd fd;
  uint64_t size = 0;
  // Monotonic receipt time in microseconds; only its distance from a later arrival matters.
  gint64 at_us = 0;
};

// A take() whose bytes are not here yet. It owns one reference on each callback but has no
// destructor, so a copy shares those references: code that erases the map entry copies it first
// and then calls PageBytes::release on that one copy.
struct Waiting {
  JSCValue* resolve = nullptr;
  JSCValue* reject = nullptr;
  guint timer = 0;
};

// The transfers of one page.
struct PageBytes {
  // The last id put() gave out, raised before use, so the first is 1. It numbers outgoing
  // transfers only; the keys of the two maps are ids from the native side's messages and from
  // take().
  uint64_t next_id = 0;
  std::map<uint64_t, Arrived> arrived;
  std::map<uint64_t, Waiting> waiting;

  PageBytes() = default;
  // Not copyable, because the destructor gives up the references and timers held in `waiting`, and
  // a second copy would give them up again.
  PageBytes(const PageBytes&) = delete;
  PageBytes& operator=(const PageBytes&) = delete;
  // Takes still pending when the page goes are dropped without calling either callback.
  ~PageBytes() {
    for (auto& [id, w] : waiting) release(w);
  }
  // Removing the source also frees its TimerData through the destroy notify. A caller running
  // inside that source must zero `timer` first.
  static void release(Waiting& w) {
    if (w.timer != 0) g_source_remove(w.timer);
    g_clear_object(&w.resolve);
    g_clear_object(&w.reject);
  }
};

// What a JS function of the entry is bound to: the page, looked up by id so
// that a function outliving its page finds none.
struct Binding {
  WebKitWebExtension* extension;
  guint64 page_id;
};

// Owned by the timeout source and freed by its destroy notify, whether the timer fires or is
// removed. The page is named by id because it may be gone by then.
struct TimerData {
  WebKitWebExtension* extension;
  guint64 page_id;
  uint64_t id;
};

struct Extension {
  WebKitWebExtension* self;
  std::string origin;  // URIs of the application's own pages start with it
};

// Makes the state on first use and ties it to the page object, which deletes it when it is
// finalized. The result is not null and is good only as long as the page.
PageBytes* bytes_of(WebKitWebPage* page) {
  auto* bytes = static_cast<PageBytes*>(g_object_get_data(G_OBJECT(page), kPageKey));
  if (bytes == nullptr) {
    bytes = new PageBytes;
    g_object_set_data_full(G_OBJECT(page), kPageKey, bytes,
                           [](gpointer p) { delete static_cast<PageBytes*>(p); });
  }
  return bytes;
}

// Null once the extension has no page with the bound id.
PageBytes* bytes_of(const Binding& b) {
  WebKitWebPage* page = webkit_web_extension_get_page(b.extension, b.page_id);
  return page != nullptr ? bytes_of(page) : nullptr;
}

// The variadic list is type and value pairs closed by G_TYPE_NONE. The result is an owned
// reference, dropped unread.
void call(JSCValue* function, JSCValue* argument) {
  JSCValue* result = jsc_value_function_call(function, JSC_TYPE_VALUE, argument, G_TYPE_NONE);
  g_clear_object(&result);
}

// The context is borrowed from the callback, so it is not unreferenced. `w` stays the caller's to
// release.
void reject(Waiting& w, const std::string& text) {
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(w.reject), text.c_str());
  call(w.reject, value);
  g_object_unref(value);
}

// Hands transfer `a` to the waiting callbacks `w` as a new Uint8Array. A
// copy: an array buffer over the file's mapping would need the engine's
// primitive gigacage off, and the web process ends itself on that.
void deliver(Arrived& a, Waiting& w) {
  JSCContext* context = jsc_value_get_context(w.resolve);
  JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, a.size);
  // The type is checked as well as null, so that a value which is no Uint8Array is never written
  // into.
  if (array == nullptr || jsc_value_typed_array_get_type(array) != JSC_TYPED_ARRAY_UINT8) {
    g_clear_object(&array);
    reject(w, "bridge: no room for the bytes of the answer");
    return;
  }
  std::string error;
  // An empty transfer skips the read and resolves with the zero-length array.
  if (a.size > 0) {
    gsize length = 0;
    auto* data = static_cast<uint8_t*>(jsc_value_typed_array_get_data(array, &length));
    // The buffer must be exactly as long as the file before anything is read into it; an empty
    // error text means the read succeeded.
    error = data != nullptr && length == a.size ? sealed::read_all(a.fd.get(), {data, length})
                                                : "no room for the bytes";
  }
  if (error.empty())
    call(w.resolve, array);
  else
    reject(w, "bridge: the bytes of the answer cannot be read: " + error);
  g_object_unref(array);
}

// ---- the entry's functions ----------------------------------------------------

JSCValue* js_put(JSCValue* value, gpointer data) {
  // Returns as soon as the message is handed over: the id tells the page which transfer to name,
  // not that the native side has received it.
  const auto& binding = *static_cast<Binding*>(data);
  JSCContext* context = jsc_value_get_context(value);
  if (jsc_value_typed_array_get_type(value) != JSC_TYPED_ARRAY_UINT8) {
    // The throw only records the exception in the context and C++ carries on, so each failure must
    // also return a value.
    jsc_context_throw(context, "bridge: only a Uint8Array can be put");
    return jsc_value_new_undefined(context);
  }
  WebKitWebPage* page = webkit_web_extension_get_page(binding.extension, binding.page_id);
  if (page == nullptr) {
    jsc_context_throw(context, "bridge: the page is gone");
    return jsc_value_new_undefined(context);
  }
  gsize length = 0;
  const auto* bytes = static_cast<const uint8_t*>(jsc_value_typed_array_get_data(value, &length));
  std::string error;
  sealed::Fd fd = sealed::make({bytes, bytes != nullptr ? length : 0}, error);
  if (!fd) {
    jsc_context_throw(context, ("bridge: the bytes cannot be sent: " + error).c_str());
    return jsc_value_new_undefined(context);
  }
  PageBytes* state = bytes_of(page);
  // Taken after the file is made, so a put that fails there uses up no id.
  const uint64_t id = ++state->next_id;
  int raw = fd.release();
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&raw, 1);  // takes the descriptor
  // g_variant_new is variadic, so both values must be passed at exactly 64 bits. The message is
  // created floating and the send consumes it, hence no unref; it keeps its own reference on the
  // list.
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      sealed::kMessage, g_variant_new(sealed::kParams, guint64{id}, guint64{length}), fds);
  g_object_unref(fds);
  webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
  return jsc_value_new_number(context, static_cast<double>(id));
}

gboolean on_wait_over(gpointer data) {
  const auto& t = *static_cast<TimerData*>(data);
  WebKitWebPage* page = webkit_web_extension_get_page(t.extension, t.page_id);
  if (page == nullptr) return G_SOURCE_REMOVE;
  PageBytes* state = bytes_of(page);
  auto it = state->waiting.find(t.id);
  if (it == state->waiting.end()) return G_SOURCE_REMOVE;
  // Copied and erased before reject(), since the callback runs page script that may call take()
  // again and change the map.
  Waiting w = it->second;
  state->waiting.erase(it);
  w.timer = 0;  // this source ends with the return
  reject(w, "bridge: the bytes of the answer did not arrive within " +
                std::to_string(sealed::kWaitMs) + " ms");
  PageBytes::release(w);
  return G_SOURCE_REMOVE;
}

// Settles through the callbacks. If the transfer is already here, one of them runs before take()
// returns; otherwise on_page_message or on_wait_over calls one later.
void js_take(JSCValue* id_value, JSCValue* resolve, JSCValue* reject_fn, gpointer data) {
  const auto& binding = *static_cast<Binding*>(data);
  JSCContext* context = jsc_value_get_context(id_value);
  if (!jsc_value_is_number(id_value) || !jsc_value_is_function(resolve) ||
      !jsc_value_is_function(reject_fn)) {
    jsc_context_throw(context, "bridge: take(id, resolve, reject)");
    return;
  }
  const double number = jsc_value_to_double(id_value);
  PageBytes* state = bytes_of(binding);
  // Written as a negated range so that NaN fails too, and done before the cast, which is undefined
  // for values out of range. The upper bound is 2^53 - 1. A fraction is cut off: 3.7 asks for
  // transfer 3.
  if (state == nullptr || !(number >= 1 && number <= 9007199254740991.0)) {
    jsc_context_throw(context, "bridge: no such transfer");
    return;
  }
  const auto id = static_cast<uint64_t>(number);
  // One pending take per id: emplace would keep the old entry, and the new references and timer
  // would belong to nobody.
  if (state->waiting.contains(id)) {
    jsc_context_throw(context, "bridge: the transfer is taken already");
    return;
  }
  Waiting w{G_TYPE_CHECK_INSTANCE_CAST(g_object_ref(resolve), JSC_TYPE_VALUE, JSCValue),
            G_TYPE_CHECK_INSTANCE_CAST(g_object_ref(reject_fn), JSC_TYPE_VALUE, JSCValue), 0};
  if (auto it = state->arrived.find(id); it != state->arrived.end()) {
    // Moved out and erased before the callback runs, as it may re-enter take().
    Arrived a = std::move(it->second);
    state->arrived.erase(it);
    deliver(a, w);
    PageBytes::release(w);
    return;
  }
  w.timer = g_timeout_add_full(G_PRIORITY_DEFAULT, sealed::kWaitMs, on_wait_over,
                               new TimerData{binding.extension, binding.page_id, id},
                               [](gpointer p) { delete static_cast<TimerData*>(p); });
  // The timeout runs from the main loop, so it cannot fire before this entry is in place.
  state->waiting.emplace(id, w);
}

// ---- messages from the native side ------------------------------------------------

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  // FALSE leaves other messages to other handlers; one with this name is answered TRUE even when
  // it is dropped.
  if (std::string_view(webkit_user_message_get_name(message)) != sealed::kMessage) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE(sealed::kParams)) ||
      fds == nullptr || g_unix_fd_list_get_length(fds) != 1) {
    std::fprintf(stderr, "[page bytes] a malformed transfer was dropped\n");
    return TRUE;
  }
  guint64 id = 0;
  guint64 size = 0;
  g_variant_get(params, sealed::kParams, &id, &size);
  // The list hands out a duplicate, so this descriptor outlives the message.
  sealed::Fd fd(g_unix_fd_list_get(fds, 0, nullptr));
  PageBytes* state = bytes_of(page);
  const std::string problem = fd ? sealed::check(fd.get(), size) : "no descriptor";
  auto waiting = state->waiting.find(id);
  if (!problem.empty()) {
    std::fprintf(stderr, "[page bytes] transfer %llu dropped: %s\n",
                 static_cast<unsigned long long>(id), problem.c_str());
    // A page already waiting hears of the refusal at once. Nothing is stored for a later take() of
    // this id, which then runs into its wait.
    if (waiting != state->waiting.end()) {
      Waiting w = waiting->second;
      state->waiting.erase(waiting);
      reject(w, "bridge: the bytes of the answer were refused: " + problem);
      PageBytes::release(w);
    }
    return TRUE;
  }
  Arrived a{std::move(fd), size, g_get_monotonic_time()};
  if (waiting != state->waiting.end()) {
    Waiting w = waiting->second;
    state->waiting.erase(waiting);
    deliver(a, w);
    PageBytes::release(w);
    return TRUE;
  }
  // Transfers nobody takes within the wait are let go.
  const gint64 oldest = a.at_us - gint64{sealed::kWaitMs} * 1000;
  // Times are in microseconds, hence the factor 1000. No timer does this: old entries stay until
  // another transfer has to be stored or the page ends.
  std::erase_if(state->arrived, [&](const auto& e) { return e.second.at_us < oldest; });
  // The map is ordered by id, so the lowest id makes room, whenever it arrived.
  if (state->arrived.size() >= sealed::kMaxWaiting) state->arrived.erase(state->arrived.begin());
  state->arrived.insert_or_assign(id, std::move(a));
  return TRUE;
}

// ---- the entry ---------------------------------------------------------------------

JSCValue* function(JSCContext* context, const char* name, GCallback callback, const Binding& b,
                   GType result, guint n_params) {
  // Each JS function owns its own copy of the binding, freed by `destroy` along with the function.
  auto* data = new Binding(b);
  auto destroy = [](gpointer p) { delete static_cast<Binding*>(p); };
  // JSC passes the callback as many arguments as are declared here, then `data`, so the count must
  // match its C++ signature: 1 for js_put, 3 for js_take.
  if (n_params == 1)
    return jsc_value_new_function(context, name, callback, data, destroy, result, 1,
                                  JSC_TYPE_VALUE);
  return jsc_value_new_function(context, name, callback, data, destroy, result, 3, JSC_TYPE_VALUE,
                                JSC_TYPE_VALUE, JSC_TYPE_VALUE);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer data) {
  // Runs for each fresh window object, so the entry is defined anew after a navigation. The
  // PageBytes sits on the page object and is not reset here.
  const auto& extension = *static_cast<Extension*>(data);
  const char* uri = webkit_frame_get_uri(frame);
  if (!webkit_frame_is_main_frame(frame) || uri == nullptr ||
      !std::string_view(uri).starts_with(extension.origin))
    return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  const Binding b{extension.self, webkit_web_page_get_id(page)};
  JSCValue* entry = jsc_value_new_object(context, nullptr, nullptr);
  JSCValue* put = function(context, "put", G_CALLBACK(js_put), b, JSC_TYPE_VALUE, 1);
  JSCValue* take = function(context, "take", G_CALLBACK(js_take), b, G_TYPE_NONE, 3);
  const auto fixed = static_cast<JSCValuePropertyFlags>(0);
  jsc_value_object_define_property_data(entry, "put", fixed, put);
  jsc_value_object_define_property_data(entry, "take", fixed, take);
  JSCValue* global = jsc_context_get_global_object(context);
  jsc_value_object_define_property_data(global, kEntry, fixed, entry);
  // The properties hold their own references, so the local ones are dropped.
  g_object_unref(global);
  g_object_unref(take);
  g_object_unref(put);
  g_object_unref(entry);
  g_object_unref(context);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* data) {
  auto* variant = const_cast<GVariant*>(data);
  if (variant == nullptr || !g_variant_is_of_type(variant, G_VARIANT_TYPE_STRING)) {
    std::fprintf(stderr, "[page bytes] no origin given: the extension stays idle\n");
    return;
  }
  // The origin is copied, so it does not depend on the variant's lifetime.
  auto* state = new Extension{extension, g_variant_get_string(variant, nullptr)};
  // An empty origin would be a prefix of every URI, so no handler is connected.
  if (state->origin.empty()) {
    delete state;
    return;
  }
  // Lives as long as the web process.
  g_object_set_data_full(G_OBJECT(extension), "tavrin-extension-state", state,
                         [](gpointer p) { delete static_cast<Extension*>(p); });
  // The default world is the one the page's own scripts run in, which is why they can see the
  // entry.
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), state);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
