// The time marks bench/startup.sh reads, shared by startup_probe (the launcher) and
// minimal_webview so that both programs are measured by the same code. Each mark is a line
// "zv-bench <what> <CLOCK_MONOTONIC ns>" on standard output.
//
// attach_store_probe adds a small script to a view's content manager that reports through
// a message handler of its own ("zvbench"): "store" once, at the frame after the store
// section first holds the featured carousel, and "cover" / "cover-error" at the frame after
// each image inside the store section loaded or failed. Only plain WebKitGTK calls, so the
// minimal program stays a plain WebKitGTK program.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace bench {

inline long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

inline void print_mark(const char* what) {
    std::printf("zv-bench %s %lld\n", what, monotonic_ns());
    std::fflush(stdout);
}

inline constexpr const char* kStoreProbe = R"JS(
  (function () {
    const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zvbench;
    if (!channel) return;
    const post = (what) => requestAnimationFrame(() => channel.postMessage(what));
    let shown = false;
    const check = () => {
      if (shown || !document.getElementById('hero')) return;
      shown = true;
      post('store');
    };
    document.addEventListener('load', (ev) => {
      const t = ev.target;
      if (t instanceof HTMLImageElement && t.closest('#v-store')) post('cover');
    }, true);
    document.addEventListener('error', (ev) => {
      const t = ev.target;
      if (t instanceof HTMLImageElement && t.closest('#v-store')) post('cover-error');
    }, true);
    document.addEventListener('DOMContentLoaded', () => {
      const store = document.getElementById('v-store');
      if (!store) return;
      new MutationObserver(check).observe(store, { childList: true, subtree: true });
      check();
    });
  })();
)JS";

inline gboolean on_probe_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                 gpointer) {
    if (jsc_value_is_string(message)) {
        char* what = jsc_value_to_string(message);
        if (std::strcmp(what, "store") == 0) {
            static bool once = true;
            if (once) print_mark("store-shown");
            once = false;
        } else if (std::strcmp(what, "cover") == 0 || std::strcmp(what, "cover-error") == 0) {
            print_mark(what);
        }
        g_free(what);
    }
    JSCValue* answer = jsc_value_new_null(jsc_value_get_context(message));
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

inline void attach_store_probe(WebKitUserContentManager* content) {
    WebKitUserScript* script = webkit_user_script_new(kStoreProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-with-reply-received::zvbench", G_CALLBACK(on_probe_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "zvbench", nullptr);
}

}  // namespace bench
