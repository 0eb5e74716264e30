#include "shell/gtk_shell.h"

#include "ground/json.h"
#include "host/main_queue.h"
#include "shell/asset_server.h"
#include "shell/single_instance.h"
#include "shell/uri_scheme.h"
#include "state/app_state.h"
#include "url/url.h"

#include <gdk/gdkx.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <cstdio>
#include <stdexcept>

namespace zv {
namespace {

// The message of an error the caller owned, which is released here.
std::string take_error(GError* error) {
    g_autoptr(GError) owned = error;
    return owned ? owned->message : "unknown error";
}

// True for addresses of the page's own origin: the page scheme, host "localhost", no
// port and no user information.
bool is_page_origin(const char* uri) {
    if (!uri) return false;
    g_autoptr(GUri) parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return false;
    const char* host = g_uri_get_host(parsed);
    return g_strcmp0(g_uri_get_scheme(parsed), std::string(kPageScheme).c_str()) == 0 &&
           g_strcmp0(host, "localhost") == 0 && g_uri_get_port(parsed) == -1 && g_uri_get_userinfo(parsed) == nullptr;
}

// The path of a page-scheme address, or nothing for another host.
std::optional<std::string> page_path(const std::string& uri) {
    if (!is_page_origin(uri.c_str())) return std::nullopt;
    g_autoptr(GUri) parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
    return std::string(g_uri_get_path(parsed));
}

// The compiled-in window icon, when the context carries its pixels.
GObjectPtr<GdkPixbuf> compiled_window_icon(const AppContext& context) {
    const int size = context.window_icon_size;
    if (size <= 0 || context.window_icon_rgba.size() != static_cast<std::size_t>(size) * size * 4) return nullptr;
    g_autoptr(GBytes) bytes = g_bytes_new(context.window_icon_rgba.data(), context.window_icon_rgba.size());
    return GObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4));
}

// The brand mark drawn from the page's own logo at 32 x 32 RGBA. Loading the SVG reader
// takes tens of milliseconds, so this runs off the UI thread.
GObjectPtr<GdkPixbuf> render_logo_icon(const AppContext& context) {
    const EmbeddedAsset* logo = context.find_asset("/logo.svg");
    if (!logo) return nullptr;
    auto svg = decompress_asset(*logo);
    if (!svg) return nullptr;
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
    if (!loader) return nullptr;
    gdk_pixbuf_loader_set_size(loader, 32, 32);
    GObjectPtr<GdkPixbuf> pixbuf;
    const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg->data()), svg->size(),
                                                 nullptr);
    if (gdk_pixbuf_loader_close(loader, nullptr) && written) {
        if (GdkPixbuf* drawn = gdk_pixbuf_loader_get_pixbuf(loader))
            pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(drawn, FALSE, 0, 0, 0));
    }
    return pixbuf;
}

struct FolderChoice {
    std::function<void(std::optional<std::string>)> complete;
};

void on_folder_chosen(GtkNativeDialog* dialog, gint response, gpointer data) noexcept {
    // One answer per dialog: nothing that closing it emits afterwards comes back here.
    g_signal_handlers_disconnect_by_data(dialog, data);
    std::unique_ptr<FolderChoice> choice(static_cast<FolderChoice*>(data));
    // The dialog's own reference, taken when it was shown, ends with this answer.
    auto owned_dialog = GObjectPtr<GtkNativeDialog>::adopt(dialog);
    g_autofree gchar* name =
        response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)) : nullptr;
    owned_dialog.reset();
    try {
        std::optional<std::string> folder;
        if (name) folder = name;
        choice->complete(std::move(folder));
    } catch (...) {
    }
}

}  // namespace

GtkShell::GtkShell(ShellRegistrations registrations, std::vector<std::string> args, bool automation,
                   AppContext context)
    : registrations_(std::move(registrations)),
      args_(std::move(args)),
      automation_(automation),
      context_(std::move(context)),
      csp_(build_content_security_policy(context_, make_csp_nonce())),
      runtime_([](std::function<void()> fn) { post_to_main_loop(std::move(fn)); }) {
    bridge_ = std::make_unique<Bridge>(*this, registrations_.command_handler, registrations_.not_found_text);
    game_windows_ = std::make_unique<GameWindows>();
    loop_.reset(g_main_loop_new(nullptr, FALSE));
}

GtkShell::~GtkShell() {
    game_windows_.reset();
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
    runtime_.stop();
    bridge_.reset();
    web_context_.reset();
    loop_.reset();
}

AppState& GtkShell::state() {
    if (!state_) throw std::logic_error("the application state is not registered yet");
    return *state_;
}

void GtkShell::manage_state(std::unique_ptr<AppState> state) { state_ = std::move(state); }

void GtkShell::emit_json_text(std::string_view event, std::string text) {
    post_to_main_loop([this, event = std::string(event), text = std::move(text)] {
        if (g_utf8_validate(event.c_str(), -1, nullptr)) bridge_->deliver_event(event, text);
    });
}

void GtkShell::focus_main_window() {
    post_to_main_loop([this] {
        if (!window_) return;
        gtk_window_deiconify(window_);
        gtk_widget_show(GTK_WIDGET(window_));
        // A real server time stamp lets the window manager honour the activation.
        guint32 stamp = GDK_CURRENT_TIME;
        GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
        if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) stamp = gdk_x11_get_server_time(gdk_window);
        gtk_window_present_with_time(window_, stamp);
    });
}

std::optional<std::string> GtkShell::open_uri(const std::string& uri) {
    if (!registrations_.opener) return std::string("the opener is not available");
    GError* error = nullptr;
    // Launched through the desktop's default handler, detached from this process.
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return take_error(error);
    return std::nullopt;
}

std::optional<std::string> GtkShell::open_path(const std::filesystem::path& path) {
    GError* error = nullptr;
    g_autofree gchar* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, &error);
    if (!uri) return take_error(error);
    return open_uri(uri);
}

namespace {

// Shows the chooser on the UI thread and completes the awaiting task on its own executor;
// no thread waits while the dialog is open. (Kept out of the coroutine below: g++ 12
// destroys a capturing lambda built inside a co_await expression twice.)
struct FolderChooserInitiation {
    std::string title;

    template <class Handler>
    void operator()(Handler handler) const {
        auto shared = std::make_shared<Handler>(std::move(handler));
        auto complete = [shared](std::optional<std::string> folder) {
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared, folder = std::move(folder)]() mutable { std::move(*shared)(std::move(folder)); });
        };
        post_to_main_loop([title = title, complete] {
            GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
                title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
            g_signal_connect(dialog, "response", G_CALLBACK(on_folder_chosen), new FolderChoice{complete});
            gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
        });
    }
};

Task<std::optional<std::string>> choose_folder(std::string title) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<std::string>)>(
        FolderChooserInitiation{std::move(title)}, asio::use_awaitable);
}

}  // namespace

Task<std::optional<std::string>> GtkShell::pick_folder(std::string title) {
    if (!registrations_.dialogs) co_return std::nullopt;
    std::optional<std::string> folder = co_await choose_folder(std::move(title));
    co_return folder;
}

namespace {

// Builds or raises a browser-game window on the UI thread and completes the awaiting task
// on its own executor. (Kept out of the coroutine below: g++ 12 destroys a capturing
// lambda built inside a co_await expression twice.)
struct GameWindowInitiation {
    GameWindows* windows;
    GtkWindow** main_window;
    WebGameWindowSettings settings;
    std::function<WebGameWindowHandler()> on_opened;

    template <class Handler>
    void operator()(Handler handler) const {
        auto shared = std::make_shared<Handler>(std::move(handler));
        post_to_main_loop([windows = windows, main_window = main_window, settings = settings, on_opened = on_opened,
                           shared] {
            std::optional<Result<WebGameWindowOutcome>> outcome;
            try {
                outcome = windows->show(settings, on_opened, *main_window);
            } catch (const std::exception& e) {
                outcome = Result<WebGameWindowOutcome>(AppError{"window", e.what(), 0});
            }
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared, outcome = std::move(outcome)]() mutable { std::move(*shared)(std::move(outcome)); });
        });
    }
};

}  // namespace

Task<Result<WebGameWindowOutcome>> GtkShell::open_web_game_window(WebGameWindowSettings settings,
                                                                  std::function<WebGameWindowHandler()> on_opened) {
    auto showing = asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<Result<WebGameWindowOutcome>>)>(
        GameWindowInitiation{game_windows_.get(), &window_, std::move(settings), std::move(on_opened)},
        asio::use_awaitable);
    std::optional<Result<WebGameWindowOutcome>> outcome = co_await std::move(showing);
    if (!outcome) co_return AppError{"window", "The game window could not be opened", 0};
    co_return std::move(*outcome);
}

void GtkShell::listen(std::string event, std::function<void(const std::string& payload)> handler) {
    std::lock_guard lock(listeners_mutex_);
    listeners_[std::move(event)].push_back(std::move(handler));
}

void GtkShell::raise_shell_event(const std::string& event, const std::string& payload) {
    std::vector<std::function<void(const std::string&)>> handlers;
    {
        std::lock_guard lock(listeners_mutex_);
        if (auto found = listeners_.find(event); found != listeners_.end()) handlers = found->second;
    }
    for (auto& handler : handlers) {
        try {
            handler(payload);
        } catch (...) {
        }
    }
}

void GtkShell::receive_hand_over(std::vector<std::string> argv, std::string cwd) {
    if (registrations_.deep_link && argv.size() == 2) {
        auto link = url::parse_link_text(argv[1]);
        if (link && std::find(context_.schemes.begin(), context_.schemes.end(), link->scheme) != context_.schemes.end())
            raise_shell_event("deep-link://new-url", dump_json(json::array({link->href()})));
    }
    if (registrations_.single_instance) (*registrations_.single_instance)(*this, std::move(argv), std::move(cwd));
}

void GtkShell::create_main_window() {
    // The page keeps nothing of its own in the engine's storage: an ephemeral context writes
    // no file (no cookies, cache, HSTS list or salts under the data or cache home, where a
    // folder others can change would receive them).
    web_context_ = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
    if (automation_) {
        webkit_web_context_set_automation_allowed(web_context_.get(), TRUE);
        g_signal_connect(web_context_.get(), "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
    }
    install_uri_scheme(
        web_context_.get(), std::string(kPageScheme),
        [this](App&, SchemeRequest request, std::shared_ptr<SchemeResponder> responder) {
            auto path = page_path(request.uri);
            responder->respond(path ? serve_asset(context_, *path, csp_)
                                    : SchemeResponse{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "not found"});
        },
        *this);
    for (auto& [scheme, handler] : registrations_.schemes) install_uri_scheme(web_context_.get(), scheme, handler, *this);

    const auto& config = context_.window;
    g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                         "user-content-manager", content, "is-controlled-by-automation",
                                         automation_ ? TRUE : FALSE, nullptr));
    bridge_->attach(content, view_);
    set_webview_label(view_, config.label);

    const GdkRGBA background = {config.background[0] / 255.0, config.background[1] / 255.0,
                                config.background[2] / 255.0, config.background[3] / 255.0};
    webkit_web_view_set_background_color(view_, &background);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);
    if (automation_) g_signal_connect(view_, "close", G_CALLBACK(&GtkShell::on_view_close), this);
    if (!config.drag_drop) gtk_drag_dest_unset(GTK_WIDGET(view_));

    if (config.dark_theme)
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, config.title.c_str());
    gtk_window_set_default_size(window_, config.width, config.height);
    if (config.min_width > 0 || config.min_height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = config.min_width;
        geometry.min_height = config.min_height;
        gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
        gtk_widget_set_size_request(GTK_WIDGET(view_), config.min_width, config.min_height);
    }
    if (config.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);

    // The window's own background, so nothing white shows before the page paints.
    char css[96];
    std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.3f); }", config.background[0],
                  config.background[1], config.background[2], config.background[3] / 255.0);
    g_autoptr(GtkCssProvider) provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    apply_window_icon();

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShell::on_window_destroy), this);
    gtk_widget_show_all(GTK_WIDGET(window_));

    const std::string start = std::string(kPageOrigin) + "/" + config.page;
    webkit_web_view_load_uri(view_, start.c_str());
}

void GtkShell::apply_window_icon() {
    if (auto icon = compiled_window_icon(context_)) {
        gtk_window_set_icon(window_, icon.get());
        return;
    }
    runtime_.spawn_blocking("window icon", [this] {
        auto icon = render_logo_icon(context_);
        if (!icon) return;
        post_to_main_loop([this, icon = std::move(icon)] {
            if (window_) gtk_window_set_icon(window_, icon.get());
        });
    });
}

int GtkShell::run_loop() {
    if (!quit_requested_) g_main_loop_run(loop_.get());
    quit_requested_ = false;
    // The process ends next: sessions of browser games still open end here, and those of
    // native games, which go on running, are kept.
    game_windows_->close_all_at_exit();
    raise_shell_event(std::string(kAppExitingEvent), "null");
    return exit_code_;
}

void GtkShell::quit(int exit_code) {
    exit_code_ = exit_code;
    quit_requested_ = true;
    g_main_loop_quit(loop_.get());
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) noexcept {
    auto* shell = static_cast<GtkShell*>(self);
    try {
        g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
        webkit_application_info_set_name(info, shell->context_.package_name.c_str());
        unsigned major = 0, minor = 0, micro = 0;
        std::sscanf(shell->context_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
        webkit_application_info_set_version(info, major, minor, micro);
        webkit_automation_session_set_application_info(session, info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::on_automation_create_view), self);
    } catch (...) {
    }
}

WebKitWebView* GtkShell::on_automation_create_view(WebKitAutomationSession*, gpointer self) noexcept {
    // The session drives the program's own main view; it never gets another one.
    return static_cast<GtkShell*>(self)->view_;
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) noexcept try {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            // The main view stays on the page's own origin; links leave through the opener.
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (is_page_origin(uri)) webkit_policy_decision_use(decision);
            else webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
    }
} catch (...) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) noexcept {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShell*>(self)->bridge_->forget_listeners();
}

void GtkShell::on_window_destroy(GtkWidget*, gpointer self) noexcept {
    auto* shell = static_cast<GtkShell*>(self);
    shell->window_ = nullptr;
    shell->view_ = nullptr;
    if (!shell->releasing_) shell->quit(0);
}

void GtkShell::release_instance() {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    post_to_main_loop([this, done] {
        releasing_ = true;
        try {
            // The process ends after the hand-over: open browser-game sessions end now, and
            // those of native games are kept.
            game_windows_->close_all_at_exit();
            raise_shell_event(std::string(kAppExitingEvent), "null");
            if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
            release_single_instance_guard();
        } catch (...) {
        }
        done->set_value();
    });
    (void)finished.wait_for(std::chrono::seconds(5));
}

void GtkShell::on_view_close(WebKitWebView*, gpointer self) noexcept {
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->window_) gtk_widget_destroy(GTK_WIDGET(shell->window_));
}

}  // namespace zv
