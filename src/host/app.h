// What the core sees of the application shell: the application handle (`App`) through
// which commands and jobs reach the shared state, the runtime, events to the page, the
// opener, the folder chooser and shell events; and the shapes of command calls and
// custom-scheme requests with their one-shot responders.
#pragma once

#include "ground/app_error.h"
#include "ground/json.h"
#include "host/runtime.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zv {

struct AppState;
struct AppContext;

// One-shot answer channel of a command call. Safe from any thread; the first answer
// wins and later ones are ignored.
class CommandReply {
public:
    virtual ~CommandReply() = default;
    virtual void resolve(json value) = 0;
    virtual void reject_error(const AppError& error) = 0;  // rejects with the AppError object
    virtual void reject_text(std::string text) = 0;        // rejects with a shell text
};

struct CommandCall {
    std::string name;
    std::variant<json, std::string> args;  // JSON object of named values, or a raw byte body
    std::string webview_label;
    std::shared_ptr<CommandReply> reply;
};

struct SchemeRequest {
    std::string webview_label;  // "main" for the main window's view
    std::string uri;
    std::string method;
};

struct SchemeResponse {
    std::uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// One-shot answer of a custom-scheme request. Safe from any thread; exactly one answer
// reaches the web view (a responder dropped unanswered answers 500).
class SchemeResponder {
public:
    virtual ~SchemeResponder() = default;
    virtual void respond(SchemeResponse response) = 0;
};

class App;
using SchemeHandler = std::function<void(App&, SchemeRequest, std::shared_ptr<SchemeResponder>)>;

// ---- Browser-game windows ----------------------------------------------------------------

// What a browser-game window is built with.
struct WebGameWindowSettings {
    std::string label;  // the window's identity: at most one open window per label
    std::string title;
    std::string url;    // an http or https address
    int width = 0;      // inner size, logical pixels
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    std::array<std::uint8_t, 4> background{};  // RGBA of the window and its view
    // The view's own website data (storage, cookies) and caches, folders the caller has
    // made and judged. Either empty: the view keeps nothing (the engine's non-persistent
    // storage, gone with the window).
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;
    // A line shown at the top of the window for as long as it is open (why the game keeps
    // nothing); none when empty.
    std::string notice;
};

// `app_exiting`: the launcher ends with the window open; the process exits right after the
// handler returns, so nothing the handler starts on the runtime runs any more.
// The shell event raised on the UI thread when the launcher ends (its loop has ended, or it
// hands over to a successor): the process exits once its listeners return, so nothing
// they start on the runtime runs any more.
inline constexpr std::string_view kAppExitingEvent = "app://exiting";

enum class WebGameWindowEvent { close_requested, resized, focus_changed, destroyed, app_exiting };

// Receives every event of one browser-game window on the UI thread; `destroyed` or
// `app_exiting` is the last.
using WebGameWindowHandler = std::function<void(WebGameWindowEvent)>;

enum class WebGameWindowOutcome { opened, brought_forward };

class App {
public:
    virtual ~App() = default;

    // The registered shared state (get_app_state). Valid once setup has registered it.
    virtual AppState& state() = 0;
    virtual void manage_state(std::unique_ptr<AppState> state) = 0;
    virtual Runtime& runtime() = 0;
    virtual const AppContext& context() const = 0;

    // Sends an event to the window "main". Safe from any thread; events arrive in the
    // order they were emitted; a failed emit is dropped.
    // Objects the core builds go out with their keys in byte order; typed records keep
    // their declared order (the ordered form).
    void emit(std::string_view event, const json& payload) { emit_json_text(event, dump_json(payload)); }
    void emit(std::string_view event, const ordered_json& payload) { emit_json_text(event, dump_json(payload)); }
    // The same with the payload already written as JSON text.
    virtual void emit_json_text(std::string_view event, std::string payload_json) = 0;

    // Un-minimise, show and focus the window "main"; failures are ignored. Any thread.
    virtual void focus_main_window() = 0;

    // The opener: a web address in the default browser, a folder in the file manager,
    // detached from the launcher. Returns the opener's error text on failure.
    virtual std::optional<std::string> open_uri(const std::string& uri) = 0;
    virtual std::optional<std::string> open_path(const std::filesystem::path& path) = 0;

    // The native folder chooser (one folder, no parent window). Null when cancelled.
    virtual Task<std::optional<std::string>> pick_folder(std::string title) = 0;

    // Subscribes to a shell event such as "deep-link://new-url"; the payload is JSON text.
    virtual void listen(std::string event, std::function<void(const std::string& payload)> handler) = 0;

    // The process's arguments (program name first), "--automation" removed.
    virtual std::vector<std::string> args() const = 0;

    // Before the launcher hands over to a successor: closes the window "main" and gives up
    // the single-instance bus name, so that a new launcher becomes the instance; returns
    // once both are done (or after a few seconds). The process keeps running until the
    // caller ends it. Call from a worker thread, never from the UI thread.
    virtual void release_instance() = 0;
    // ---- Browser-game windows --------------------------------------------------------
    // A top-level window beside "main" that plays a browser game in a web view of its own:
    // its own web context, data folders and empty user-content manager, so no page bridge
    // and no custom scheme reaches it; it loads http and https addresses only and opens no
    // pop-ups. Any thread; the window work runs on the UI thread.
    //
    // When a window labelled `settings.label` is open it is un-minimised and focused, and
    // the answer is `brought_forward`. Otherwise the window is built and shown: `on_opened`
    // runs on the UI thread before any event of the window, and the handler it returns
    // receives the window's events there. A window that cannot be built (an address that
    // is not http or https included) answers an AppError of code "window" with the
    // shell's text.
    virtual Task<Result<WebGameWindowOutcome>> open_web_game_window(
        WebGameWindowSettings settings, std::function<WebGameWindowHandler()> on_opened) = 0;
};

}  // namespace zv
