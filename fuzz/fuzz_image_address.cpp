// Image addresses of the `zimg` scheme: any request address, answered from the fixtures or
// refused (no HTTP client: web images answer 502 without a request), and content sniffing
// of any bytes.
#include "cache/image_scheme.h"
#include "ground/hex.h"
#include "host/app.h"
#include "state/app_state.h"
#include "minimal_app.h"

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
class ImageApp final : public zv_fuzz::MinimalApp {
public:
    ImageApp() {
        state().cache_dir = "/nonexistent/zv-fuzz-cache";
        state().fixtures_dir = ZV_SOURCE_DIR "/dev-fixtures";
        state().api_override = "http://127.0.0.1/api/v1";
    }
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
