// The `zimg` URI scheme: the page asks for "zimg://localhost/" followed by the hex of an
// image URL and gets the image from the image cache (cache_dir/img), the network, or in
// fixtures mode a "fixture://" file. Owns the cache's file names, its atomic writes with
// their process-wide temporary-name counter, and content-type sniffing.
#pragma once

#include "host/app.h"
#include "host/runtime.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace zv {

struct AppState;

// Largest image body accepted from the network (25 MiB).
inline constexpr std::uint64_t kMaxImageBytes = 26'214'400;
inline constexpr std::chrono::seconds kImageFetchTimeout{30};

// A web image is fetched only from public destinations (no loopback, private, link-local
// or multicast address, judged on every redirect hop and on the address each connection is
// opened to; through the environment's proxy only each hop's own host), unless the API
// base's own host is itself such an address (development set-ups, tests).

// The registered handler: answers 403 at once for any web view but "main", otherwise
// starts fetch_cached_image as a task and returns. Exactly one answer per request.
void handle_image_scheme(App& app, SchemeRequest request, std::shared_ptr<SchemeResponder> responder);

// The body of one request from "main"; ends by answering through `responder`.
Task<void> fetch_cached_image(App& app, SchemeRequest request, std::shared_ptr<SchemeResponder> responder);

// Status, "Content-Type", "Cache-Control" (a year for 200, "no-store" otherwise), body.
SchemeResponse build_image_response(std::uint16_t status, std::string content_type, std::string body);

// The content type from the image's first bytes, or from `name` ending ".svg".
std::string sniff_image_type(std::string_view bytes, std::string_view name);

// cache_dir / "img" / first 32 hex digits of sha256_hex(url).
std::filesystem::path image_cache_path(const AppState& state, std::string_view url);
// The file name alone: first 32 hex digits of sha256_hex(url).
std::string image_cache_name(std::string_view url);

}  // namespace zv
