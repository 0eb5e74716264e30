// Just enough of an application handle for core code that needs one: a state, a runtime,
// and nothing of the shell (events are dropped, windows and openers refuse).
#pragma once

#include "host/app.h"
#include "state/app_state.h"

#include <cstdlib>
#include <memory>

namespace zv_fuzz {

class MinimalApp : public zv::App {
public:
    MinimalApp() : state_(std::make_unique<zv::AppState>()) {}
    zv::AppState& state() override { return *state_; }
    void manage_state(std::unique_ptr<zv::AppState> state) override { state_ = std::move(state); }
    zv::Runtime& runtime() override { return runtime_; }
    const zv::AppContext& context() const override { std::abort(); }
    void emit_json_text(std::string_view, std::string) override {}
    void focus_main_window() override {}
    std::optional<std::string> open_uri(const std::string&) override { return "no"; }
    std::optional<std::string> open_path(const std::filesystem::path&) override { return "no"; }
    zv::Task<std::optional<std::string>> pick_folder(std::string) override { co_return std::nullopt; }
    void listen(std::string, std::function<void(const std::string&)>) override {}
    std::vector<std::string> args() const override { return {}; }
    void release_instance() override {}
    zv::Task<zv::Result<zv::WebGameWindowOutcome>> open_web_game_window(
        zv::WebGameWindowSettings, std::function<zv::WebGameWindowHandler()>) override {
        co_return zv::AppError{"window", "no windows here", 0};
    }

private:
    zv::Runtime runtime_;
    std::unique_ptr<zv::AppState> state_;
};

}  // namespace zv_fuzz
