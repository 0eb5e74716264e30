#include "cache/image_scheme.h"

#include "cache/json_cache.h"
#include "ground/unicode_text.h"
#include "net/http_client.h"
#include "state/app_state.h"
#include "state/files.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>
#include <utility>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

namespace zv {
namespace {

// Numbers the temporary files of image writes for the life of the process.
std::atomic<std::uint64_t> g_image_temp_counter{0};

constexpr std::string_view kFixturePrefix = "fixture://";

SchemeResponse bad_image_url() { return build_image_response(400, "text/plain", "bad image url"); }
SchemeResponse plain_status(std::uint16_t status) { return build_image_response(status, "text/plain", ""); }

// The URI's path without query or fragment: "zimg://localhost//6869" gives "//6869".
std::string_view uri_path(std::string_view uri) {
    std::size_t start = 0;
    const std::size_t colon = uri.find(':');
    if (colon != std::string_view::npos && uri.find_first_of("/?#") > colon) start = colon + 1;
    if (uri.substr(start).starts_with("//")) {
        start = uri.find_first_of("/?#", start + 2);
        if (start == std::string_view::npos) return {};
    }
    std::string_view rest = uri.substr(start);
    return rest.substr(0, rest.find_first_of("?#"));
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> decode_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hex_value(hex[i]);
        const int low = hex_value(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return out;
}

// The "Content-Length" a response states, when it states one that reads as a number.
std::optional<std::uint64_t> stated_length(const HttpResponse& response) {
    auto value = response.header("content-length");
    if (!value) return std::nullopt;
    std::uint64_t length = 0;
    const char* end = value->data() + value->size();
    auto [ptr, ec] = std::from_chars(value->data(), end, length);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return length;
}

// Blocking-pool jobs are built outside the coroutines: g++ 12 destroys some temporaries of
// a co_await expression twice, so coroutines here await only named tasks.
Task<Result<std::optional<std::string>>> read_on_blocking_pool(Runtime& runtime, std::filesystem::path path) {
    return runtime.spawn_blocking_job([path = std::move(path)] { return read_file_bytes(path, kMaxImageBytes); });
}

Task<Result<void>> store_on_blocking_pool(Runtime& runtime, std::filesystem::path path,
                                                           std::shared_ptr<const std::string> bytes) {
    // A failed store is dropped: the fetched bytes are still the answer.
    return runtime.spawn_blocking_job(
        [path = std::move(path), bytes = std::move(bytes)] { (void)write_image_atomic(path, *bytes); });
}

Task<SchemeResponse> serve_fixture_image(App& app, std::string_view rest) {
    const auto& fixtures_dir = app.state().fixtures_dir;
    if (!fixtures_dir) co_return plain_status(404);
    // The rest is a path below the fixtures directory and may not climb out of it.
    if (rest.find("..") != std::string_view::npos || rest.starts_with("/")) co_return plain_status(400);
    auto path = *fixtures_dir / std::filesystem::path(rest);
    auto reading = read_on_blocking_pool(app.runtime(), path);
    auto bytes = co_await std::move(reading);
    if (!bytes || !*bytes) co_return plain_status(404);
    std::string type = sniff_image_type(**bytes, rest);
    co_return build_image_response(200, std::move(type), std::move(**bytes));
}

Task<SchemeResponse> serve_web_image(App& app, std::string url) {
    AppState& state = app.state();
    const auto cache_path = image_cache_path(state, url);
    auto reading = read_on_blocking_pool(app.runtime(), cache_path);
    auto cached = co_await std::move(reading);
    if (cached && *cached) {
        std::string type = sniff_image_type(**cached, url);
        co_return build_image_response(200, std::move(type), std::move(**cached));
    }

    auto http = state.http;
    if (!http) co_return plain_status(502);
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.timeout = kImageFetchTimeout;
    request.max_body_bytes = kMaxImageBytes;
    request.follow_redirects = true;  // the client follows only to http and https
    auto fetching = http->fetch(std::move(request));
    HttpResponse response = co_await std::move(fetching);
    if (response.failure != HttpFailure::none) co_return plain_status(502);
    if (response.status < 200 || response.status > 299) co_return plain_status(502);
    if (auto length = stated_length(response); length && *length > kMaxImageBytes) co_return plain_status(502);
    if (response.body.size() > kMaxImageBytes) co_return plain_status(502);

    auto body = std::make_shared<std::string>(std::move(response.body));
    auto storing = store_on_blocking_pool(app.runtime(), cache_path, body);
    co_await std::move(storing);  // the store has ended, so the bytes can move into the answer
    std::string type = sniff_image_type(*body, url);
    co_return build_image_response(200, std::move(type), std::move(*body));
}

Task<SchemeResponse> image_response_for(App& app, std::string_view uri) {
    std::string_view hex = uri_path(uri);
    while (hex.starts_with('/')) hex.remove_prefix(1);
    auto decoded = decode_hex(hex);
    if (!decoded || !is_valid_utf8(*decoded)) co_return bad_image_url();
    std::string url = std::move(*decoded);

    if (url.size() >= kFixturePrefix.size() && url.starts_with(kFixturePrefix)) {
        co_return co_await serve_fixture_image(app, std::string_view(url).substr(kFixturePrefix.size()));
    }
    if (url.starts_with("https://") || url.starts_with("http://")) {
        auto serving = serve_web_image(app, std::move(url));
        co_return co_await std::move(serving);
    }
    co_return plain_status(400);
}

}  // namespace

SchemeResponse build_image_response(std::uint16_t status, std::string content_type, std::string body) {
    SchemeResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", std::move(content_type));
    response.headers.emplace_back("Cache-Control", status == 200 ? "public, max-age=31536000, immutable" : "no-store");
    response.body = std::move(body);
    return response;
}

std::string sniff_image_type(std::string_view bytes, std::string_view name) {
    auto at = [&](std::size_t offset, std::string_view magic) { return bytes.substr(offset, magic.size()) == magic; };
    if (bytes.size() >= 4 && at(0, "\x89PNG")) return "image/png";
    if (bytes.size() >= 3 && at(0, "\xFF\xD8\xFF")) return "image/jpeg";
    if (bytes.size() >= 4 && at(0, "GIF8")) return "image/gif";
    if (bytes.size() >= 13 && at(0, "RIFF") && at(8, "WEBP")) return "image/webp";
    if (bytes.size() >= 13 && at(4, "ftyp") && (at(8, "avif") || at(8, "avis"))) return "image/avif";
    if (bytes.size() >= 4 && at(0, std::string_view("\0\0\1\0", 4))) return "image/x-icon";
    if (name.ends_with(".svg")) return "image/svg+xml";

    std::string_view text = bytes.substr(0, 256);
    if (!is_valid_utf8(text)) text = {};
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    text = trim_unicode_whitespace(text);  // white space at the end cannot change the tests below
    if (text.size() < 4) return "application/octet-stream";
    if (text.starts_with("<svg") || text.starts_with("<?xml")) return "image/svg+xml";
    return "application/octet-stream";
}

std::filesystem::path image_cache_path(const AppState& state, std::string_view url) {
    return state.cache_dir / "img" / sha256_hex(url).substr(0, 32);
}

std::error_code write_image_atomic(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return error;

    const std::uint64_t number = g_image_temp_counter.fetch_add(1);
    std::filesystem::path temp = path;
    temp += "." + std::to_string(::getpid()) + "-" + std::to_string(number) + ".tmp";

    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return {errno, std::generic_category()};
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            error.assign(errno, std::generic_category());
            ::close(fd);
            return error;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(fd) != 0) return {errno, std::generic_category()};

    std::filesystem::rename(temp, path, error);
    return error;
}

Task<void> fetch_cached_image(App& app, SchemeRequest request, std::shared_ptr<SchemeResponder> responder) {
    std::optional<SchemeResponse> response;
    try {
        response = co_await image_response_for(app, request.uri);
    } catch (...) {
        response = plain_status(500);
    }
    responder->respond(std::move(*response));
}

void handle_image_scheme(App& app, SchemeRequest request, std::shared_ptr<SchemeResponder> responder) {
    if (request.webview_label != "main") {
        responder->respond(SchemeResponse{403, {}, {}});
        return;
    }
    // Each request is its own task, so many images load at once.
    app.runtime().spawn_task("image request", [&app, request = std::move(request), responder = std::move(responder)]() mutable {
        return fetch_cached_image(app, std::move(request), std::move(responder));
    });
}

}  // namespace zv
