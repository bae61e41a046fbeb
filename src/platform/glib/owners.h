// Owners for GLib and GObject handles, shared by every backend built on
// GLib (GTK, AT-SPI, the desktop portal). Any thread, as the handle they own
// allows.
#pragma once

#include <gio/gio.h>
#include <glib-object.h>

#include <memory>

namespace tavrin::platform {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};

// Holds one strong reference.
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller already owns.
template <typename T>
GObjectPtr<T> adopt(T* object) {
  return GObjectPtr<T>(object);
}

// Adds a reference of its own (sinking a floating one).
template <typename T>
GObjectPtr<T> retain(T* object) {
  return GObjectPtr<T>(static_cast<T*>(g_object_ref_sink(object)));
}

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;
using GBytePtr = std::unique_ptr<guchar, GFree>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e != nullptr) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v != nullptr) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct NodeInfoUnref {
  void operator()(GDBusNodeInfo* n) const {
    if (n != nullptr) g_dbus_node_info_unref(n);
  }
};
using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, NodeInfoUnref>;

struct MainContextUnref {
  void operator()(GMainContext* c) const {
    if (c != nullptr) g_main_context_unref(c);
  }
};
using MainContextPtr = std::unique_ptr<GMainContext, MainContextUnref>;

struct MainLoopUnref {
  void operator()(GMainLoop* l) const {
    if (l != nullptr) g_main_loop_unref(l);
  }
};
using MainLoopPtr = std::unique_ptr<GMainLoop, MainLoopUnref>;

}  // namespace tavrin::platform
