#include "support/fake_app.h"

#include "auth/session.h"
#include "fixtures/fixture_service.h"
#include "launch/playtime.h"
#include "net/service_transport.h"

#include <random>

namespace zv::testing {

FakeApp::FakeApp() : context_(build_app_context(embedded_assets())) {}

FakeApp::~FakeApp() { runtime_.stop(); }

void FakeApp::emit_json_text(std::string_view event, std::string text) {
    json payload = parse_json(text).value_or(json());
    {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), std::move(payload), std::move(text)});
    }
    changed_.notify_all();
}

void FakeApp::focus_main_window() {
    std::lock_guard lock(mutex_);
    ++focus_count_;
}

void FakeApp::release_instance() {
    std::lock_guard lock(mutex_);
    ++release_count_;
}

int FakeApp::release_count() const {
    std::lock_guard lock(mutex_);
    return release_count_;
}

std::optional<std::string> FakeApp::open_uri(const std::string& uri) {
    std::lock_guard lock(mutex_);
    opened_.push_back(uri);
    return open_error;
}

std::optional<std::string> FakeApp::open_path(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    opened_.push_back(path.string());
    return open_error;
}

Task<std::optional<std::string>> FakeApp::pick_folder(std::string title) {
    last_pick_title = title;
    co_return folder_choice;
}

void FakeApp::listen(std::string event, std::function<void(const std::string&)> handler) {
    std::lock_guard lock(mutex_);
    listeners_[event].push_back(std::move(handler));
}

void FakeApp::raise(const std::string& event, const std::string& payload) {
    std::vector<std::function<void(const std::string&)>> handlers;
    {
        std::lock_guard lock(mutex_);
        handlers = listeners_[event];
    }
    for (auto& h : handlers) h(payload);
}

Task<Result<WebGameWindowOutcome>> FakeApp::open_web_game_window(WebGameWindowSettings settings,
                                                                 std::function<WebGameWindowHandler()> on_opened) {
    {
        std::lock_guard lock(mutex_);
        if (web_windows_.contains(settings.label)) {
            ++web_window_raises_[settings.label];
            co_return WebGameWindowOutcome::brought_forward;
        }
        if (web_window_error) co_return *web_window_error;
        built_web_windows_.push_back(settings);
        web_windows_[settings.label] = nullptr;
    }
    // As in the shell: the window exists before its opener runs, with no lock held.
    WebGameWindowHandler handler = on_opened();
    {
        std::lock_guard lock(mutex_);
        web_windows_[settings.label] = std::move(handler);
    }
    co_return WebGameWindowOutcome::opened;
}

std::vector<WebGameWindowSettings> FakeApp::built_web_windows() const {
    std::lock_guard lock(mutex_);
    return built_web_windows_;
}

std::vector<std::string> FakeApp::open_web_windows() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [label, handler] : web_windows_) out.push_back(label);
    return out;
}

int FakeApp::web_window_raises(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto found = web_window_raises_.find(label);
    return found == web_window_raises_.end() ? 0 : found->second;
}

bool FakeApp::send_web_window_event(const std::string& label, WebGameWindowEvent event) {
    WebGameWindowHandler handler;
    {
        std::lock_guard lock(mutex_);
        auto found = web_windows_.find(label);
        if (found == web_windows_.end()) return false;
        handler = found->second;
        if (event == WebGameWindowEvent::destroyed || event == WebGameWindowEvent::app_exiting) web_windows_.erase(found);
    }
    if (handler) handler(event);
    return true;
}

std::vector<FakeApp::Event> FakeApp::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<FakeApp::Event> FakeApp::events_named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_)
        if (e.name == name) out.push_back(e);
    return out;
}

bool FakeApp::wait_for_events(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        std::size_t n = 0;
        for (const auto& e : events_)
            if (e.name == name) ++n;
        return n >= count;
    });
}

int FakeApp::focus_count() const {
    std::lock_guard lock(mutex_);
    return focus_count_;
}

std::vector<std::string> FakeApp::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

namespace {

// The test states' answerer: the mock while the state has a fixtures folder, else HTTP
// through the state's API client, decided at each call so tests may set either later.
class StateDrivenTransport final : public ServiceTransport {
public:
    Task<Result<ServiceReply>> send(AppState& state, ServiceCall call) override {
        std::shared_ptr<ServiceTransport> chosen =
            state.fixtures_dir ? make_fixture_transport(*state.fixtures_dir) : make_http_transport(state.http);
        Task<Result<ServiceReply>> sending = chosen->send(state, std::move(call));
        co_return co_await std::move(sending);
    }
};

}  // namespace

std::unique_ptr<AppState> FakeApp::make_state(const std::filesystem::path& root) {
    auto state = std::make_unique<AppState>();
    state->config_dir = root / "config";
    state->cache_dir = root / "cache";
    state->data_dir = root / "data";
    state->default_install_root = root / "games";
    std::filesystem::create_directories(state->config_dir);
    std::filesystem::create_directories(state->cache_dir);
    std::filesystem::create_directories(state->data_dir);
    state->service = std::make_shared<StateDrivenTransport>();
    state->hooks.sign_out = [](App& app) { sign_out(app); };
    state->hooks.flush_pending_playtime = [](App& app) { return flush_pending_playtime(app); };
    return state;
}

TempDir::TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("zv-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace zv::testing
