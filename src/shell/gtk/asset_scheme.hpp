// The application's own origin: the embedded web files served under a custom
// URI scheme, registered as secure and CORS-enabled so that module scripts and
// stylesheets marked `crossorigin` load as they would from a web server.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "config/embedded_assets.hpp"

namespace kw::gtk {

inline constexpr const char* kAppScheme = "kestrelway";
inline constexpr const char* kAppOrigin = "kestrelway://localhost";

// The address of an asset key ("/index.html" or "index.html") under the app's origin.
std::string app_url(const std::string& asset_key);

// True when `uri` is a page of the app's own origin.
bool is_app_url(const char* uri);

// Registers the scheme on `context`; the map must outlive the context.
void register_asset_scheme(WebKitWebContext* context, const config::EmbeddedAssetMap& assets);

}  // namespace kw::gtk
