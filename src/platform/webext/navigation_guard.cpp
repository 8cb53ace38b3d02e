#include "platform/webext/navigation_guard.h"

#include <string>

#include "platform/webext/navigation.h"

namespace vt::fast {
namespace {

constexpr const char* kGuarded = "vt-nav-guarded";

bool web_address(const char* uri) {
  const char* scheme = g_uri_peek_scheme(uri);  // lower case, interned
  return scheme && (g_str_equal(scheme, "http") || g_str_equal(scheme, "https"));
}

// The extension is not told which frame a request is for. A top-level document's request says
// so in its fetch metadata where WebKit sends that; and the main frame's provisional load has
// already made its address (a redirect hop: the previous hop's) the page's address.
bool main_frame_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  const char* dest = headers ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
  if (dest && g_ascii_strcasecmp(dest, "document") == 0) return true;
  const char* page_uri = webkit_web_page_get_uri(page);
  const char* asked = redirected ? webkit_uri_response_get_uri(redirected) : webkit_uri_request_get_uri(request);
  return page_uri && asked && g_strcmp0(page_uri, asked) == 0;
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer) {
  if (!g_object_get_data(G_OBJECT(page), kGuarded)) return FALSE;
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri || !web_address(uri) || !main_frame_request(page, request, redirected)) return FALSE;
  const std::string asked = uri;
  // Cancelling the request outright would commit an empty document in place of the page; a
  // request that fails at once leaves the page as it was.
  webkit_uri_request_set_uri(request, nav::kStopped);
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(nav::kAway, g_variant_new(nav::kAwayType, asked.c_str())), nullptr, nullptr,
      nullptr);
  return FALSE;
}

void on_ask_answer(GObject* source, GAsyncResult* result, gpointer) {
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
  if (!reply) return;
  GVariant* params = webkit_user_message_get_parameters(reply);
  gboolean guarded = FALSE;
  if (g_strcmp0(webkit_user_message_get_name(reply), nav::kAsk) == 0 && params &&
      g_variant_is_of_type(params, G_VARIANT_TYPE(nav::kAskType)))
    g_variant_get(params, nav::kAskType, &guarded);
  if (guarded) g_object_set_data(source, kGuarded, GINT_TO_POINTER(1));
  g_object_unref(reply);
}

}  // namespace

void guard_main_frame(WebKitWebPage* page) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(nav::kAsk, nullptr), nullptr, on_ask_answer,
                                       nullptr);
}

}  // namespace vt::fast
