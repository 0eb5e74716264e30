// What the core sees of the application shell: the application handle (`App`) through
// which commands and jobs reach the shared state, the runtime, events to the page, the
// opener, the folder chooser and shell events; and the shapes of command calls and
// custom-scheme requests with their one-shot responders.
#pragma once

#include "ground/app_error.h"
#include "ground/json.h"
#include "host/runtime.h"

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
};

}  // namespace zv
