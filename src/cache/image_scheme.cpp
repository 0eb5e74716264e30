#include "cache/image_scheme.h"

#include "cache/json_cache.h"
#include "disk/atomic_write.h"
#include "disk/own_files.h"
#include "ground/unicode_text.h"
#include "net/address_policy.h"
#include "net/http_client.h"
#include "state/app_state.h"
#include "state/files.h"
#include "url/url.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

namespace zv {
namespace {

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

// A cached image: only a file of the user's own that nobody else can change, read beneath
// the cache folder judged once and kept open; anything else is a miss and is fetched again.
Task<Result<std::optional<std::string>>> read_cached_on_blocking_pool(Runtime& runtime, const AppState& state, std::string url) {
    return runtime.spawn_blocking_job([&state, url = std::move(url)]() -> std::optional<std::string> {
        OwnFolder folder = open_cache_subfolder(state, "img", false);
        if (!folder) return std::nullopt;
        const std::string name = image_cache_name(url);
        return read_own_file_at(folder.fd.get(), name, folder.path / name, kMaxImageBytes, "[images]").bytes;
    });
}

Task<Result<void>> store_on_blocking_pool(Runtime& runtime, const AppState& state, std::string url,
                                          std::shared_ptr<const std::string> bytes) {
    // A failed store is dropped: the fetched bytes are still the answer.
    return runtime.spawn_blocking_job([&state, url = std::move(url), bytes = std::move(bytes)] {
        OwnFolder folder = open_cache_subfolder(state, "img", true);
        // Through the one writer: a temporary file of its own, locked until it is renamed;
        // the user's alone (0600). A cache is fetched again when lost: nothing is synced.
        if (folder) (void)write_atomic_at(folder.fd.get(), image_cache_name(url), *bytes, true, false);
    });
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

// Where an image fetch may go. Service HTML chooses image addresses, so unless the API base
// is itself on this machine or the local network (a development set-up), the fetch keeps to
// public destinations: no loopback, private, link-local or multicast address, judged on
// every hop and on the address each connection is opened to.
struct ImageDestinationRule {
    bool public_only = false;
    std::string proxy;  // "" for a direct connection
};

// The proxy the environment names for an http or https address, read as the transfer
// library reads it (only the lower-case name for http).
std::string environment_proxy(std::string_view scheme) {
    const char* const http_names[] = {"http_proxy", "all_proxy", "ALL_PROXY"};
    const char* const https_names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    const std::span<const char* const> names = scheme == "https" ? std::span<const char* const>(https_names)
                                                                 : std::span<const char* const>(http_names);
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

ImageDestinationRule image_destination_rule(const AppState& state, const url::Url& address) {
    ImageDestinationRule rule;
    auto base = url::parse(resolve_api_base(state));
    rule.public_only = !(base && base->host && is_local_host(*base->host));
    rule.proxy = environment_proxy(address.scheme);
    return rule;
}

// One hop of an image fetch: refused (nothing sent) when the rule keeps it from the address.
HttpRequest image_hop_request(const url::Url& address, const ImageDestinationRule& rule) {
    HttpRequest request;
    request.method = "GET";
    request.url = address.href();
    request.timeout = kImageFetchTimeout;
    request.max_body_bytes = kMaxImageBytes;
    // Redirects are followed here, one hop at a time, so each hop's address is judged first.
    request.follow_redirects = false;
    request.proxy = rule.proxy;
    // Through a proxy only the address's own host can be judged (the proxy resolves it);
    // a direct connection is judged on the address it is opened to, so a second lookup
    // of the name cannot lead it elsewhere.
    if (rule.public_only && rule.proxy.empty())
        request.allow_address = [](const sockaddr& peer) { return !is_local_address(peer); };
    return request;
}

bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

constexpr int kMaxImageRedirects = 10;

Task<SchemeResponse> serve_web_image(App& app, std::string url) {
    AppState& state = app.state();
    auto reading = read_cached_on_blocking_pool(app.runtime(), state, url);
    auto cached = co_await std::move(reading);
    if (cached && *cached) {
        std::string type = sniff_image_type(**cached, url);
        co_return build_image_response(200, std::move(type), std::move(**cached));
    }

    auto http = state.http;
    if (!http) co_return plain_status(502);
    std::optional<url::Url> address = url::parse(url);
    HttpResponse response;
    for (int hop = 0;; ++hop) {
        if (!address || (address->scheme != "http" && address->scheme != "https") || !address->host)
            co_return plain_status(502);
        const ImageDestinationRule rule = image_destination_rule(state, *address);
        if (rule.public_only && is_local_host(*address->host)) co_return plain_status(502);
        auto fetching = http->fetch(image_hop_request(*address, rule));
        response = co_await std::move(fetching);
        if (response.failure != HttpFailure::none) co_return plain_status(502);
        if (!is_redirect(response.status)) break;
        auto location = response.header("location");
        if (!location || hop == kMaxImageRedirects) co_return plain_status(502);
        const url::Url previous = *address;
        address = url::parse(*location, &previous);
    }
    if (response.status < 200 || response.status > 299) co_return plain_status(502);
    if (auto length = stated_length(response); length && *length > kMaxImageBytes) co_return plain_status(502);
    if (response.body.size() > kMaxImageBytes) co_return plain_status(502);

    auto body = std::make_shared<std::string>(std::move(response.body));
    auto storing = store_on_blocking_pool(app.runtime(), state, url, body);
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

std::string image_cache_name(std::string_view url) { return sha256_hex(url).substr(0, 32); }

std::filesystem::path image_cache_path(const AppState& state, std::string_view url) {
    return state.cache_dir / "img" / image_cache_name(url);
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
