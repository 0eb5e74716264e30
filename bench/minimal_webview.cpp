// The smallest WebKitGTK program that shows the same embedded page: one window, one view,
// the page files from a custom scheme, and a bridge whose every call answers null at once.
// Prints the same time marks as startup_probe, for bench/startup.sh to compare against.
#include "config/app_context.h"
#include "shell/asset_server.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>

namespace {

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

void mark_once(bool& pending, const char* what) {
    if (!pending) return;
    pending = false;
    std::printf("zv-bench %s %lld\n", what, monotonic_ns());
    std::fflush(stdout);
}

const zv::AppContext* page_context = nullptr;
bool first_call = true;
bool first_answer = true;

constexpr const char* kBridge = R"JS(
  (function () {
    const channel = window.webkit.messageHandlers.minimal;
    window.__BRIDGE__ = {
      core: { invoke: (cmd, args) => channel.postMessage({ cmd, args }) },
      event: { listen: () => Promise.resolve(() => Promise.resolve()), unlisten: () => Promise.resolve() },
    };
  })();
)JS";

void serve(WebKitURISchemeRequest* request, gpointer) {
    const zv::EmbeddedAsset* asset = page_context->find_asset(webkit_uri_scheme_request_get_path(request));
    auto body = asset ? zv::decompress_asset(*asset) : std::nullopt;
    if (!body) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes* bytes = g_bytes_new(body->data(), body->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body->size()),
                                     std::string(asset->mime_type).c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
    mark_once(first_call, "first-call");
    JSCValue* answer = jsc_value_new_null(jsc_value_get_context(message));
    mark_once(first_answer, "first-answer");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    static const zv::AppContext context = zv::build_app_context(zv::embedded_assets());
    page_context = &context;

    WebKitWebContext* web_context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web_context, "app", serve, nullptr, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    g_signal_connect(content, "script-message-with-reply-received::minimal", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "minimal", nullptr);
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
    gtk_main();
    return 0;
}
