// The web engine's own floor beside the client: three related web views on
// about:blank in one web context, with the client's engine settings (a
// persistent website data store, the document-viewer cache model, no
// hardware acceleration, one user content manager per view, the memory
// monitor and the DMA-BUF renderer off), a main window shown and two
// transparent undecorated ones hidden, as the client has them at rest. Prints
// "STARTED" when the web process has started the first load and "READY"
// once the three views have loaded; runs until killed.
//   tavrin_bench_engine_floor DATA_DIR
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

struct View {
  const char* title;
  int width;
  int height;
  bool floating;  // transparent, undecorated, hidden
};

constexpr View kViews[] = {
    {"Engine floor", 640, 560, false},
    {"Engine floor overlay", 460, 122, true},
    {"Engine floor chip", 330, 52, true},
};

int started = 0;
int loaded = 0;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_STARTED && ++started == 1) {
    std::printf("STARTED\n");
    std::fflush(stdout);
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (++loaded == static_cast<int>(std::size(kViews))) {
    std::printf("READY\n");
    std::fflush(stdout);
  }
}

WebKitWebView* make_view(const View& v, WebKitWebContext* context, WebKitWebView* related) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), v.title);
  gtk_window_set_default_size(GTK_WINDOW(window), v.width, v.height);
  if (v.floating) {
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
      gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view = WEBKIT_WEB_VIEW(
      related != nullptr
          ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                         content, "settings", settings, nullptr)
          : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                         content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  if (v.floating) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
    gtk_widget_set_size_request(GTK_WIDGET(view), v.width, v.height);
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  if (!v.floating) gtk_widget_show(window);
  webkit_web_view_load_uri(view, "about:blank");
  return view;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DATA_DIR\n", argv[0]);
    return 2;
  }
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "the display cannot be opened\n");
    return 1;
  }
  const std::string base = std::string(argv[1]) + "/webview";
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                      (base + "/cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitWebView* first = nullptr;
  for (const View& v : kViews) {
    WebKitWebView* view = make_view(v, context, first);
    if (first == nullptr) first = view;
  }
  gtk_main();
  return 0;
}
