#include "auth/session.h"

#include "api_test_env.h"
#include "auth/account.h"
#include "cache/json_cache.h"
#include "state/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::ApiEnv;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::TestServer;
using testing::run_task;

ScriptedReply reply_with(std::uint16_t status, std::string body = {}) {
    ScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

fs::path auth_file(ApiEnv& env) { return env.state().config_dir / "auth.json"; }

std::optional<Auth> held_auth(ApiEnv& env) { return env.state().auth.copy(); }

TEST(Session, SetAuthWritesACompactPrivateFileThenMemoryAndDeletesOnSignOut) {
    ApiEnv env;
    ASSERT_TRUE(set_auth(env.app, Auth{"tok-9", json{{"username", "ann"}, {"id", 4}}}).ok());
    auto text = read_file_bytes(auth_file(env));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"token":"tok-9","user":{"id":4,"username":"ann"}})");
    struct stat info {};
    ASSERT_EQ(::stat(auth_file(env).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
    ASSERT_TRUE(held_auth(env));
    EXPECT_EQ(held_auth(env)->token, "tok-9");

    ASSERT_TRUE(set_auth(env.app, std::nullopt).ok());
    EXPECT_FALSE(fs::exists(auth_file(env)));
    EXPECT_FALSE(held_auth(env));
    ASSERT_TRUE(set_auth(env.app, std::nullopt).ok());  // already gone: fine
}

TEST(Session, SetAuthStillChangesMemoryWhenTheFileCannotBeWritten) {
    ApiEnv env;
    fs::remove_all(env.state().config_dir);
    std::ofstream(env.state().config_dir) << "a file, not a folder";
    ASSERT_TRUE(set_auth(env.app, Auth{"tok", nullptr}).ok());
    ASSERT_TRUE(held_auth(env));
    EXPECT_TRUE(held_auth(env)->user.is_null());
}

TEST(Session, SignOutForgetsTheSignInAndTheCachedLibraryOnly) {
    ApiEnv env;
    ASSERT_TRUE(set_auth(env.app, Auth{"tok", json{{"username", "ann"}}}).ok());
    cache_put(env.state(), "library", json{{"games", json::array()}});
    cache_put(env.state(), "home", json{{"rows", 1}});
    cache_put(env.state(), "game-x", json{{"slug", "x"}});

    sign_out(env.app);
    EXPECT_FALSE(held_auth(env));
    EXPECT_FALSE(fs::exists(auth_file(env)));
    EXPECT_FALSE(fs::exists(json_cache_path(env.state(), "library")));
    EXPECT_FALSE(cache_get(env.state(), "home").is_null());
    EXPECT_FALSE(cache_get(env.state(), "game-x").is_null());
    auto events = env.app.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "auth://changed");
    EXPECT_EQ(events[0].payload, (json{{"user", nullptr}}));
}

TEST(SessionAccount, AuthMeWhileSignedOutFailsWithoutARequest) {
    ApiEnv env;
    auto result = run_task(env.app, auth_me(env.app));
    EXPECT_EQ(result.error(), (AppError{"signed_out", "Not signed in", 0}));
    EXPECT_EQ(env.server.request_count(), 0u);
}

TEST(SessionAccount, AuthMeStoresTheNewUserUnderTheSameTokenWithoutAnEvent) {
    std::string body = R"({"username":"ann2","id":7})";
    ApiEnv env([&body](const RecordedRequest&) { return reply_with(200, body); });
    ASSERT_TRUE(set_auth(env.app, Auth{"tok-1", json{{"username", "ann"}}}).ok());

    auto user = run_task(env.app, auth_me(env.app));
    ASSERT_TRUE(user.ok());
    EXPECT_EQ(user.value(), (json{{"id", 7}, {"username", "ann2"}}));
    EXPECT_EQ(read_json_file(auth_file(env)), (json{{"token", "tok-1"}, {"user", {{"id", 7}, {"username", "ann2"}}}}));
    EXPECT_EQ(env.server.requests().at(0).target, "/api/v1/me");
    EXPECT_EQ(env.server.requests().at(0).header("authorization"), "Bearer tok-1");
    EXPECT_TRUE(env.app.events().empty());

    body.clear();  // an empty answer is a null user
    auto empty = run_task(env.app, auth_me(env.app));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value().is_null());
    EXPECT_EQ(held_auth(env)->token, "tok-1");
    EXPECT_TRUE(held_auth(env)->user.is_null());
}

TEST(SessionAccount, AuthMeAnswered401SignsOutBeforeFailing) {
    ApiEnv env(TestServer::always(reply_with(401, R"({"error":"token_expired"})")));
    ASSERT_TRUE(set_auth(env.app, Auth{"tok-1", nullptr}).ok());
    auto result = run_task(env.app, auth_me(env.app));
    EXPECT_EQ(result.error(), (AppError{"token_expired", "Please sign in", 401}));
    EXPECT_FALSE(held_auth(env));
    EXPECT_FALSE(fs::exists(auth_file(env)));
    EXPECT_EQ(env.app.events_named("auth://changed").size(), 1u);
}

TEST(SessionAccount, AuthMeDoesNotBringBackASignInEndedWhileItRan) {
    testing::FakeApp* app = nullptr;
    ApiEnv env([&app](const RecordedRequest&) {
        sign_out(*app);  // the user signs out while /me is on its way
        return reply_with(200, R"({"username":"ann"})");
    });
    app = &env.app;
    ASSERT_TRUE(set_auth(env.app, Auth{"tok-1", nullptr}).ok());
    auto result = run_task(env.app, auth_me(env.app));
    ASSERT_TRUE(result.ok());
    EXPECT_FALSE(held_auth(env));
    EXPECT_FALSE(fs::exists(auth_file(env)));
}

TEST(SessionAccount, LogoutSignsOutLocallyWhateverTheServiceSays) {
    struct Case {
        std::string name;
        bool signed_in;
        std::optional<std::uint16_t> status;  // none: unreachable
    };
    const std::vector<Case> cases = {
        {"signed out", false, 204},
        {"service agrees", true, 204},
        {"service refuses", true, 500},
        {"service says 401", true, 401},
        {"unreachable", true, std::nullopt},
    };
    for (const Case& c : cases) {
        ApiEnv env(TestServer::always(reply_with(c.status.value_or(200))));
        if (!c.status) env.state().api_override = "http://127.0.0.1:" + std::to_string(testing::closed_port());
        if (c.signed_in) {
            ASSERT_TRUE(set_auth(env.app, Auth{"tok-1", nullptr}).ok());
        }
        std::ofstream(auth_file(env)) << R"({"token":"stale","user":null})";
        cache_put(env.state(), "library", json::object());

        auto result = run_task(env.app, auth_logout(env.app));
        ASSERT_TRUE(result.ok()) << c.name;
        EXPECT_TRUE(result.value().is_null()) << c.name;
        EXPECT_FALSE(held_auth(env)) << c.name;
        EXPECT_FALSE(fs::exists(auth_file(env))) << c.name;
        EXPECT_FALSE(fs::exists(json_cache_path(env.state(), "library"))) << c.name;
        auto events = env.app.events_named("auth://changed");
        ASSERT_GE(events.size(), 1u) << c.name;
        EXPECT_EQ(events.back().payload, (json{{"user", nullptr}})) << c.name;

        auto sent = env.server.requests();
        if (c.signed_in && c.status) {
            ASSERT_EQ(sent.size(), 1u) << c.name;
            EXPECT_EQ(sent[0].method, "POST");
            EXPECT_EQ(sent[0].target, "/api/v1/auth/logout");
            EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-1");
            EXPECT_FALSE(sent[0].header("content-type"));
        } else {
            EXPECT_TRUE(sent.empty()) << c.name;
        }
    }
}

}  // namespace
}  // namespace zv
