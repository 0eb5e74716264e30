// The page bridge of the main view: the injected `__BRIDGE__` object (core.invoke,
// event.listen, event.unlisten), the script-message transport with replies, and the
// delivery of core events to the page in the order they were emitted. Only messages that
// carry this launch's secret, which lives in the injected closure of the main view's top
// frame, are served; the page reaches the command handler and event subscriptions only.
#pragma once

#include "host/app.h"
#include "shell/gobject_ptr.h"
#include "shell/shell.h"

#include <webkit2/webkit2.h>

#include <map>
#include <set>
#include <string>

namespace zv {

class Bridge {
public:
    Bridge(App& app, CommandHandler handler, NotFoundText not_found_text);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // The script injected at document start into the top frame.
    std::string injected_script() const;

    // Installs the injected script and the message handler on the main view's content
    // manager. `view` is the main view the calls must come from.
    void attach(WebKitUserContentManager* manager, WebKitWebView* view);

    // UI thread: sends one event to the page when it listens to that name.
    void deliver_event(const std::string& event, const std::string& payload_json);

    // UI thread: a new document replaced the page, and with it every subscription.
    void forget_listeners();

private:
    static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer self) noexcept;
    void handle_message(JSCValue* message, WebKitScriptMessageReply* reply);

    App& app_;
    CommandHandler handler_;
    NotFoundText not_found_text_;
    std::string secret_;
    bool hold_page_ = false;  // the page's messages wait for the test's release
    GObjectPtr<WebKitUserContentManager> manager_;
    WebKitWebView* view_ = nullptr;
    gulong message_signal_ = 0;
    std::map<std::string, std::set<double>> listeners_;  // event -> listener ids of the page
};

// The name of the script-message channel.
inline constexpr const char* kBridgeChannel = "zvbridge";

// Set (to anything) by an end-to-end test: the page's bridge holds every message until the
// test calls `__BRIDGE_RELEASE__()` in the page, so the page starts as late as the test
// wants while the core runs on.
inline constexpr const char* kHoldPageVariable = "ZORVANE_TEST_HOLD_PAGE";

}  // namespace zv
