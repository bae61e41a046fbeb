/*
 * Serves the application's embedded pages to its web views. Registration gives WebKit a heap-held
 * copy of the shared asset pointer, and requests on the scheme arrive at one callback with it. The
 * callback checks the URI prefix, looks the unescaped path up and finishes the request once, with
 * an error or a 200 response. The content type is told from the key's extension and not from the
 * bytes.
 */
#include "platform/gtk/asset_scheme.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "platform/glib/owners.h"

namespace tavrin::platform::gtk {
namespace {

using Assets = std::shared_ptr<const AssetSource>;

void fail(WebKitURISchemeRequest* request, int code, const std::string& text) {
  GErrorPtr error(g_error_new_literal(G_IO_ERROR, code, text.c_str()));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = *static_cast<Assets*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !is_own_page(uri)) {
    fail(request, G_IO_ERROR_INVALID_ARGUMENT,
         std::string("not an application page: ") + (uri != nullptr ? uri : ""));
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // Unescaping turns /a%20b.html into the key "/a b.html". It gives null on a bad escape such as
  // %zz, which then counts as a missing asset.
  GCharPtr path(g_uri_unescape_string(raw_path != nullptr ? raw_path : "", nullptr));
  std::optional<std::vector<uint8_t>> bytes;
  if (path != nullptr && assets != nullptr) bytes = assets->get(path.get());
  if (!bytes) {
    fail(request, G_IO_ERROR_NOT_FOUND,
         std::string("no asset ") + (raw_path != nullptr ? raw_path : ""));
    return;
  }
  const auto size = static_cast<gint64>(bytes->size());
  // The vector moves to the heap so the response can read its storage without a copy; the free
  // function deletes it with the last reference to `body`.
  auto* owned = new std::vector<uint8_t>(std::move(*bytes));
  GBytes* body = g_bytes_new_with_free_func(
      owned->data(), owned->size(),
      [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, owned);
  auto stream = adopt(g_memory_input_stream_new_from_bytes(body));
  // The stream holds its own reference, so the bytes outlive this one.
  g_bytes_unref(body);
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), size));
  const std::string type(content_type_for(path.get()));
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  // The pages see the type as a header too; text is always UTF-8.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // JSON and SVG are text without a text/ type, so they are named here to get the charset as well.
  const bool text =
      type.starts_with("text/") || type == "application/json" || type == "image/svg+xml";
  soup_message_headers_replace(headers, "Content-Type",
                               (text ? type + "; charset=utf-8" : type).c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes them over
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

std::string page_url(std::string_view page) {
  return std::string(kOriginPrefix) + std::string(page);
}

// The prefix ends in a slash, so a longer host name that merely begins with localhost does not
// match.
bool is_own_page(std::string_view uri) { return uri.starts_with(kOriginPrefix); }

std::string_view content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes = {{
      {"html", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"woff2", "font/woff2"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"json", "application/json"},
  }};
  auto slash = key.rfind('/');
  // Dots in directories do not count: /v1.2/readme has no extension.
  auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto ext = name.substr(dot + 1);
  for (const auto& [known, type] : kTypes) {
    // Sizes are compared first because std::equal reads as many characters from `ext` as `known`
    // has. Only `ext` is lowered, so the table must stay in lower case.
    if (known.size() == ext.size() &&
        std::equal(known.begin(), known.end(), ext.begin(),
                   [](char a, char b) { return a == g_ascii_tolower(b); }))
      return type;
  }
  return "application/octet-stream";
}

void register_asset_scheme(WebKitWebContext* context, std::shared_ptr<const AssetSource> assets) {
  webkit_web_context_register_uri_scheme(context, kScheme, serve, new Assets(std::move(assets)),
                                         [](gpointer p) { delete static_cast<Assets*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace tavrin::platform::gtk
