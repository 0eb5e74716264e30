// Browser-game windows: top-level windows beside "main", each with a web view of its own
// web context (own website data and cache folders, no custom schemes) and an empty user
// content manager (no page bridge). A game view loads http and https documents only, opens
// no pop-ups and downloads nothing; its window's events go to the core's handler.
// Everything here runs on the UI thread.
#pragma once

#include "host/app.h"
#include "shell/gobject_ptr.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>

namespace zv {

class GameWindows {
public:
    GameWindows();
    ~GameWindows();
    GameWindows(const GameWindows&) = delete;
    GameWindows& operator=(const GameWindows&) = delete;

    // Brings the open window with the label forward, or builds a new one (see
    // App::open_web_game_window). `icon_from` lends its icon to a new window.
    Result<WebGameWindowOutcome> show(const WebGameWindowSettings& settings,
                                      const std::function<WebGameWindowHandler()>& on_opened, GtkWindow* icon_from);

    // The launcher is ending: each open window's handler hears `app_exiting`, its last
    // event, and then the window is destroyed without a further report.
    void close_all_at_exit();

    // The open window with the label and its view, or null.
    GtkWindow* window(const std::string& label) const;
    WebKitWebView* view(const std::string& label) const;

private:
    struct Entry;
    static void on_destroy(GtkWidget* widget, gpointer entry) noexcept;
    static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer entry) noexcept;
    static gboolean on_configure(GtkWidget* widget, GdkEvent* event, gpointer entry) noexcept;
    static gboolean on_focus(GtkWidget* widget, GdkEvent* event, gpointer entry) noexcept;
    static void deliver(Entry* entry, WebGameWindowEvent event) noexcept;

    std::map<std::string, std::unique_ptr<Entry>> open_;
};

// True for an address whose scheme is http or https.
bool is_web_game_address(const char* uri);

}  // namespace zv
