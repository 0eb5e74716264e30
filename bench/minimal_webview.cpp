// The smallest WebKitGTK program that shows the same embedded page: one window, one view,
// the page files from a custom scheme, and a bridge answered from recorded answers.
// Prints the same time marks as startup_probe, for bench/startup.sh to compare against.
//
// ZV_BENCH_ANSWERS names a folder of recorded answers, "<command>.json" each (written by
// bench/startup.mjs from the launcher in fixtures mode); a call with no such file, or any
// call without the variable, answers null at once (the empty page). ZV_BENCH_FIXTURES names
// the folder "fixture://" image addresses point into; the page's "zimg" addresses are
// served from there, so both programs draw the same store with the same covers.
#include "bench_probe.h"
#include "config/app_context.h"
#include "shell/asset_server.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

const zv::AppContext* page_context = nullptr;
const char* answers_dir = nullptr;
const char* fixtures_dir = nullptr;
bool first_call = true;
bool first_answer = true;

void mark_once(bool& pending, const char* what) {
    if (!pending) return;
    pending = false;
    bench::print_mark(what);
}

// Answers come back as JSON text, as in the launcher, so both pages parse the same way.
constexpr const char* kBridge = R"JS(
  (function () {
    const channel = window.webkit.messageHandlers.minimal;
    const parse = (text) => (typeof text === 'string' ? JSON.parse(text) : null);
    window.__BRIDGE__ = {
      core: { invoke: (cmd, args) => channel.postMessage({ cmd, args }).then(parse) },
      event: { listen: () => Promise.resolve(() => Promise.resolve()), unlisten: () => Promise.resolve() },
    };
  })();
)JS";

void finish_error(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void finish_bytes(WebKitURISchemeRequest* request, GBytes* bytes, const char* mime_type) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), mime_type);
    g_object_unref(stream);
}

void serve_page(WebKitURISchemeRequest* request, gpointer) {
    const zv::EmbeddedAsset* asset = page_context->find_asset(webkit_uri_scheme_request_get_path(request));
    auto body = asset ? zv::decompress_asset(*asset) : std::nullopt;
    if (!body) return finish_error(request);
    GBytes* bytes = g_bytes_new(body->data(), body->size());
    finish_bytes(request, bytes, std::string(asset->mime_type).c_str());
    g_bytes_unref(bytes);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "zimg://localhost/<hex of fixture://...>": the file below ZV_BENCH_FIXTURES.
void serve_image(WebKitURISchemeRequest* request, gpointer) {
    std::string_view hex = webkit_uri_scheme_request_get_path(request);
    while (hex.starts_with('/')) hex.remove_prefix(1);
    if (hex.size() % 2 != 0) return finish_error(request);
    std::string url;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hex_digit(hex[i]), low = hex_digit(hex[i + 1]);
        if (high < 0 || low < 0) return finish_error(request);
        url.push_back(static_cast<char>(high * 16 + low));
    }
    constexpr std::string_view prefix = "fixture://";
    if (!fixtures_dir || !url.starts_with(prefix) || url.find("..") != std::string::npos) return finish_error(request);
    const std::string path = std::string(fixtures_dir) + "/" + url.substr(prefix.size());
    gchar* data = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(path.c_str(), &data, &size, nullptr)) return finish_error(request);
    const char* type = url.ends_with(".svg") ? "image/svg+xml" : url.ends_with(".png") ? "image/png" : "image/jpeg";
    GBytes* bytes = g_bytes_new_take(data, size);
    finish_bytes(request, bytes, type);
    g_bytes_unref(bytes);
}

// The recorded answer of `command` as JSON text, or null.
JSCValue* recorded_answer(JSCContext* context, const char* command) {
    std::string_view name = command ? command : "";
    const bool plain = !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string_view::npos;
    gchar* text = nullptr;
    if (answers_dir && plain &&
        g_file_get_contents((std::string(answers_dir) + "/" + std::string(name) + ".json").c_str(), &text, nullptr,
                            nullptr)) {
        JSCValue* answer = jsc_value_new_string(context, text);
        g_free(text);
        return answer;
    }
    if (answers_dir) {
        // Named for bench/startup.sh, which lists the calls the recorded answers lacked.
        std::printf("zv-bench-null %.64s\n", plain ? command : "?");
        std::fflush(stdout);
    }
    return jsc_value_new_null(context);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
    mark_once(first_call, "first-call");
    JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
    char* name = jsc_value_is_string(cmd) ? jsc_value_to_string(cmd) : nullptr;
    JSCValue* answer = recorded_answer(jsc_value_get_context(message), name);
    mark_once(first_answer, "first-answer");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    g_free(name);
    g_object_unref(cmd);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    static const zv::AppContext context = zv::build_app_context(zv::embedded_assets());
    page_context = &context;
    answers_dir = std::getenv("ZV_BENCH_ANSWERS");
    fixtures_dir = std::getenv("ZV_BENCH_FIXTURES");

    WebKitWebContext* web_context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web_context, "app", serve_page, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(web_context, "zimg", serve_image, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_secure(security, "zimg");
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-with-reply-received::minimal", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "minimal", nullptr);
    bench::attach_store_probe(content);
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
