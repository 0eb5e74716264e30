#include "api/api_request.h"

#include "api/http_client.h"
#include "auth/session.h"
#include "fixtures/fixture_service.h"
#include "lib/setup.h"
#include "shell/app.h"
#include "state/app_state.h"
#include "url/url.h"

namespace zv {

namespace {

AppError offline(const char* message) { return AppError{"offline", message, 0}; }

// An empty body and one that is not JSON both read as null.
json parse_reply_body(std::string_view body) {
    if (body.empty()) return nullptr;
    if (auto value = parse_json(body)) return std::move(*value);
    return nullptr;
}

// Steps shared by network and mock replies: success range, error mapping, 401 sign-out.
Result<json> finish_reply(App& app, const std::string& path, bool sent_token, std::uint16_t status, json body) {
    if (status >= 200 && status <= 299) return body;
    AppError error = map_error_reply(status, body);
    if (status == 401 && sent_token && !path.starts_with("/auth/")) sign_out(app);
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

    if (state.fixtures_dir) {
        Result<FixtureReply> reply = co_await serve_fixture_request(state, *state.fixtures_dir, method, path,
                                                                    std::move(body), token.has_value());
        if (!reply) co_return reply.error();
        co_return finish_reply(app, path, token.has_value(), reply->status, std::move(reply->body));
    }

    // Base and path must form a usable web address before anything is sent.
    const std::string address = resolve_api_base(state) + path;
    std::optional<url::Url> parsed = url::parse(address);
    if (!parsed || !parsed->host || parsed->host->empty() || (parsed->scheme != "http" && parsed->scheme != "https")) {
        co_return offline(kUnreachableText);
    }
    std::shared_ptr<HttpClient> client = state.http;
    if (!client) co_return offline(kUnreachableText);

    HttpRequest request;
    request.method = std::move(method);
    request.url = parsed->href();
    request.timeout = limit;
    request.max_body_bytes = kMaxApiReplyBytes;
    request.headers.emplace_back("Accept", "application/json");
    // The transfer library keeps no diagnostics here (no verbose output, errors carry no
    // header lines); a token with control bytes is refused by the client unsent.
    if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
    if (body) {
        request.body = dump_json(*body);
        request.headers.emplace_back("Content-Type", "application/json");
    }

    HttpResponse response = co_await client->fetch(std::move(request));
    if (response.failure != HttpFailure::none) {
        if (!response.head_received) {
            co_return offline(response.failure == HttpFailure::timeout ? kTooSlowText : kUnreachableText);
        }
        co_return offline(kInterruptedText);
    }
    co_return finish_reply(app, path, token.has_value(), response.status, parse_reply_body(response.body));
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
