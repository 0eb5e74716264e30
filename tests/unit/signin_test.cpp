// Password and device-code sign-in against a loopback service, with a clock the tests
// move themselves so that no test waits real seconds.
#include "auth/signin.h"

#include "lib/setup.h"
#include "net/http_client.h"
#include "state/app_state.h"
#include "state/files.h"
#include "support/fake_app.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>

namespace zv {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::TempDir;
using testing::TestServer;
using testing::run_task;

// No "auth://device" event when `expected` is null, else exactly that one.
void expect_device_event(FakeApp& app, const json& expected) {
    auto events = app.events_named("auth://device");
    if (expected.is_null()) {
        EXPECT_TRUE(events.empty());
    } else {
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].payload, expected);
    }
}

ScriptedReply json_reply(std::uint16_t status, const json& body) {
    ScriptedReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = body.dump();
    return reply;
}

ScriptedReply dropped() {
    ScriptedReply reply;
    reply.drop_without_reply = true;
    return reply;
}

// A steady clock under the test's control: a wait moves it on by the waited seconds at
// once, and each reading moves it on by a millisecond, as a real clock does between two
// readings. `during_sleep` runs inside a wait (index 0 is the first wait).
class FakeClock {
public:
    DeviceFlowClock hooks() {
        return DeviceFlowClock{
            [this] {
                std::lock_guard lock(mutex_);
                now_ += 1ms;
                return now_;
            },
            [this](std::chrono::seconds duration) { return sleep(duration); },
        };
    }

    std::vector<long> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

    bool wait_for_sleeps(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return sleeps_.size() >= count; });
    }

    std::function<Task<void>(std::size_t index)> during_sleep;

private:
    Task<void> sleep(std::chrono::seconds duration) {
        std::size_t index;
        {
            std::lock_guard lock(mutex_);
            now_ += duration;
            sleeps_.push_back(static_cast<long>(duration.count()));
            index = sleeps_.size() - 1;
        }
        changed_.notify_all();
        if (during_sleep) co_await during_sleep(index);
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::chrono::steady_clock::time_point now_{};
    std::vector<long> sleeps_;
};

// An application on a fresh state whose service is a loopback server.
struct Harness {
    TempDir dir;
    FakeApp app;

    Harness() {
        app.manage_state(FakeApp::make_state(dir.path()));
        app.state().http = HttpClient::create({.user_agent = kUserAgent});
    }
    ~Harness() {
        // Ends every poll still running at its next check.
        app.state().device_flow_generation += 1000;
    }
    void use(const TestServer& server) { app.state().api_override = server.base_url(); }
    AppState& state() { return app.state(); }
    std::optional<std::string> signed_in_token() {
        auto auth = state().auth.copy();
        return auth ? std::optional(auth->token) : std::nullopt;
    }
};

std::vector<RecordedRequest> requests_to(const TestServer& server, std::string_view target) {
    std::vector<RecordedRequest> out;
    for (auto& request : server.requests())
        if (request.target == target) out.push_back(request);
    return out;
}

// Token requests answered from a script in order; the last reply repeats.
TestServer::Handler token_script(std::vector<ScriptedReply> replies, std::function<void()> on_request = {}) {
    auto queue = std::make_shared<std::deque<ScriptedReply>>(replies.begin(), replies.end());
    auto mutex = std::make_shared<std::mutex>();
    return [queue, mutex, on_request](const RecordedRequest&) {
        if (on_request) on_request();
        std::lock_guard lock(*mutex);
        ScriptedReply reply = queue->front();
        if (queue->size() > 1) queue->pop_front();
        return reply;
    };
}

const json kUser = {{"id", 7}, {"username", "alice"}};
const json kSignedIn = {{"token", "tok-1"}, {"user", kUser}};

// ---------------------------------------------------------------------------------------
// The device name.

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(SignInDeviceName, SourcesInOrder) {
    struct Case {
        const char* name;
        const char* computername;
        const char* hostname;
        std::optional<std::string> file;  // content of the host-name file; absent: no file
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"computer name wins", "desk", "host", "box\n", "desk (launcher)"},
        {"empty computer name stops the search", "", "host", "box\n", "Linux PC (launcher)"},
        {"host name is taken untrimmed", nullptr, " host ", "box\n", " host  (launcher)"},
        {"non-UTF-8 variables are passed over", "\xff", "\xfe", "box\n", "box (launcher)"},
        {"file is trimmed", nullptr, nullptr, "\t box \n", "box (launcher)"},
        {"blank file", nullptr, nullptr, " \n", "Linux PC (launcher)"},
        {"non-UTF-8 file", nullptr, nullptr, "b\xffox\n", "Linux PC (launcher)"},
        {"no file", nullptr, nullptr, std::nullopt, "Linux PC (launcher)"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv computername("COMPUTERNAME", c.computername);
        ScopedEnv hostname("HOSTNAME", c.hostname);
        const auto file = dir.path() / "hostname";
        std::filesystem::remove(file);
        if (c.file) std::ofstream(file, std::ios::binary) << *c.file;
        EXPECT_EQ(make_device_name(file.c_str()), c.expected);
    }
}

// ---------------------------------------------------------------------------------------
// Password sign-in.

TEST(SignInLogin, SendsTrimmedLoginAndStoresTheSession) {
    struct Case {
        const char* name;
        json answer;
        json expected_user;
    };
    const std::vector<Case> cases = {
        {"user returned", kSignedIn, kUser},
        {"no user key counts as null", {{"token", "tok-1"}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        TestServer server(TestServer::always(json_reply(200, c.answer)));
        h.use(server);

        auto result = run_task(h.app, auth_login(h.app, "  alice  ", " "));
        ASSERT_TRUE(result.ok()) << result.error().message;
        EXPECT_EQ(result.value(), c.expected_user);

        auto sent = requests_to(server, "/auth/login");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, "POST");
        EXPECT_EQ(sent[0].body, json({{"device_name", make_device_name()}, {"login", "alice"}, {"password", " "}})
                                    .dump());
        EXPECT_EQ(h.signed_in_token(), "tok-1");
        EXPECT_TRUE(std::filesystem::exists(h.state().config_dir / "auth.json"));
        auto changed = h.app.events_named("auth://changed");
        ASSERT_EQ(changed.size(), 1u);
        EXPECT_EQ(changed[0].payload, json({{"user", c.expected_user}}));
    }
}

TEST(SignInLogin, FailuresLeaveTheUserSignedOut) {
    struct Case {
        const char* name;
        std::string login;
        std::string password;
        std::optional<ScriptedReply> reply;  // absent: no request may be made
        AppError expected;
    };
    const AppError missing{"missing", "Enter your username and password", 0};
    const AppError no_token{"bad_response", "The server didn't return a token", 0};
    const std::vector<Case> cases = {
        {"empty login", "", "pw", std::nullopt, missing},
        {"white-space login", " \t\xe3\x80\x80 ", "pw", std::nullopt, missing},
        {"empty password", "alice", "", std::nullopt, missing},
        {"refused by the service", "alice", "pw", json_reply(401, {{"error", "invalid_credentials"}}),
         {"invalid_credentials", "Wrong username or password", 401}},
        {"empty token", "alice", "pw", json_reply(200, {{"token", ""}, {"user", kUser}}), no_token},
        {"token not a text", "alice", "pw", json_reply(200, {{"token", 5}}), no_token},
        {"answer not an object", "alice", "pw", json_reply(200, json::array({kSignedIn})), no_token},
        {"service unreachable", "alice", "pw", dropped(), {"offline", "Can't reach Zorvane Games right now", 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        TestServer server(TestServer::always(c.reply.value_or(json_reply(200, kSignedIn))));
        h.use(server);

        auto result = run_task(h.app, auth_login(h.app, c.login, c.password));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.expected);
        EXPECT_EQ(server.request_count(), c.reply ? 1u : 0u);
        EXPECT_FALSE(h.signed_in_token());
        EXPECT_FALSE(std::filesystem::exists(h.state().config_dir / "auth.json"));
        EXPECT_TRUE(h.app.events().empty());
    }
}

// ---------------------------------------------------------------------------------------
// Starting a device-code flow.

TEST(SignInDeviceStart, ClampsAndPicksTheBrowserAddress) {
    struct Case {
        const char* name;
        json answer;
        json expected_info;
        long expected_interval;
        std::vector<std::string> expected_opened;
    };
    const std::vector<Case> cases = {
        {"complete address, interval 0, short lifetime",
         {{"device_code", "d"}, {"user_code", "ABCD"}, {"verification_uri", "https://site/device"},
          {"verification_uri_complete", "https://site/device?c=ABCD"}, {"interval", 0}, {"expires_in", 10}},
         {{"expires_in", 30}, {"user_code", "ABCD"}, {"verification_uri", "https://site/device"},
          {"verification_uri_complete", "https://site/device?c=ABCD"}},
         1, {"https://site/device?c=ABCD"}},
        {"empty complete address falls back; long interval and lifetime",
         {{"device_code", "d"}, {"user_code", 1234}, {"verification_uri", "http://site/device"},
          {"verification_uri_complete", ""}, {"interval", 45}, {"expires_in", 7200}},
         {{"expires_in", 3600}, {"user_code", 1234}, {"verification_uri", "http://site/device"},
          {"verification_uri_complete", "http://site/device"}},
         30, {"http://site/device"}},
        {"fraction interval, no lifetime, no user code",
         {{"device_code", "d"}, {"verification_uri", "https://site/d"}, {"interval", 2.5}},
         {{"expires_in", 600}, {"user_code", nullptr}, {"verification_uri", "https://site/d"},
          {"verification_uri_complete", "https://site/d"}},
         3, {"https://site/d"}},
        {"negative numbers", {{"device_code", "d"}, {"interval", -1}, {"expires_in", -5}},
         {{"expires_in", 600}, {"user_code", nullptr}, {"verification_uri", nullptr}, {"verification_uri_complete", ""}},
         3, {}},
        {"numbers as texts", {{"device_code", "d"}, {"interval", "5"}, {"expires_in", "100"}},
         {{"expires_in", 600}, {"user_code", nullptr}, {"verification_uri", nullptr}, {"verification_uri_complete", ""}},
         3, {}},
        {"no web address is opened",
         {{"device_code", "d"}, {"verification_uri", "ftp://site/device"}, {"verification_uri_complete", 42}},
         {{"expires_in", 600}, {"user_code", nullptr}, {"verification_uri", "ftp://site/device"},
          {"verification_uri_complete", "ftp://site/device"}},
         3, {}},
        {"capital scheme is not opened", {{"device_code", "d"}, {"verification_uri_complete", "HTTPS://SITE/D"}},
         {{"expires_in", 600}, {"user_code", nullptr}, {"verification_uri", nullptr},
          {"verification_uri_complete", "HTTPS://SITE/D"}},
         3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        TestServer server(TestServer::always(json_reply(200, c.answer)));
        h.use(server);
        FakeClock clock;
        // The page cancels during the first wait, so the poll ends without a request.
        clock.during_sleep = [&](std::size_t) -> Task<void> {
            h.state().device_flow_generation += 1;
            co_return;
        };

        auto info = run_task(h.app, auth_device_start(h.app, clock.hooks()));
        ASSERT_TRUE(info.ok()) << info.error().message;
        EXPECT_EQ(info.value(), c.expected_info);
        EXPECT_EQ(info.value().dump(), c.expected_info.dump());  // keys in byte order
        EXPECT_EQ(h.app.opened(), c.expected_opened);

        ASSERT_TRUE(clock.wait_for_sleeps(1));
        EXPECT_EQ(clock.sleeps().front(), c.expected_interval);
        auto sent = requests_to(server, "/auth/device");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].body, json({{"client", "launcher"}, {"device_name", make_device_name()}}).dump());
    }
}

TEST(SignInDeviceStart, UnusableAnswersStartNoPoll) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        AppError expected;
    };
    const AppError not_started{"bad_response", "The server didn't start sign-in", 0};
    const std::vector<Case> cases = {
        {"no device code", json_reply(200, {{"user_code", "A"}, {"verification_uri", "https://x"}}), not_started},
        {"empty device code", json_reply(200, {{"device_code", ""}}), not_started},
        {"device code not a text", json_reply(200, {{"device_code", 12}}), not_started},
        {"answer not an object", json_reply(200, "d"), not_started},
        {"service error passes through", json_reply(503, {{"error", "maintenance"}, {"message", "Back soon"}}),
         {"maintenance", "Back soon", 503}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        TestServer server(TestServer::always(c.reply));
        h.use(server);
        FakeClock clock;

        auto info = run_task(h.app, auth_device_start(h.app, clock.hooks()));
        ASSERT_FALSE(info.ok());
        EXPECT_EQ(info.error(), c.expected);
        EXPECT_EQ(h.state().device_flow_generation.load(), 0u);
        EXPECT_TRUE(h.app.opened().empty());
        EXPECT_TRUE(clock.sleeps().empty());
    }
}

TEST(SignInDeviceStart, CancelBeforeTheServiceAnswersDoesNotStopTheNewFlow) {
    Harness h;
    TestServer server([&](const RecordedRequest& request) {
        if (request.target == "/auth/device") {
            h.state().device_flow_generation += 1;  // auth_device_cancel while the start waits
            return json_reply(200, {{"device_code", "d"}, {"interval", 5}});
        }
        return json_reply(200, kSignedIn);
    });
    h.use(server);
    FakeClock clock;

    auto info = run_task(h.app, auth_device_start(h.app, clock.hooks()));
    ASSERT_TRUE(info.ok());
    ASSERT_TRUE(h.app.wait_for_events("auth://device", 1));
    EXPECT_EQ(h.app.events_named("auth://device")[0].payload, json({{"done", true}}));
    EXPECT_EQ(h.signed_in_token(), "tok-1");
}

// ---------------------------------------------------------------------------------------
// The token poll.

TEST(SignInDevicePoll, OutcomesOfTheTokenRequests) {
    struct Case {
        const char* name;
        std::uint64_t interval;
        std::uint64_t lifetime;
        std::vector<ScriptedReply> replies;
        std::vector<long> expected_sleeps;
        std::size_t expected_requests;
        json expected_event;  // null: no "auth://device" event
        bool signs_in;
    };
    const json done = {{"done", true}};
    const json expired = {{"error", "expired_token"}, {"message", "The sign-in code expired. Try again."}};
    const auto pending428 = json_reply(428, {{"error", "authorization_pending"}});
    const auto pending400 = json_reply(400, {{"error", "authorization_pending"}});
    auto pending_then_close = pending428;  // the dropped request then comes on a new connection
    pending_then_close.close_after = true;
    const auto slow400 = json_reply(400, {{"error", "slow_down"}});
    const auto slow428 = json_reply(428, {{"error", "slow_down"}});
    const auto success = json_reply(200, kSignedIn);
    const std::vector<Case> cases = {
        {"pending, offline, pending, then success", 5, 600, {pending_then_close, dropped(), pending400, success},
         {5, 5, 5, 5}, 4, done, true},
        {"slow_down adds two seconds each time", 5, 600, {slow400, slow400, slow400, success}, {5, 7, 9, 11}, 4,
         done, true},
        {"slow_down with 428 keeps the interval", 5, 600, {slow428, success}, {5, 5}, 2, done, true},
        {"denied in the browser", 5, 600, {json_reply(400, {{"error", "access_denied"}, {"message", "x"}})}, {5}, 1,
         {{"error", "access_denied"}, {"message", "Sign-in was denied in the browser."}}, false},
        {"the service says the code expired", 5, 600, {json_reply(400, {{"error", "expired_token"}})}, {5}, 1,
         expired, false},
        {"another error keeps its code and message", 5, 600,
         {json_reply(500, {{"error", "boom"}, {"message", "It broke"}})}, {5}, 1,
         {{"error", "boom"}, {"message", "It broke"}}, false},
        {"success without a token", 5, 600, {json_reply(200, {{"user", kUser}})}, {5}, 1,
         {{"error", "bad_response"}, {"message", "The server didn't return a token"}}, false},
        {"pending until the code expires", 10, 30, {pending428}, {10, 10, 10}, 2, expired, false},
        {"first wait already past the deadline", 30, 30, {success}, {30}, 0, expired, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        TestServer server(token_script(c.replies));
        h.use(server);
        FakeClock clock;
        const auto generation = ++h.state().device_flow_generation;

        run_task(h.app, poll_device_token(h.app, generation, "dev-code", c.interval, c.lifetime, clock.hooks()));

        EXPECT_EQ(clock.sleeps(), c.expected_sleeps);
        auto sent = server.requests();
        EXPECT_EQ(sent.size(), c.expected_requests);
        for (const auto& request : sent) {
            EXPECT_EQ(request.method, "POST");
            EXPECT_EQ(request.target, "/auth/device/token");
            EXPECT_EQ(request.body, R"({"device_code":"dev-code"})");
        }
        expect_device_event(h.app, c.expected_event);
        EXPECT_EQ(h.signed_in_token().has_value(), c.signs_in);
        if (c.signs_in) {
            // The page hears of the new user before it hears that the flow is done.
            auto events = h.app.events();
            ASSERT_EQ(events.size(), 2u);
            EXPECT_EQ(events[0].name, "auth://changed");
            EXPECT_EQ(events[0].payload, json({{"user", kUser}}));
            EXPECT_EQ(events[1].name, "auth://device");
        }
    }
}

TEST(SignInDevicePoll, CancelDuringAWaitEndsSilently) {
    Harness h;
    TestServer server(TestServer::always(json_reply(428, {{"error", "authorization_pending"}})));
    h.use(server);
    FakeClock clock;
    clock.during_sleep = [&](std::size_t index) -> Task<void> {
        if (index == 1) h.state().device_flow_generation += 1;  // auth_device_cancel
        co_return;
    };
    const auto generation = ++h.state().device_flow_generation;

    run_task(h.app, poll_device_token(h.app, generation, "dev-code", 5, 600, clock.hooks()));

    EXPECT_EQ(clock.sleeps().size(), 2u);
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_TRUE(h.app.events().empty());
}

TEST(SignInDevicePoll, AnswerArrivingAfterACancel) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        json expected_event;  // null: none
    };
    const std::vector<Case> cases = {
        {"a success is dropped", json_reply(200, kSignedIn), nullptr},
        {"a final error is still reported", json_reply(400, {{"error", "access_denied"}}),
         {{"error", "access_denied"}, {"message", "Sign-in was denied in the browser."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        // The cancel lands while the token request is on the network.
        TestServer server(token_script({c.reply}, [&] { h.state().device_flow_generation += 1; }));
        h.use(server);
        FakeClock clock;
        const auto generation = ++h.state().device_flow_generation;

        run_task(h.app, poll_device_token(h.app, generation, "dev-code", 5, 600, clock.hooks()));

        EXPECT_EQ(server.request_count(), 1u);
        EXPECT_FALSE(h.signed_in_token());
        EXPECT_TRUE(h.app.events_named("auth://changed").empty());
        expect_device_event(h.app, c.expected_event);
    }
}

TEST(SignInDevicePoll, NewStartSupersedesAWaitingPoll) {
    Harness h;
    TestServer server([](const RecordedRequest& request) {
        if (request.target == "/auth/device") return json_reply(200, {{"device_code", "second"}, {"interval", 4}});
        if (request.body.find("second") != std::string::npos) return json_reply(200, kSignedIn);
        return json_reply(428, {{"error", "authorization_pending"}});
    });
    h.use(server);
    FakeClock first_clock;
    FakeClock second_clock;
    first_clock.during_sleep = [&](std::size_t) -> Task<void> {
        auto hooks = second_clock.hooks();
        auto start = auth_device_start(h.app, std::move(hooks));
        auto started = co_await std::move(start);
        EXPECT_TRUE(started.ok());
    };
    const auto first_generation = ++h.state().device_flow_generation;

    run_task(h.app, poll_device_token(h.app, first_generation, "first", 5, 600, first_clock.hooks()));

    EXPECT_EQ(first_clock.sleeps(), std::vector<long>{5});
    ASSERT_TRUE(h.app.wait_for_events("auth://device", 1));
    EXPECT_EQ(second_clock.sleeps(), std::vector<long>{4});
    for (const auto& request : requests_to(server, "/auth/device/token"))
        EXPECT_EQ(request.body, R"({"device_code":"second"})");
    auto device_events = h.app.events_named("auth://device");
    ASSERT_EQ(device_events.size(), 1u);
    EXPECT_EQ(device_events[0].payload, json({{"done", true}}));
}

// ---------------------------------------------------------------------------------------
// Fixtures mode: the development mock answers, and nothing is opened.

TEST(SignInFixtures, PasswordAndDeviceCodeAgainstTheMock) {
    ScopedEnv latency("ZORVANE_FIXTURES_LATENCY_MS", "0");
    Harness h;
    h.state().fixtures_dir = std::filesystem::path(ZV_DEFAULT_FIXTURES_DIR);
    const auto me = read_json_file(*h.state().fixtures_dir / "me.json");
    ASSERT_TRUE(me);

    auto user = run_task(h.app, auth_login(h.app, "alice", "secret"));
    ASSERT_TRUE(user.ok()) << user.error().message;
    EXPECT_EQ(user.value().value("username", ""), "alice");

    FakeClock clock;
    auto info = run_task(h.app, auth_device_start(h.app, clock.hooks()));
    ASSERT_TRUE(info.ok()) << info.error().message;
    EXPECT_TRUE(h.app.opened().empty());
    ASSERT_TRUE(h.app.wait_for_events("auth://device", 1));
    EXPECT_EQ(h.app.events_named("auth://device")[0].payload, json({{"done", true}}));
    EXPECT_EQ(clock.sleeps(), (std::vector<long>{2, 2, 2}));  // two pending answers, then the token
    EXPECT_EQ(h.app.events_named("auth://changed").back().payload, json({{"user", *me}}));
}

}  // namespace
}  // namespace zv
