// HTTP on libcurl: one multi handle and one worker thread per client, so any number of
// requests run at once without a thread each. Only http and https.
#pragma once

#include "shell/runtime.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv {

struct HttpClientConfig {
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{10000};
    // Longest wait for the head and for each later piece of the body; 0 means none.
    std::chrono::milliseconds read_timeout{0};
    std::chrono::seconds idle_connection_timeout{90};
    bool transparent_gzip = true;
};

enum class HttpFailure {
    none,
    timeout,       // a time limit ran out (connect, per request, or per read)
    connect,       // no connection, handshake failure, bad URL, no host
    interrupted,   // the body was cut off after the head arrived
    too_large,     // the body exceeded max_body_bytes
    aborted,       // the body callback asked to stop
    bad_request,   // the request itself was refused before sending (bad header value, scheme)
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::chrono::milliseconds timeout{0};  // whole request; 0 means none
    std::uint64_t max_body_bytes = 0;      // 0 means no cap
    bool follow_redirects = true;          // only to http/https
    // When set, body bytes are handed here instead of being collected; return false to stop.
    std::function<bool(std::string_view chunk)> on_body;
};

struct HttpResponse {
    HttpFailure failure = HttpFailure::none;
    bool head_received = false;  // the final status line and headers had arrived
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // of the final response, names lower-cased
    std::string body;
    std::string error_text;  // the transfer library's description of a failure

    std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
public:
    static std::shared_ptr<HttpClient> create(HttpClientConfig config);
    virtual ~HttpClient() = default;

    // Completion runs on a thread of the client; keep it short.
    virtual void start(HttpRequest request, std::function<void(HttpResponse)> done) = 0;

    // Awaits the response; resumes on the caller's executor.
    Task<HttpResponse> fetch(HttpRequest request);
};

}  // namespace zv
