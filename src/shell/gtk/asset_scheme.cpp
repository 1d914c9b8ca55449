// The page's origin: a custom URI scheme, registered as secure and CORS-enabled, that
// serves the embedded assets.
#include <string>

#include "shell/assets.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace quillbrook::shell::gtk {

// The handler gets `this` as user data with no destroy notify, so the GtkApp must outlive the
// scheme's use in this web context.
void GtkApp::register_asset_scheme(WebKitWebContext* web_context) {
  webkit_web_context_register_uri_scheme(
      web_context, kScheme,
      [](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<GtkApp*>(self)->serve_scheme_request(request);
      },
      this, nullptr);
  // Marking the scheme secure and CORS-enabled lets pages served from kScheme act as a secure
  // origin and take part in cross-origin requests.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

void GtkApp::serve_scheme_request(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A null path is served as an empty path. The config's CSP is passed along, and serve_asset
  // decides whether a policy comes back.
  auto served = serve_asset(context_.assets, path ? path : "", context_.config.csp);
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The content moves to the heap so that GBytes can borrow its buffer without a copy. The free
  // function deletes the string when the last reference to the bytes is dropped.
  auto* content = new std::string(std::move(served->content));
  GBytes* bytes = g_bytes_new_with_free_func(
      content->data(), content->size(),
      [](gpointer data) { delete static_cast<std::string*>(data); }, content);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (served->csp)
    soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The local references to the response, stream and bytes are released once the request is
  // finished.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace quillbrook::shell::gtk
