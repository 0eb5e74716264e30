// Image addresses of the `zimg` scheme: any request address, answered from the fixtures or
// refused (no HTTP client: web images answer 502 without a request), and content sniffing
// of any bytes.
#include "cache/image_scheme.h"
#include "ground/hex.h"
#include "host/app.h"
#include "state/app_state.h"

#include <asio.hpp>

#include <atomic>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

namespace {

// Just enough of an application for the image scheme: its state and its runtime.
class ImageApp final : public zv::App {
public:
    ImageApp() {
        state_ = std::make_unique<zv::AppState>();
        state_->cache_dir = "/nonexistent/zv-fuzz-cache";
        state_->fixtures_dir = ZV_SOURCE_DIR "/dev-fixtures";
        state_->api_override = "http://127.0.0.1/api/v1";
    }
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

class Answer final : public zv::SchemeResponder {
public:
    void respond(zv::SchemeResponse response) override {
        if (answers_.fetch_add(1) > 0) std::abort();  // exactly one answer
        if (response.headers.size() != 2) std::abort();
    }
    int answers() const { return answers_.load(); }

private:
    std::atomic<int> answers_{0};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ImageApp app;
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)zv::sniff_image_type(text, text);
    // Half the inputs are image URLs written out in hex, as the page writes them.
    std::string path = text;
    if (size > 0 && (data[0] & 1)) path = zv::hex_encode(std::string_view(text).substr(1));
    auto answer = std::make_shared<Answer>();
    std::promise<void> ended;
    asio::co_spawn(app.runtime().executor(),
                   zv::fetch_cached_image(app, zv::SchemeRequest{"main", "zimg://localhost/" + path, "GET"}, answer),
                   [&ended](std::exception_ptr) { ended.set_value(); });
    ended.get_future().wait();
    if (answer->answers() != 1) std::abort();
    return 0;
}
