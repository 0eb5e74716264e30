// The application handle over GTK 3 and WebKitGTK: owns the runtime, the managed state,
// the main window with its web view, the page scheme, the bridge, shell events, the
// opener and the folder chooser. Everything GTK is touched on the UI thread only.
#pragma once

#include "config/app_context.h"
#include "host/app.h"
#include "shell/bridge.h"
#include "shell/game_windows.h"
#include "shell/gobject_ptr.h"
#include "shell/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>

namespace zv {

class GtkShell final : public App {
public:
    GtkShell(ShellRegistrations registrations, std::vector<std::string> args, bool automation, AppContext context);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // App
    AppState& state() override;
    void manage_state(std::unique_ptr<AppState> state) override;
    Runtime& runtime() override { return runtime_; }
    const AppContext& context() const override { return context_; }
    void emit_json_text(std::string_view event, std::string payload_json) override;
    void focus_main_window() override;
    std::optional<std::string> open_uri(const std::string& uri) override;
    std::optional<std::string> open_path(const std::filesystem::path& path) override;
    Task<std::optional<std::string>> pick_folder(std::string title) override;
    void listen(std::string event, std::function<void(const std::string& payload)> handler) override;
    std::vector<std::string> args() const override { return args_; }
    void release_instance() override;
    Task<Result<WebGameWindowOutcome>> open_web_game_window(
        WebGameWindowSettings settings, std::function<WebGameWindowHandler()> on_opened) override;
    // UI thread: the open browser-game windows.
    const GameWindows& game_windows() const { return *game_windows_; }

    // Raises a shell event on the calling thread: every listener runs there, in order.
    void raise_shell_event(const std::string& event, const std::string& payload);

    // A second launch's hand-over, on the UI thread: its deep link first, then the
    // registered callback.
    void receive_hand_over(std::vector<std::string> argv, std::string cwd);

    // UI thread, after gtk_init: the web context with its schemes, the window "main" and
    // its view, and the page load.
    void create_main_window();
    GtkWindow* main_window() const { return window_; }
    WebKitWebView* main_view() const { return view_; }
    WebKitWebContext* web_context() const { return web_context_.get(); }
    const std::string& csp_header() const { return csp_; }

    // Runs the main loop until `quit`; then the open browser-game windows end their
    // sessions (the process ends next). Returns the exit code it was ended with.
    int run_loop();
    void quit(int exit_code);

private:
    static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                      gpointer self) noexcept;
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession* session, gpointer self) noexcept;
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) noexcept;
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) noexcept;
    static void on_window_destroy(GtkWidget* widget, gpointer self) noexcept;
    static void on_view_close(WebKitWebView* view, gpointer self) noexcept;
    void apply_window_icon();

    ShellRegistrations registrations_;
    std::vector<std::string> args_;
    bool automation_;
    AppContext context_;
    std::string csp_;
    Runtime runtime_;
    std::unique_ptr<AppState> state_;
    std::unique_ptr<Bridge> bridge_;
    std::unique_ptr<GameWindows> game_windows_;

    GObjectPtr<WebKitWebContext> web_context_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GHandle<GMainLoop, g_main_loop_unref> loop_;
    int exit_code_ = 0;
    bool quit_requested_ = false;
    bool releasing_ = false;  // the window goes away for a restart: the loop keeps running

    std::mutex listeners_mutex_;
    std::map<std::string, std::vector<std::function<void(const std::string&)>>> listeners_;
};

}  // namespace zv
