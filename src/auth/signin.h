// Password and device-code sign-in: auth_login, auth_device_start with its background
// token poll (device_flow_generation decides which poll is current), store_session and
// the device name sent with both requests.
#pragma once

#include "ground/app_error.h"
#include "ground/json.h"
#include "host/runtime.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace zv {

class App;

// How the device-code poll waits and tells the time. Production uses the steady clock and
// sleep_for; tests hand in a clock they move themselves.
struct DeviceFlowClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<Task<void>(std::chrono::seconds)> sleep;

    static DeviceFlowClock system();
};

// Defaults the poll uses when the service gives no usable value.
inline constexpr std::uint64_t kDefaultPollInterval = 3;
inline constexpr std::uint64_t kMaxPollInterval = 30;
inline constexpr std::uint64_t kDefaultCodeLifetime = 600;
inline constexpr std::uint64_t kMinCodeLifetime = 30;
inline constexpr std::uint64_t kMaxCodeLifetime = 3600;

// COMPUTERNAME, else HOSTNAME, else /etc/hostname, followed by " (launcher)";
// "Linux PC (launcher)" when none gives a usable name. `hostname_file` is for tests.
std::string make_device_name(const char* hostname_file = "/etc/hostname");

// Command `auth_login`: the user object, or the request's AppError, or "missing".
Task<Result<json>> auth_login(App& app, std::string login, std::string password);

// Stores the token and user of a sign-in answer, emits "auth://changed" and starts the
// post-sign-in task. Fails with "bad_response" when the answer carries no token.
Result<json> store_session(App& app, const json& answer);

// Command `auth_device_start`: asks the service for a device code, opens the browser
// (outside fixtures mode), starts the poll and answers DeviceCodeInfo.
Task<Result<json>> auth_device_start(App& app, DeviceFlowClock clock = DeviceFlowClock::system());
// The task command `auth_device_start` (real clock).
Task<Result<json>> auth_device_start_command(App& app);

// The background poll of one device-code flow; reports through "auth://device".
Task<void> poll_device_token(App& app, std::uint64_t generation, std::string device_code,
                             std::uint64_t interval_seconds, std::uint64_t lifetime_seconds,
                             DeviceFlowClock clock);

// Runs once after every successful sign-in, as its own background task: sends the playtime
// recorded while signed out (the state's `flush_pending_playtime` hook).
Task<void> run_sign_in_flush_task(App& app);

}  // namespace zv
