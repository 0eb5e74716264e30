// The development mock's request handling over the repository's fixtures: the first byte
// picks the method and the sign-in, the first line is the path (query included), the rest
// the body.
#include "fixtures/fixture_service.h"
#include "state/app_state.h"

#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// The reply is dropped: what matters here is that no input crashes, trips a sanitiser or hangs.
zv::Task<void> serve(zv::AppState& state, std::string method, std::string path, std::optional<zv::json> body,
                     bool has_token) {
    // The request keeps a reference to the folder: it must outlive the coroutine.
    static const std::filesystem::path fixtures = ZV_SOURCE_DIR "/dev-fixtures";
    auto task = zv::serve_fixture_request(state, fixtures, std::move(method), std::move(path), std::move(body),
                                          has_token);
    (void)co_await std::move(task);
}

}  // namespace

// No simulated latency: the mock's answers, not its waiting, are under test.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("ZORVANE_FIXTURES_LATENCY_MS", "0", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const char* const kMethods[] = {"GET", "POST", "PUT", "DELETE"};
    const std::string method = kMethods[data[0] & 3];
    const bool has_token = (data[0] & 4) != 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t split = rest.find('\n');
    std::string path = rest.substr(0, split);
    std::optional<zv::json> body;
    if (split != std::string::npos) body = zv::parse_json(rest.substr(split + 1));

    static zv::AppState state;
    asio::io_context context;
    asio::co_spawn(context, serve(state, method, std::move(path), std::move(body), has_token), asio::detached);
    context.run();
    return 0;
}
