#include "api/api_request.h"

#include "host/app.h"
#include "state/app_state.h"

namespace zv {

namespace {

// Steps shared by every reply: success range, error mapping, 401 sign-out.
Result<json> finish_reply(App& app, const std::string& path, bool sent_token, ServiceReply reply) {
    if (reply.status >= 200 && reply.status <= 299) return std::move(reply.body);
    AppError error = map_error_reply(reply.status, reply.body);
    if (reply.status == 401 && sent_token && !path.starts_with("/auth/") && app.state().hooks.sign_out) {
        app.state().hooks.sign_out(app);
    }
    return error;
}

}  // namespace

AppError map_error_reply(std::uint16_t status, const json& body) {
    AppError error;
    error.status = status;
    error.code = "http_error";
    if (body.is_object()) {
        auto code = body.find("error");
        if (code != body.end() && code->is_string()) error.code = code->get<std::string>();
        auto message = body.find("message");
        if (message != body.end() && message->is_string() && !message->get_ref<const std::string&>().empty()) {
            error.message = message->get<std::string>();
            return error;
        }
    }
    if (error.code == "banned") error.message = "This account has been suspended";
    else if (error.code == "invalid_credentials") error.message = "Wrong username or password";
    else if (status == 401) error.message = "Please sign in";
    else if (status == 404) error.message = "Not found";
    else if (status == 429) error.message = "Too many attempts. Wait a minute and try again.";
    else if (status >= 500 && status <= 599) error.message = "Zorvane Games is having trouble. Try again soon.";
    else error.message = "Request failed (" + std::to_string(status) + ")";
    return error;
}

Task<Result<json>> api_request_with_limit(App& app, std::string method, std::string path,
                                          std::optional<json> body, std::chrono::milliseconds limit) {
    AppState& state = app.state();
    // Whether a token goes out, and so whether a 401 signs out, is decided here once.
    std::optional<std::string> token = state.auth.read([](const std::optional<Auth>& held) {
        return held ? std::optional<std::string>(held->token) : std::nullopt;
    });

    std::shared_ptr<ServiceTransport> service = state.service;
    if (!service) co_return AppError{"offline", kUnreachableText, 0};
    const bool sent_token = token.has_value();
    ServiceCall call{std::move(method), path, std::move(body), std::move(token), limit};
    Task<Result<ServiceReply>> sending = service->send(state, std::move(call));
    Result<ServiceReply> reply = co_await std::move(sending);
    if (!reply) co_return reply.error();
    co_return finish_reply(app, path, sent_token, std::move(*reply));
}

Task<Result<json>> api_request(App& app, std::string method, std::string path, std::optional<json> body) {
    return api_request_with_limit(app, std::move(method), std::move(path), std::move(body), kApiTimeLimit);
}

Task<Result<json>> api_get(App& app, std::string path) {
    return api_request_with_limit(app, "GET", std::move(path), std::nullopt, kApiTimeLimit);
}

Task<Result<json>> api_post(App& app, std::string path, json body) {
    return api_request_with_limit(app, "POST", std::move(path), std::move(body), kApiTimeLimit);
}

}  // namespace zv
