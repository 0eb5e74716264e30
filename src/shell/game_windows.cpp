#include "shell/game_windows.h"

#include "host/main_queue.h"
#include "shell/uri_scheme.h"

#include <gdk/gdkx.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace zv {

struct GameWindows::Entry {
    GameWindows* owner = nullptr;
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    GObjectPtr<WebKitWebContext> context;
    WebGameWindowHandler handler;
};

namespace {

bool has_scheme(const char* uri, std::initializer_list<const char*> schemes) {
    if (!uri) return false;
    const char* scheme = g_uri_peek_scheme(uri);  // lower case, or null
    if (!scheme) return false;
    for (const char* allowed : schemes) {
        if (g_strcmp0(scheme, allowed) == 0) return true;
    }
    return false;
}

// The game view keeps to the web: documents from http and https, and the blank, data
// and blob documents pages build in frames themselves. Pop-ups are refused, and what the
// view cannot show is not downloaded.
gboolean on_game_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer) noexcept try {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (has_scheme(uri, {"http", "https", "about", "data", "blob"})) webkit_policy_decision_use(decision);
            else webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
            if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
                return FALSE;
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
    }
} catch (...) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// What a game view's load handlers keep between its loads, held by the view.
struct GameViewLoads {
    // The window's background, on which the page naming a failed load is drawn.
    std::array<std::uint8_t, 4> background{};
    // The address the main frame's latest load went to (after its redirects).
    std::string started;
    // A document of the game (or our page) has been shown in the view.
    bool shown = false;
};

constexpr const char* kGameViewLoads = "zv-game-view-loads";

GameViewLoads& view_loads(WebKitWebView* view) {
    return *static_cast<GameViewLoads*>(g_object_get_data(G_OBJECT(view), kGameViewLoads));
}

// Text of the page or the system, as HTML text.
std::string html_text(const char* text) {
    g_autofree gchar* escaped = g_markup_escape_text(text ? text : "", -1);
    return escaped;
}

std::string load_error_page(const char* address, const char* error, const std::array<std::uint8_t, 4>& bg) {
    const double luminance = (0.2126 * bg[0] + 0.7152 * bg[1] + 0.0722 * bg[2]) / 255.0;
    const bool dark = luminance < 0.5;
    char style[512];
    std::snprintf(style, sizeof style,
                  "html{color-scheme:%s}body{margin:0;min-height:100vh;display:flex;align-items:center;"
                  "justify-content:center;background:rgb(%u,%u,%u);color:%s;font:16px/1.5 sans-serif}"
                  "main{max-width:40em;padding:2em}h1{font-size:1.4em;margin:0 0 .6em}"
                  "#address{font-family:monospace;word-break:break-all}",
                  dark ? "dark" : "light", bg[0], bg[1], bg[2], dark ? "#eceff3" : "#15181d");
    return std::string("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                       "<title>The game couldn't be loaded</title><style>") +
           style + "</style></head><body><main role=\"alert\"><h1>The game couldn't be loaded</h1><p>Address: <span id=\"address\">" +
           html_text(address) + "</span></p><p id=\"error\">" + html_text(error) +
           "</p><p>Check the connection, then close this window and play again.</p></main></body></html>";
}

// Shows a small page of ours naming the address and the error in readable colours, in
// place of the engine's own (plain black text, unreadable on the window's dark background)
// or of a blank view. The address stays the view's own: the page stands in for the one
// that failed.
void show_load_error(WebKitWebView* view, const char* address, const char* error) {
    const std::string page = load_error_page(address, error, view_loads(view).background);
    webkit_web_view_load_alternate_html(view, page.c_str(), address, nullptr);
}

// A load the engine drops without a failure (an address on a port it blocks, such as 9 or
// 6666) leaves a blank document committed in its place: that is a load that failed too.
// A blank document the game itself asked for stays.
void on_game_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) noexcept try {
    GameViewLoads& loads = view_loads(view);
    const char* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
        loads.started = uri ? uri : "";
        return;
    }
    if (event != WEBKIT_LOAD_COMMITTED) return;
    if (g_strcmp0(uri, "about:blank") == 0 && !loads.started.empty() && loads.started != "about:blank" &&
        !gtk_widget_in_destruction(GTK_WIDGET(view))) {
        const std::string address = loads.started;
        show_load_error(view, address.c_str(), "The web engine refused to load this address");
        return;
    }
    loads.shown = true;
} catch (...) {
}

// Every load that fails shows our page, except, once the view shows a document, the
// failures that leave it showing (a load cancelled or replaced, a response the view does
// not show): then the game stays as it is. Before that, nothing would be shown but the
// window's colour, so they show our page too.
gboolean on_game_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                             gpointer) noexcept try {
    if (!error || gtk_widget_in_destruction(GTK_WIDGET(view))) return FALSE;
    const bool leaves_the_view_as_it_is =
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
        g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
    if (leaves_the_view_as_it_is && view_loads(view).shown) return FALSE;
    // The engine's words for what the view refused ("Frame load interrupted by policy
    // change") say nothing to a player.
    const bool refused_by_the_view =
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
    show_load_error(view, failing_uri,
                    refused_by_the_view ? "A game window shows web pages only: this address leads to something else "
                                          "(a file to download, or an address outside the web)"
                                        : error->message);
    return TRUE;
} catch (...) {
    return FALSE;
}

void bring_forward(GtkWindow* window) {
    gtk_window_deiconify(window);
    guint32 stamp = GDK_CURRENT_TIME;
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) stamp = gdk_x11_get_server_time(gdk_window);
    gtk_window_present_with_time(window, stamp);
}

}  // namespace

bool is_web_game_address(const char* uri) { return has_scheme(uri, {"http", "https"}); }

GameWindows::GameWindows() = default;

GameWindows::~GameWindows() { close_all_at_exit(); }

void GameWindows::close_all_at_exit() {
    // Taken out first: nothing a handler or a destruction does can reach the map any more.
    auto closing = std::move(open_);
    open_.clear();
    for (auto& [label, entry] : closing) {
        g_signal_handlers_disconnect_by_data(entry->window, entry.get());
        deliver(entry.get(), WebGameWindowEvent::app_exiting);
        gtk_widget_destroy(GTK_WIDGET(entry->window));
    }
}

Result<WebGameWindowOutcome> GameWindows::show(const WebGameWindowSettings& settings,
                                               const std::function<WebGameWindowHandler()>& on_opened,
                                               GtkWindow* icon_from) {
    if (auto found = open_.find(settings.label); found != open_.end()) {
        bring_forward(found->second->window);
        return WebGameWindowOutcome::brought_forward;
    }
    if (!is_web_game_address(settings.url.c_str())) {
        return AppError{"window", "A game window opens web addresses only (http or https)", 0};
    }

    auto entry = std::make_unique<Entry>();
    entry->owner = this;
    entry->label = settings.label;

    // A web context of its own: no custom scheme is registered on it, and its storage,
    // cookies and caches live in the game's own folders, or nowhere on disk without them.
    const bool keeps = !settings.data_dir.empty() && !settings.cache_dir.empty();
    g_autoptr(WebKitWebsiteDataManager) data =
        keeps ? webkit_website_data_manager_new("base-data-directory", settings.data_dir.c_str(), "base-cache-directory",
                                                settings.cache_dir.c_str(), nullptr)
              : webkit_website_data_manager_new_ephemeral();
    if (!data) return AppError{"window", "The game window's storage could not be set up", 0};
    if (keeps) {
        const std::string cookies = (settings.data_dir / "cookies.sqlite").string();
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                                     cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    entry->context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data));
    if (!entry->context) return AppError{"window", "The game window's web context could not be created", 0};

    g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
    entry->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", entry->context.get(),
                                               "user-content-manager", content, nullptr));
    if (!entry->view) return AppError{"window", "The game window's web view could not be created", 0};
    set_webview_label(entry->view, settings.label);
    const auto& rgba = settings.background;
    const GdkRGBA background = {rgba[0] / 255.0, rgba[1] / 255.0, rgba[2] / 255.0, rgba[3] / 255.0};
    webkit_web_view_set_background_color(entry->view, &background);
    g_signal_connect(entry->view, "decide-policy", G_CALLBACK(on_game_decide_policy), nullptr);
    g_object_set_data_full(G_OBJECT(entry->view), kGameViewLoads, new GameViewLoads{rgba, {}, false},
                           [](gpointer loads) { delete static_cast<GameViewLoads*>(loads); });
    g_signal_connect(entry->view, "load-changed", G_CALLBACK(on_game_load_changed), nullptr);
    g_signal_connect(entry->view, "load-failed", G_CALLBACK(on_game_load_failed), nullptr);

    entry->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(entry->window, settings.title.c_str());
    gtk_window_set_default_size(entry->window, settings.width, settings.height);
    if (settings.min_width > 0 || settings.min_height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = settings.min_width;
        geometry.min_height = settings.min_height;
        gtk_window_set_geometry_hints(entry->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
        gtk_widget_set_size_request(GTK_WIDGET(entry->view), settings.min_width, settings.min_height);
    }
    gtk_window_set_position(entry->window, GTK_WIN_POS_CENTER);
    char css[96];
    std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.3f); }", rgba[0], rgba[1], rgba[2],
                  rgba[3] / 255.0);
    g_autoptr(GtkCssProvider) provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(entry->window)), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    if (icon_from) {
        if (GdkPixbuf* icon = gtk_window_get_icon(icon_from)) gtk_window_set_icon(entry->window, icon);
    }
    if (settings.notice.empty()) {
        gtk_container_add(GTK_CONTAINER(entry->window), GTK_WIDGET(entry->view));
    } else {
        // Why the game keeps nothing, at the top of its own window for as long as it is
        // open: the player sees it where they play.
        GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        GtkWidget* bar = gtk_info_bar_new();
        gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_WARNING);
        GtkWidget* line = gtk_label_new(settings.notice.c_str());
        gtk_label_set_line_wrap(GTK_LABEL(line), TRUE);
        gtk_label_set_xalign(GTK_LABEL(line), 0);
        gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), line);
        gtk_box_pack_start(GTK_BOX(column), bar, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(entry->view), TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(entry->window), column);
    }

    // The session starts before the window can report anything.
    try {
        entry->handler = on_opened();
    } catch (...) {
    }
    Entry* raw = entry.get();
    open_[settings.label] = std::move(entry);
    g_signal_connect(raw->window, "destroy", G_CALLBACK(&GameWindows::on_destroy), raw);
    g_signal_connect(raw->window, "delete-event", G_CALLBACK(&GameWindows::on_delete), raw);
    g_signal_connect(raw->window, "configure-event", G_CALLBACK(&GameWindows::on_configure), raw);
    g_signal_connect(raw->window, "focus-in-event", G_CALLBACK(&GameWindows::on_focus), raw);
    g_signal_connect(raw->window, "focus-out-event", G_CALLBACK(&GameWindows::on_focus), raw);
    gtk_widget_show_all(GTK_WIDGET(raw->window));
    gtk_window_present(raw->window);
    webkit_web_view_load_uri(raw->view, settings.url.c_str());
    return WebGameWindowOutcome::opened;
}

GtkWindow* GameWindows::window(const std::string& label) const {
    auto found = open_.find(label);
    return found == open_.end() ? nullptr : found->second->window;
}

WebKitWebView* GameWindows::view(const std::string& label) const {
    auto found = open_.find(label);
    return found == open_.end() ? nullptr : found->second->view;
}

void GameWindows::deliver(Entry* entry, WebGameWindowEvent event) noexcept {
    try {
        if (entry->handler) entry->handler(event);
    } catch (...) {
    }
}

void GameWindows::on_destroy(GtkWidget*, gpointer data) noexcept {
    auto* entry = static_cast<Entry*>(data);
    auto& open = entry->owner->open_;
    auto found = open.find(entry->label);
    if (found == open.end() || found->second.get() != entry) return;
    std::unique_ptr<Entry> closed = std::move(found->second);
    open.erase(found);
    g_signal_handlers_disconnect_by_data(closed->window, closed.get());
    deliver(closed.get(), WebGameWindowEvent::destroyed);
    // The view goes with the window; its web context is let go once that is over.
    std::shared_ptr<Entry> later(std::move(closed));
    try {
        post_to_main_loop([later] {});
    } catch (...) {
    }
}

gboolean GameWindows::on_delete(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    deliver(static_cast<Entry*>(data), WebGameWindowEvent::close_requested);
    return FALSE;  // not intercepted: the window closes
}

gboolean GameWindows::on_configure(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    deliver(static_cast<Entry*>(data), WebGameWindowEvent::resized);
    return FALSE;
}

gboolean GameWindows::on_focus(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    deliver(static_cast<Entry*>(data), WebGameWindowEvent::focus_changed);
    return FALSE;
}

}  // namespace zv
