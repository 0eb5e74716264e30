#include "shell/uri_scheme.h"

#include "host/main_queue.h"
#include "shell/gobject_ptr.h"

#include <libsoup/soup.h>

#include <atomic>
#include <memory>
#include <strings.h>

namespace zv {
namespace {

constexpr const char* kLabelKey = "zv-webview-label";

// The request and a weak reference to its view, handed from the responder to the UI
// thread. Released on the UI thread only.
struct PendingRequest {
    GObjectPtr<WebKitURISchemeRequest> request;
    GWeakRef view;

    explicit PendingRequest(WebKitURISchemeRequest* r) : request(GObjectPtr<WebKitURISchemeRequest>::ref(r)) {
        g_weak_ref_init(&view, webkit_uri_scheme_request_get_web_view(r));
    }
    ~PendingRequest() { g_weak_ref_clear(&view); }
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;
};

void finish_request(PendingRequest& pending, const SchemeResponse& response) {
    if (!GObjectPtr<GObject>::adopt(static_cast<GObject*>(g_weak_ref_get(&pending.view))))
        return;  // the page went away; nobody is waiting for this answer

    g_autoptr(GBytes) bytes = g_bytes_new(response.body.data(), response.body.size());
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    g_autoptr(WebKitURISchemeResponse) answer =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    webkit_uri_scheme_response_set_status(answer, response.status, soup_status_get_phrase(response.status));

    // Setting the headers replaces all of them, so the content type goes in here as well.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        if (strcasecmp(name.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(answer, value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(pending.request.get(), answer);
}

class WebKitSchemeResponder final : public SchemeResponder {
public:
    explicit WebKitSchemeResponder(WebKitURISchemeRequest* request)
        : pending_(std::make_shared<PendingRequest>(request)) {}

    ~WebKitSchemeResponder() override {
        if (!answered_.exchange(true)) deliver(std::move(pending_), SchemeResponse{500, {}, {}});
        else if (pending_) release(std::move(pending_));
    }

    void respond(SchemeResponse response) override {
        if (answered_.exchange(true)) return;
        deliver(std::move(pending_), std::move(response));
    }

private:
    static void deliver(std::shared_ptr<PendingRequest> pending, SchemeResponse response) {
        post_to_main_loop([pending = std::move(pending), response = std::move(response)]() mutable {
            finish_request(*pending, response);
            pending.reset();
        });
    }
    // The last reference must be dropped on the UI thread.
    static void release(std::shared_ptr<PendingRequest> pending) {
        post_to_main_loop([pending = std::move(pending)]() mutable { pending.reset(); });
    }

    std::shared_ptr<PendingRequest> pending_;
    std::atomic<bool> answered_{false};
};

struct SchemeRegistration {
    SchemeHandler handler;
    App* app;
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
    auto* registration = static_cast<SchemeRegistration*>(data);
    std::shared_ptr<SchemeResponder> responder;
    try {
        responder = std::make_shared<WebKitSchemeResponder>(request);
        SchemeRequest call;
        call.webview_label = webview_label(webkit_uri_scheme_request_get_web_view(request));
        call.uri = webkit_uri_scheme_request_get_uri(request);
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        call.method = method ? method : "GET";
        registration->handler(*registration->app, std::move(call), responder);
    } catch (...) {
        if (responder) responder->respond(SchemeResponse{500, {}, {}});
    }
}

void free_registration(gpointer data) noexcept { delete static_cast<SchemeRegistration*>(data); }

}  // namespace

void install_uri_scheme(WebKitWebContext* context, const std::string& scheme, SchemeHandler handler, App& app) {
    auto* registration = new SchemeRegistration{std::move(handler), &app};
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, registration,
                                           free_registration);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          scheme.c_str());
}

void set_webview_label(WebKitWebView* view, const std::string& label) {
    g_object_set_data_full(G_OBJECT(view), kLabelKey, g_strdup(label.c_str()), g_free);
}

std::string webview_label(WebKitWebView* view) {
    if (!view) return {};
    const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey));
    return label ? label : "";
}

}  // namespace zv
