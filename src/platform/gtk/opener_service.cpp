/*
 * Carries out three desktop commands that arrive as an operation name with JSON arguments. The
 * service object picks the operation, checks its argument and calls one of the launcher's
 * functions, so the GIO and D-Bus work stays in free functions that can be swapped out. Programs
 * spawned for a desktop entry get the user's file mask back. Failures travel up as text, and the
 * "opener: " prefix is added in the service layer, not in the launcher functions.
 */
#include "platform/gtk/opener_service.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "platform/file_mask.h"
#include "platform/glib/owners.h"

namespace tavrin::platform::gtk {
namespace {

using nlohmann::json;

// Lower case is required here, because open_url compares the normalised scheme with these texts
// exactly. The file URIs that reveal builds do not go through this list.
constexpr std::array<std::string_view, 4> kOpenableSchemes = {"mailto", "tel", "http", "https"};
// The ShowItems call blocks its thread, so this bounds how long reveal can stall before it falls
// back to opening the folder.
constexpr int kFileManagerTimeoutMs = 2000;
// An http(s) URL with no handler of its scheme: the desktop has no browser
// set up (GIO's file-type fallback would only say "Operation not supported").
constexpr const char* kNoWebBrowser = "no web browser is set up";
// The accessibility settings of the desktops, in the order they are tried.
constexpr std::array<const char*, 7> kAccessibilitySettings = {
    "gnome-universal-access-panel.desktop",
    "gnome-accessibility-panel.desktop",
    "org.gnome.Settings-universal-access-panel.desktop",
    "org.gnome.Settings-accessibility-panel.desktop",
    "kcm_access.desktop",
    "xfce4-accessibility-settings.desktop",
    "mate-at-properties.desktop",
};

Result<std::string> text_arg(std::string_view args_json, const char* key) {
  // With exceptions off, malformed text gives a discarded value instead of a throw, and the next
  // check turns that into an ordinary error.
  json args = json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded() || !args.is_object())
    return Err("opener: the arguments must be a JSON object");
  auto it = args.find(key);
  // A missing key and a value of another type, as in {"url": 5}, fail alike.
  if (it == args.end() || !it->is_string())
    return Err(std::string("opener: `") + key + "` must be a text");
  return it->get<std::string>();
}

// Runs in the started program before it executes: the client's own private
// file mask is not the user's.
void restore_user_mask(gpointer mask) { ::umask(static_cast<mode_t>(GPOINTER_TO_UINT(mask))); }

// As g_app_info_launch_default_for_uri outside a sandbox (the scheme's
// handler, else the one for the file's type), except that a program it
// spawns gets the user's file mask.
Status launch_default(const std::string& uri) {
  GError* raw = nullptr;
  GObjectPtr<GAppInfo> handler;
  GCharPtr scheme(g_uri_parse_scheme(uri.c_str()));
  if (scheme != nullptr && scheme.get()[0] != '\0')
    handler = adopt(g_app_info_get_default_for_uri_scheme(scheme.get()));
  const bool web = scheme != nullptr && (g_ascii_strcasecmp(scheme.get(), "https") == 0 ||
                                         g_ascii_strcasecmp(scheme.get(), "http") == 0);
  if (handler == nullptr && web) return Err(kNoWebBrowser);
  // Reached for mailto and tel without a handler, and for the file URIs of reveal, whose handler
  // normally depends on the file's type. If this lookup fails, handler stays null and raw holds
  // the cause, so the launch below is skipped and that cause is reported.
  if (handler == nullptr) {
    auto file = adopt(g_file_new_for_uri(uri.c_str()));
    handler = adopt(g_file_query_default_handler(file.get(), nullptr, &raw));
  }
  // A one-element list on the stack is enough, since the launch calls need it only until they
  // return.
  GList uris = {const_cast<char*>(uri.c_str()), nullptr, nullptr};
  // A handler started through D-Bus activation is not our child: it has the
  // session's mask already.
  const bool launched =
      handler != nullptr &&
      (G_IS_DESKTOP_APP_INFO(handler.get())
           ? g_desktop_app_info_launch_uris_as_manager(
                 G_DESKTOP_APP_INFO(handler.get()), &uris, nullptr, G_SPAWN_SEARCH_PATH,
                 restore_user_mask, GUINT_TO_POINTER(user_file_mask()), nullptr, nullptr, &raw)
           : g_app_info_launch_uris(handler.get(), &uris, nullptr, &raw));
  if (!launched) {
    // Takes over raw so that it is freed; it is still null when there was no handler and no
    // recorded error, hence the fixed text.
    GErrorPtr error(raw);
    return Err(error != nullptr ? error->message : "no handler");
  }
  return {};
}

Status launch_desktop_entry(const std::string& desktop_id) {
  // Null means that no such entry could be loaded, which is how open_accessibility_settings passes
  // over desktops that are not present.
  auto info = adopt(g_desktop_app_info_new(desktop_id.c_str()));
  if (info == nullptr) return Err(desktop_id + " is not installed");
  GError* raw = nullptr;
  // No URIs are passed: the application starts on its own. The mask travels inside the pointer
  // value itself, so nothing has to be allocated or kept alive for the child.
  if (!g_desktop_app_info_launch_uris_as_manager(
          info.get(), nullptr, nullptr, G_SPAWN_SEARCH_PATH, restore_user_mask,
          GUINT_TO_POINTER(user_file_mask()), nullptr, nullptr, &raw)) {
    GErrorPtr error(raw);
    return Err(error != nullptr ? error->message : "launch failed");
  }
  return {};
}

Status show_in_file_manager(const std::string& file_uri) {
  GError* raw = nullptr;
  auto bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  if (bus == nullptr) {
    GErrorPtr error(raw);
    return Err(error != nullptr ? error->message : "no session bus");
  }
  // The "^as" format reads strings up to a null pointer, so the terminator must stay.
  const char* uris[] = {file_uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs, nullptr, &raw);
  if (reply == nullptr) {
    GErrorPtr error(raw);
    return Err(error != nullptr ? error->message : "no file manager");
  }
  // Only the arrival of a reply matters; its content is not read.
  g_variant_unref(reply);
  return {};
}

class OpenerService final : public Service {
 public:
  explicit OpenerService(DesktopLauncher launcher) : launcher_(std::move(launcher)) {}

  std::string_view name() const override { return "opener"; }

  // An operation outside these three gives nullopt, which keeps an unknown command distinct from
  // one that failed.
  CommandOutcome handle(App&, std::string_view op, std::string_view args_json,
                        std::string_view) override {
    if (op == "open_url") return done(open_url(args_json));
    if (op == "reveal_item_in_dir") return done(reveal(args_json));
    if (op == "open_accessibility_settings") return done(open_accessibility_settings());
    return std::nullopt;
  }

 private:
  // None of the commands returns a value, so success is the JSON text null. Error texts pass
  // through unchanged and must already carry their prefix.
  static CommandOutcome done(Status s) {
    if (!s) return Result<std::string>(Err(s.error()));
    return Result<std::string>("null");
  }

  Status open_url(std::string_view args_json) {
    auto url = text_arg(args_json, "url");
    if (!url) return Err(url.error());
    const char* scheme = g_uri_peek_scheme(url->c_str());
    if (scheme == nullptr) return Err("opener: refusing to open a URL without a scheme");
    if (std::find(kOpenableSchemes.begin(), kOpenableSchemes.end(), scheme) ==
        kOpenableSchemes.end())
      return Err(std::string("opener: refusing to open ") + scheme + " URL");
    if (auto s = launcher_.open_uri(*url); !s) return Err("opener: " + s.error());
    return {};
  }

  Status reveal(std::string_view args_json) {
    auto path = text_arg(args_json, "path");
    if (!path) return Err(path.error());
    // GIO would resolve a relative path against this process's working directory, which means
    // nothing to the caller.
    if (!g_path_is_absolute(path->c_str())) return Err("opener: the path must be absolute");
    // The test follows symbolic links, so a link whose target is gone counts as missing.
    if (!g_file_test(path->c_str(), G_FILE_TEST_EXISTS))
      return Err("opener: no such file or folder: " + *path);
    auto file = adopt(g_file_new_for_path(path->c_str()));
    GCharPtr file_uri(g_file_get_uri(file.get()));
    // show_item may be left empty, and calling an empty std::function throws, hence the check. Its
    // error text is dropped because the folder fallback follows.
    if (launcher_.show_item && launcher_.show_item(file_uri.get())) return {};
    // No file manager to ask: open the folder that holds the item.
    auto parent = adopt(g_file_get_parent(file.get()));
    // For /home/u/a.txt this is the URI of /home/u; the root has no parent, so "/" opens itself.
    GCharPtr folder_uri(g_file_get_uri(parent != nullptr ? parent.get() : file.get()));
    if (auto s = launcher_.open_uri(folder_uri.get()); !s) return Err("opener: " + s.error());
    return {};
  }

  Status open_accessibility_settings() {
    // The first entry that starts ends the search. Individual failures are dropped, so the caller
    // sees one summary error.
    if (launcher_.launch_app)
      for (const char* id : kAccessibilitySettings)
        if (launcher_.launch_app(id)) return {};
    return Err("opener: no accessibility settings found");
  }

  DesktopLauncher launcher_;
};

}  // namespace

DesktopLauncher desktop_launcher() {
  // The order must match the fields of DesktopLauncher. All three share one signature, so a
  // swapped pair would still compile.
  return {launch_default, show_in_file_manager, launch_desktop_entry};
}

std::unique_ptr<Service> make_opener_service() {
  return make_opener_service_with(desktop_launcher());
}

std::unique_ptr<Service> make_opener_service_with(DesktopLauncher launcher) {
  return std::make_unique<OpenerService>(std::move(launcher));
}

}  // namespace tavrin::platform::gtk
