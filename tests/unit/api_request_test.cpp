#include "api/api_request.h"

#include "api_test_env.h"
#include "cache/json_cache.h"
#include "disk/atomic_write.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

using namespace std::chrono_literals;
using testing::ApiEnv;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::StalledListener;
using testing::TestServer;
using testing::run_task;

ScriptedReply reply_with(std::uint16_t status, std::string body = {},
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    ScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

TEST(ApiRequest, SendsAcceptTokenAndCompactBodyInOrder) {
    ApiEnv env;
    env.sign_in("tok-1");
    auto result = run_task(env.app, api_post(env.app, "/auth/login", json{{"b", 1}, {"a", json::array({1, 2})}}));
    ASSERT_TRUE(result.ok());

    RecordedRequest sent = env.server.requests().at(0);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/api/v1/auth/login");
    EXPECT_EQ(sent.body, R"({"a":[1,2],"b":1})");
    EXPECT_EQ(sent.header("user-agent"), kUserAgent);
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& h : sent.headers)
        if (h.first == "Accept" || h.first == "Authorization" || h.first == "Content-Type") ours.push_back(h);
    EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{
                        {"Accept", "application/json"}, {"Authorization", "Bearer tok-1"}, {"Content-Type", "application/json"}}));
}

TEST(ApiRequest, BodylessRequestsCarryNoContentTypeAndNoTokenWhenSignedOut) {
    ApiEnv env;
    ASSERT_TRUE(run_task(env.app, api_request(env.app, "POST", "/auth/logout")).ok());
    ASSERT_TRUE(run_task(env.app, api_request(env.app, "PUT", "/library/x")).ok());
    ASSERT_TRUE(run_task(env.app, api_get(env.app, "/home")).ok());
    for (const RecordedRequest& sent : env.server.requests()) {
        EXPECT_FALSE(sent.header("content-type")) << sent.method;
        EXPECT_FALSE(sent.header("authorization")) << sent.method;
        EXPECT_EQ(sent.header("accept"), "application/json");
        EXPECT_TRUE(sent.body.empty());
    }
    EXPECT_EQ(env.server.requests().at(1).header("content-length"), "0");
}

struct ReplyCase {
    std::string name;
    ScriptedReply reply;
    std::optional<json> value;  // success
    AppError error;             // otherwise
};

TEST(ApiRequest, RepliesMapToValuesAndErrors) {
    const std::string html = "<html><body><h1>502 Bad Gateway</h1></body></html>";
    const std::vector<ReplyCase> cases = {
        {"204 no body", reply_with(204), json(nullptr), {}},
        {"200 empty", reply_with(200), json(nullptr), {}},
        {"200 not json", reply_with(200, "<html>oops</html>"), json(nullptr), {}},
        {"200 object", reply_with(200, R"({"a":[1,{"b":null}]})"), json{{"a", {1, {{"b", nullptr}}}}}, {}},
        {"200 nested too deep", reply_with(200, std::string(100000, '[') + std::string(100000, ']')), json(nullptr), {}},
        {"200 declared length", reply_with(200, "[1]", {{"Content-Length", "3"}}), json::array({1}), {}},
        {"502 html", reply_with(502, html, {{"Content-Type", "text/html"}}), {},
         {"http_error", "Zorvane Games is having trouble. Try again soon.", 502}},
        {"403 banned", reply_with(403, R"({"error":"banned"})"), {}, {"banned", "This account has been suspended", 403}},
        {"403 banned empty message", reply_with(403, R"({"error":"banned","message":""})"), {},
         {"banned", "This account has been suspended", 403}},
        {"403 banned own message", reply_with(403, R"({"error":"banned","message":"Gone fishing"})"), {},
         {"banned", "Gone fishing", 403}},
        {"400 empty code", reply_with(400, R"({"error":""})"), {}, {"", "Request failed (400)", 400}},
        {"400 numeric code", reply_with(400, R"({"error":5,"message":7})"), {}, {"http_error", "Request failed (400)", 400}},
        {"401 credentials", reply_with(401, R"({"error":"invalid_credentials"})"), {},
         {"invalid_credentials", "Wrong username or password", 401}},
        {"401 plain", reply_with(401), {}, {"http_error", "Please sign in", 401}},
        {"404 array body", reply_with(404, "[]"), {}, {"http_error", "Not found", 404}},
        {"429", reply_with(429), {}, {"http_error", "Too many attempts. Wait a minute and try again.", 429}},
        {"500 own code", reply_with(500, R"({"error":"db_down"})"), {},
         {"db_down", "Zorvane Games is having trouble. Try again soon.", 500}},
        {"304", reply_with(304), {}, {"http_error", "Request failed (304)", 304}},
        {"418", reply_with(418, "null"), {}, {"http_error", "Request failed (418)", 418}},
    };
    std::atomic<std::size_t> index = 0;
    ApiEnv env([&](const RecordedRequest&) { return cases[index.load()].reply; });
    for (; index < cases.size(); ++index) {
        const ReplyCase& c = cases[index.load()];
        Result<json> result = run_task(env.app, api_get(env.app, "/x"));
        if (c.value) {
            ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message;
            EXPECT_EQ(result.value(), *c.value) << c.name;
        } else {
            ASSERT_FALSE(result.ok()) << c.name;
            EXPECT_EQ(result.error(), c.error) << c.name;
        }
    }
}

TEST(ApiRequest, OversizedReplyIsAnInterruptedConnection) {
    ScriptedReply huge;
    huge.chunked = true;  // no declared length: the cap must count the bytes
    huge.pieces.assign(33, std::string(1024 * 1024, ' '));
    ApiEnv env(TestServer::always(huge));
    Result<json> result = run_task(env.app, api_get(env.app, "/huge"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), (AppError{"offline", kInterruptedText, 0}));
}

struct SignOutCase {
    std::string name;
    bool signed_in;
    std::string path;
    std::uint16_t status;
    std::string body;
    bool signs_out;
    AppError error;
};

TEST(ApiRequest, A401ToARequestThatCarriedTheTokenSignsOutOutsideAuthPaths) {
    const std::vector<SignOutCase> cases = {
        {"me banned", true, "/me", 401, R"({"error":"banned"})", true, {"banned", "This account has been suspended", 401}},
        {"library", true, "/library", 401, "", true, {"http_error", "Please sign in", 401}},
        {"auth login", true, "/auth/login", 401, R"({"error":"invalid_credentials"})", false,
         {"invalid_credentials", "Wrong username or password", 401}},
        {"auth logout", true, "/auth/logout", 401, "", false, {"http_error", "Please sign in", 401}},
        {"short auth", true, "/auth", 401, "", true, {"http_error", "Please sign in", 401}},
        {"auth lookalike", true, "/authx/y", 401, "", true, {"http_error", "Please sign in", 401}},
        {"no token", false, "/library", 401, "", false, {"http_error", "Please sign in", 401}},
        {"forbidden", true, "/me", 403, "", false, {"http_error", "Request failed (403)", 403}},
    };
    for (const SignOutCase& c : cases) {
        ApiEnv env(TestServer::always(reply_with(c.status, c.body)));
        if (c.signed_in) {
            env.sign_in();
            ASSERT_FALSE(write_atomic(env.state().config_dir / "auth.json", R"({"token":"tok-1","user":null})", true));
        }
        cache_put(env.state(), "library", json{{"games", json::array()}});
        cache_put(env.state(), "home", json{{"rows", 1}});

        Result<json> result = run_task(env.app, api_get(env.app, c.path));
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        // The sign-out has happened before the caller sees the error.
        EXPECT_EQ(env.signed_in(), c.signed_in && !c.signs_out) << c.name;
        const auto events = env.app.events_named("auth://changed");
        if (c.signs_out) {
            ASSERT_EQ(events.size(), 1u) << c.name;
            EXPECT_EQ(events[0].payload, (json{{"user", nullptr}}));
            EXPECT_FALSE(std::filesystem::exists(env.state().config_dir / "auth.json")) << c.name;
            EXPECT_TRUE(cache_get(env.state(), "library").is_null()) << c.name;
        } else {
            EXPECT_TRUE(events.empty()) << c.name;
            EXPECT_FALSE(cache_get(env.state(), "library").is_null()) << c.name;
        }
        EXPECT_EQ(cache_get(env.state(), "home"), (json{{"rows", 1}})) << c.name;
    }
}

TEST(ApiRequest, FailedExchangesGiveTheThreeOfflineTexts) {
    ScriptedReply slow_head;
    slow_head.head_delay = 3s;
    ScriptedReply stalled_body;
    stalled_body.pieces = {"{\"a\":", "1}"};
    stalled_body.piece_delay = 3s;
    ScriptedReply cut;
    cut.body = R"({"a":"0123456789"})";
    cut.cut_after = 5;
    ScriptedReply dropped;
    dropped.drop_without_reply = true;

    struct Case {
        std::string name;
        ScriptedReply reply;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"no head within the limit", slow_head, kTooSlowText},
        {"body stalls past the limit", stalled_body, kInterruptedText},
        {"body cut off", cut, kInterruptedText},
        {"closed without a reply", dropped, kUnreachableText},
    };
    for (const Case& c : cases) {
        ApiEnv env(TestServer::always(c.reply));
        Result<json> result = run_task(env.app, api_request_with_limit(env.app, "GET", "/x", std::nullopt, 400ms));
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error(), (AppError{"offline", c.text, 0})) << c.name;
    }

    ApiEnv env;
    env.state().api_override = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/api/v1";
    Result<json> refused = run_task(env.app, api_get(env.app, "/home"));
    EXPECT_EQ(refused.error(), (AppError{"offline", kUnreachableText, 0}));

    // A connect that never completes runs into the client's connect limit: a time-out.
    HttpClientConfig short_connect;
    short_connect.connect_timeout = 300ms;
    ApiEnv stalled_env(TestServer::always({}), short_connect);
    StalledListener stalled;
    stalled_env.state().api_override = stalled.base_url() + "/api/v1";
    Result<json> never = run_task(stalled_env.app, api_get(stalled_env.app, "/home"));
    EXPECT_EQ(never.error(), (AppError{"offline", kTooSlowText, 0}));
}

TEST(ApiRequest, UnusableBaseOrTokenFailsWithoutTraffic) {
    ApiEnv env;
    for (std::string base : {"http://", "not a url", "mailto:someone@example.com", "file:///tmp/api", "http://exa mple.com",
                             "https://:443/api"}) {
        env.state().api_override = base;
        Result<json> result = run_task(env.app, api_get(env.app, "/home"));
        ASSERT_FALSE(result.ok()) << base;
        EXPECT_EQ(result.error(), (AppError{"offline", kUnreachableText, 0})) << base;
    }
    // The stored setting is used when there is no override.
    env.state().api_override.reset();
    env.state().settings.write([&](Settings& s) { s.api_base = "http://"; });
    EXPECT_EQ(run_task(env.app, api_get(env.app, "/home")).error().message, kUnreachableText);

    env.state().api_override = env.server.url("/api/v1");
    for (std::string token : {"a\r\nX-Admin: 1", "a\nb", "\x1b[31m", "a\x7f"}) {
        env.sign_in(token);
        Result<json> result = run_task(env.app, api_get(env.app, "/me"));
        EXPECT_EQ(result.error(), (AppError{"offline", kUnreachableText, 0}));
        EXPECT_TRUE(env.signed_in());  // no reply, so no sign-out
    }
    EXPECT_EQ(env.server.request_count(), 0u);
}

TEST(ApiRequest, MapErrorReplyReadsOnlyStringMembers) {
    EXPECT_EQ(map_error_reply(404, json{{"error", "not_found"}, {"message", "Not found"}}),
              (AppError{"not_found", "Not found", 404}));
    EXPECT_EQ(map_error_reply(401, json{{"error", "banned"}}), (AppError{"banned", "This account has been suspended", 401}));
    EXPECT_EQ(map_error_reply(503, json("text")), (AppError{"http_error", "Zorvane Games is having trouble. Try again soon.", 503}));
    EXPECT_EQ(map_error_reply(599, json(nullptr)).message, "Zorvane Games is having trouble. Try again soon.");
    EXPECT_EQ(map_error_reply(600, json(nullptr)).message, "Request failed (600)");
    EXPECT_EQ(map_error_reply(404, json{{"message", json::array()}}).message, "Not found");
}

}  // namespace
}  // namespace zv
