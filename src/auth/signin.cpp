#include "auth/signin.h"

#include "api/api_request.h"
#include "auth/session.h"
#include "ground/unicode_text.h"
#include "host/app.h"
#include "state/app_state.h"
#include "state/files.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

namespace zv {
namespace {

constexpr const char* kDeviceEvent = "auth://device";
constexpr const char* kLoginPath = "/auth/login";
constexpr const char* kDeviceStartPath = "/auth/device";
constexpr const char* kDeviceTokenPath = "/auth/device/token";

// Coroutines here build each task in its own statement and then await it by name: g++ 12
// destroys some temporaries of a co_await expression twice.

AppError missing_credentials() { return {"missing", "Enter your username and password", 0}; }
AppError no_token() { return {"bad_response", "The server didn't return a token", 0}; }
AppError no_device_code() { return {"bad_response", "The server didn't start sign-in", 0}; }

json device_error(std::string code, std::string message) {
    return json::object({{"error", std::move(code)}, {"message", std::move(message)}});
}

json expired_event() { return device_error("expired_token", "The sign-in code expired. Try again."); }
json denied_event() { return device_error("access_denied", "Sign-in was denied in the browser."); }
json done_event() { return json::object({{"done", true}}); }
json token_poll_body(const std::string& device_code) { return json::object({{"device_code", device_code}}); }

// The member's text, or "" when it is missing or not a text.
std::string text_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

json member_or_null(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? json(nullptr) : *it;
}

std::optional<std::uint64_t> non_negative_integer(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

std::uint64_t poll_interval_from(const json& answer) {
    auto n = non_negative_integer(member_or_null(answer, "interval"));
    if (!n) return kDefaultPollInterval;
    if (*n == 0) return 1;
    return std::min(*n, kMaxPollInterval);
}

std::uint64_t code_lifetime_from(const json& answer) {
    auto n = non_negative_integer(member_or_null(answer, "expires_in"));
    if (!n) return kDefaultCodeLifetime;
    return std::clamp(*n, kMinCodeLifetime, kMaxCodeLifetime);
}

bool is_web_address(std::string_view address) {
    return address.starts_with("https://") || address.starts_with("http://");
}

}  // namespace

DeviceFlowClock DeviceFlowClock::system() {
    return DeviceFlowClock{
        [] { return std::chrono::steady_clock::now(); },
        [](std::chrono::seconds duration) { return sleep_for(duration); },
    };
}

std::string make_device_name(const char* hostname_file) {
    constexpr const char* kSuffix = " (launcher)";
    const std::string fallback = std::string("Linux PC") + kSuffix;
    for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr || !is_valid_utf8(value)) continue;
        if (*value == '\0') return fallback;
        return value + std::string(kSuffix);
    }
    // A host name is short: a few KiB is more than any system allows.
    constexpr std::uint64_t kHostnameFileCap = 64 * 1024;
    const auto content = read_file_bytes(hostname_file, kHostnameFileCap);
    if (!content || !is_valid_utf8(*content)) return fallback;
    const auto name = trim_unicode_whitespace(*content);
    if (name.empty()) return fallback;
    return std::string(name) + kSuffix;
}

Task<Result<json>> auth_login(App& app, std::string login, std::string password) {
    const std::string trimmed(trim_unicode_whitespace(login));
    if (trimmed.empty() || password.empty()) co_return missing_credentials();
    json body = json::object({
        {"device_name", make_device_name()},
        {"login", trimmed},
        {"password", std::move(password)},
    });
    auto request = api_post(app, kLoginPath, std::move(body));
    auto reply = co_await std::move(request);
    if (!reply) co_return reply.error();
    co_return store_session(app, reply.value());
}

Result<json> store_session(App& app, const json& answer) {
    if (!answer.is_object()) return no_token();
    std::string token = text_member(answer, "token");
    if (token.empty()) return no_token();
    json user = member_or_null(answer, "user");

    json notice;
    (void)set_auth(app, Auth{std::move(token), user}, &notice);
    json changed = json::object({{"user", user}});
    // Why the sign-in lasts only until the launcher closes, told once.
    if (!notice.is_null()) changed["notice"] = std::move(notice);
    app.emit("auth://changed", changed);
    app.runtime().spawn_task("playtime flush after sign-in", [&app] { return run_sign_in_flush_task(app); });
    return user;
}

Task<Result<json>> auth_device_start(App& app, DeviceFlowClock clock) {
    json body = json::object({{"client", "launcher"}, {"device_name", make_device_name()}});
    auto request = api_post(app, kDeviceStartPath, std::move(body));
    auto reply = co_await std::move(request);
    if (!reply) co_return reply.error();
    const json& answer = reply.value();
    if (!answer.is_object()) co_return no_device_code();
    std::string device_code = text_member(answer, "device_code");
    if (device_code.empty()) co_return no_device_code();

    std::string browser_address = text_member(answer, "verification_uri_complete");
    if (browser_address.empty()) browser_address = text_member(answer, "verification_uri");
    const std::uint64_t interval = poll_interval_from(answer);
    const std::uint64_t lifetime = code_lifetime_from(answer);

    AppState& state = app.state();
    // Fixtures mode never leaves the machine; otherwise only web addresses reach the browser.
    if (!state.fixtures_dir && is_web_address(browser_address)) (void)app.open_uri(browser_address);

    const std::uint64_t generation = state.device_flow_generation.fetch_add(1) + 1;
    app.runtime().spawn_task("device sign-in poll", [&app, generation, device_code, interval, lifetime, clock = std::move(clock)] {
        return poll_device_token(app, generation, device_code, interval, lifetime, clock);
    });

    co_return json::object({
        {"expires_in", lifetime},
        {"user_code", member_or_null(answer, "user_code")},
        {"verification_uri", member_or_null(answer, "verification_uri")},
        {"verification_uri_complete", browser_address},
    });
}

Task<void> poll_device_token(App& app, std::uint64_t generation, std::string device_code,
                             std::uint64_t interval_seconds, std::uint64_t lifetime_seconds,
                             DeviceFlowClock clock) {
    AppState& state = app.state();
    const auto deadline = clock.now() + std::chrono::seconds(lifetime_seconds);
    for (;;) {
        auto waiting = clock.sleep(std::chrono::seconds(interval_seconds));
        co_await std::move(waiting);
        if (state.device_flow_generation.load() != generation) co_return;  // cancelled or superseded
        if (clock.now() > deadline) {
            app.emit(kDeviceEvent, expired_event());
            co_return;
        }

        auto request = api_post(app, kDeviceTokenPath, token_poll_body(device_code));
        auto reply = co_await std::move(request);
        if (reply) {
            // A flow cancelled while its request was out must not sign anyone in.
            if (state.device_flow_generation.load() != generation) co_return;
            auto stored = store_session(app, reply.value());
            if (stored) {
                app.emit(kDeviceEvent, done_event());
            } else {
                app.emit(kDeviceEvent, device_error(stored.error().code, stored.error().message));
            }
            co_return;
        }

        const AppError& error = reply.error();
        if (error.code == "authorization_pending" || error.status == 428 || error.code == "offline") continue;
        if (error.code == "slow_down") {
            interval_seconds += 2;
            continue;
        }
        if (error.code == "access_denied") {
            app.emit(kDeviceEvent, denied_event());
        } else if (error.code == "expired_token") {
            app.emit(kDeviceEvent, expired_event());
        } else {
            app.emit(kDeviceEvent, device_error(error.code, error.message));
        }
        co_return;
    }
}

Task<void> run_sign_in_flush_task(App& app) {
    // The flush lives in a higher layer; setup hands it over as a hook.
    auto flush = app.state().hooks.flush_pending_playtime;
    if (!flush) co_return;
    auto flushing = flush(app);
    co_await std::move(flushing);
}

Task<Result<json>> auth_device_start_command(App& app) { return auth_device_start(app, DeviceFlowClock::system()); }

}  // namespace zv
