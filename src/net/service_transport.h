// How the request core reaches the service: one answerer, chosen once at set-up, that
// takes a call (method, path with its query, optional JSON body, bearer token) and gives
// the reply's status and parsed body, or an AppError when no reply came. The real service
// is reached over HTTP; fixtures mode plugs the development mock in here instead.
#pragma once

#include "ground/app_error.h"
#include "ground/json.h"
#include "host/runtime.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zv {

struct AppState;
class HttpClient;

// Largest reply body read into memory; a longer one counts as an interrupted connection.
inline constexpr std::uint64_t kMaxApiReplyBytes = 32ull * 1024 * 1024;

inline constexpr const char* kTooSlowText = "The server took too long to answer";
inline constexpr const char* kUnreachableText = "Can't reach Zorvane Games right now";
inline constexpr const char* kInterruptedText = "Connection interrupted";

struct ServiceCall {
    std::string method;
    std::string path;  // follows the API base and carries its own query
    std::optional<json> body;
    std::optional<std::string> token;  // sent as a bearer token when present
    std::chrono::milliseconds limit{20000};
};

struct ServiceReply {
    std::uint16_t status = 200;
    json body;  // null where the reply had no body or its body is not JSON
};

class ServiceTransport {
public:
    virtual ~ServiceTransport() = default;
    // A failure to reach the service is the AppError "offline" with status 0.
    virtual Task<Result<ServiceReply>> send(AppState& state, ServiceCall call) = 0;
};

// Sends each call to the API base in force at that moment (resolve_api_base).
std::shared_ptr<ServiceTransport> make_http_transport(std::shared_ptr<HttpClient> client);

}  // namespace zv
