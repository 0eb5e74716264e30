// The service request core: every request to the service's REST API goes through
// api_request, which attaches the token, applies the time limit, maps every failure to an
// AppError and applies the 401 sign-out rule. In fixtures mode the mock answers.
#pragma once

#include "lib/json.h"
#include "shell/runtime.h"
#include "state/app_error.h"

#include <optional>
#include <string>

namespace zv {

class App;

Task<Result<json>> api_request(App& app, std::string method, std::string path, std::optional<json> body = {});
Task<Result<json>> api_get(App& app, std::string path);
Task<Result<json>> api_post(App& app, std::string path, json body);

// Maps a non-2xx reply (status and parsed body, null when none) to its AppError.
AppError map_error_reply(std::uint16_t status, const json& body);

}  // namespace zv
