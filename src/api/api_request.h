// The service request core: every request to the service's REST API goes through
// api_request, which attaches the token, applies the time limit, maps every failure to an
// AppError and applies the 401 sign-out rule. The answerer is the state's service
// transport: the HTTP service, or the development mock in fixtures mode.
#pragma once

#include "ground/app_error.h"
#include "ground/json.h"
#include "host/runtime.h"
#include "net/service_transport.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zv {

class App;

// Time limit of one service request.
inline constexpr std::chrono::milliseconds kApiTimeLimit{20000};

// `path` follows the API base and carries its own query.
Task<Result<json>> api_request(App& app, std::string method, std::string path, std::optional<json> body = {});
Task<Result<json>> api_get(App& app, std::string path);
Task<Result<json>> api_post(App& app, std::string path, json body);

// api_request with another time limit (tests use a short one).
Task<Result<json>> api_request_with_limit(App& app, std::string method, std::string path,
                                          std::optional<json> body, std::chrono::milliseconds limit);

// Maps a non-2xx reply (status and parsed body, null when none) to its AppError.
AppError map_error_reply(std::uint16_t status, const json& body);

}  // namespace zv
