// The application's own origin: the embedded pages served to the web views
// on the custom secure scheme `tavrin-app`, host `localhost`.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/app.h"

namespace tavrin::platform::gtk {

inline constexpr char kScheme[] = "tavrin-app";
// Every page URL starts with this; one origin for all windows.
inline constexpr std::string_view kOriginPrefix = "tavrin-app://localhost/";

// The URL of a page given by its asset key without the leading "/".
std::string page_url(std::string_view page);

// Whether `uri` is one of the application's own pages.
bool is_own_page(std::string_view uri);

// Content-Type of an asset by the extension of its key, case-insensitive
// ("text/javascript" for ".js"); "application/octet-stream" when unknown.
// Any thread.
std::string_view content_type_for(std::string_view key);

// Registers the scheme on `context` as secure and CORS-enabled and serves
// exact keys from `assets` (null serves nothing). A missing key fails the
// request. Main thread.
void register_asset_scheme(WebKitWebContext* context, std::shared_ptr<const AssetSource> assets);

}  // namespace tavrin::platform::gtk
