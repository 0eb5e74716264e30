// A test double of the application handle: owns a runtime and an AppState, records
// emitted events and opener calls, and answers the folder chooser with a preset value.
#pragma once

#include "config/app_context.h"
#include "host/app.h"
#include "state/app_state.h"

#include <chrono>
#include <future>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zv::testing {

class FakeApp : public App {
public:
    FakeApp();
    ~FakeApp() override;

    AppState& state() override { return *state_; }
    void manage_state(std::unique_ptr<AppState> state) override { state_ = std::move(state); }
    Runtime& runtime() override { return runtime_; }
    const AppContext& context() const override { return context_; }
    void emit_json_text(std::string_view event, std::string payload_json) override;
    void focus_main_window() override;
    std::optional<std::string> open_uri(const std::string& uri) override;
    std::optional<std::string> open_path(const std::filesystem::path& path) override;
    Task<std::optional<std::string>> pick_folder(std::string title) override;
    void listen(std::string event, std::function<void(const std::string&)> handler) override;
    std::vector<std::string> args() const override { return args_; }
    void release_instance() override;
    Task<Result<WebGameWindowOutcome>> open_web_game_window(
        WebGameWindowSettings settings, std::function<WebGameWindowHandler()> on_opened) override;

    // Recorded calls.
    struct Event {
        std::string name;
        json payload;
        std::string text;  // the payload exactly as sent
    };
    std::vector<Event> events() const;
    std::vector<Event> events_named(std::string_view name) const;
    // Waits until `count` events of `name` were emitted; false on time-out.
    bool wait_for_events(std::string_view name, std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
    int focus_count() const;
    int release_count() const;
    // The context handed out by context(), for tests that change the configuration.
    AppContext& mutable_context() { return context_; }
    std::vector<std::string> opened() const;
    void raise(const std::string& event, const std::string& payload);  // a shell event

    // Browser-game windows: the settings of every window built, in order; the labels of
    // the open ones; how often an open one was brought forward.
    std::vector<WebGameWindowSettings> built_web_windows() const;
    std::vector<std::string> open_web_windows() const;
    int web_window_raises(const std::string& label) const;
    // Delivers `event` to the open window `label` as the shell would (`destroyed` closes
    // it); false when no such window is open.
    bool send_web_window_event(const std::string& label, WebGameWindowEvent event);
    std::optional<AppError> web_window_error;  // the answer of every open while set

    std::vector<std::string> args_ = {"zorvane-launcher"};
    std::optional<std::string> open_error;     // returned by open_uri/open_path when set
    std::optional<std::string> folder_choice;  // answer of pick_folder
    std::string last_pick_title;

    // A fresh state rooted in a temporary folder (config/cache/data below it).
    static std::unique_ptr<AppState> make_state(const std::filesystem::path& root);

private:
    Runtime runtime_;
    AppContext context_;
    std::unique_ptr<AppState> state_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    int focus_count_ = 0;
    int release_count_ = 0;
    std::vector<std::string> opened_;
    std::map<std::string, std::vector<std::function<void(const std::string&)>>> listeners_;
    std::vector<WebGameWindowSettings> built_web_windows_;
    std::map<std::string, WebGameWindowHandler> web_windows_;  // open windows by label
    std::map<std::string, int> web_window_raises_;
};

// A unique temporary folder removed when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Runs a coroutine on the app's runtime and waits for its result (T need not be
// default-constructible).
template <class T>
T run_task(App& app, Task<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    auto wrapper = [](Task<T> inner, std::promise<T>& out) -> Task<void> {
        try {
            out.set_value(co_await std::move(inner));
        } catch (...) {
            out.set_exception(std::current_exception());
        }
    };
    asio::co_spawn(app.runtime().executor(), wrapper(std::move(task), promise), asio::detached);
    return future.get();
}

// Runs a coroutine without a result on the app's runtime and waits until it has ended.
inline void run_task(App& app, Task<void> task) {
    std::promise<void> promise;
    auto future = promise.get_future();
    asio::co_spawn(app.runtime().executor(), std::move(task), [&promise](std::exception_ptr e) {
        if (e) promise.set_exception(e);
        else promise.set_value();
    });
    future.get();
}

}  // namespace zv::testing
