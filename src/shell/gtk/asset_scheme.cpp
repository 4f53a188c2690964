/*
 * Serves the embedded assets under the app's scheme. register_asset_scheme marks the scheme secure
 * and CORS-enabled and installs serve_asset, passing the asset map as user data. serve_asset
 * answers each request from the map, or with a not-found error. app_url and is_app_url build and
 * recognise addresses of the app origin.
 */
#include "shell/gtk/asset_scheme.hpp"

#include <cstring>

namespace kw::gtk {

namespace {

constexpr const char* kNotFound = "Not Found";

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, kNotFound);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = *static_cast<const config::EmbeddedAssetMap*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // URIs outside the app origin, or requests without a path, finish as not found without reading
  // the map.
  if (!is_app_url(uri) || !path) return finish_not_found(request);
  auto body = assets.read(path);
  if (!body) return finish_not_found(request);

  const auto size = static_cast<gint64>(body->size());
  // g_bytes_new copies the body, so the stream does not depend on the map's storage. The local
  // references are dropped once the request is finished.
  GBytes* bytes = g_bytes_new(body->data(), body->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(config::mime_type(path)).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kAppOrigin);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

std::string app_url(const std::string& asset_key) {
  return std::string(kAppOrigin) + (asset_key.starts_with('/') ? "" : "/") + asset_key;
}

bool is_app_url(const char* uri) {
  if (!uri) return false;
  const std::size_t origin = std::strlen(kAppOrigin);
  return std::strncmp(uri, kAppOrigin, origin) == 0 && uri[origin] == '/';
}

void register_asset_scheme(WebKitWebContext* context, const config::EmbeddedAssetMap& assets) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  // No destroy notify is given, so the map's lifetime stays with the caller. serve_asset reads it
  // only as const.
  webkit_web_context_register_uri_scheme(context, kAppScheme, serve_asset,
                                         const_cast<config::EmbeddedAssetMap*>(&assets), nullptr);
}

}  // namespace kw::gtk
