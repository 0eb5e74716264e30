#include "api/store.h"

#include "api/api_request.h"
#include "api_test_env.h"
#include "auth/session.h"
#include "commands/bootstrap.h"
#include "cache/json_cache.h"
#include "disk/atomic_write.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>

namespace zv {
namespace {

using testing::ApiEnv;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::TestServer;
using testing::run_task;

Task<Result<json>> catalog(App& app, CatalogArgs a) {
    return api_catalog(app, a.q, a.tag, a.platform, a.sort, a.page, a.cached);
}

ScriptedReply json_reply(json body, std::uint16_t status = 200) {
    ScriptedReply r;
    r.status = status;
    r.body = body.dump();
    return r;
}

// A game record with one Linux build, one browser build and one phone build.
json game_record(const std::string& slug) {
    return json{{"slug", slug},
                {"title", "T"},
                {"latest",
                 {{"version", "1.0"},
                  {"builds",
                   {{{"platform", "linux"}, {"arch", "x64"}, {"kind", "zip"}, {"version", "1.2"}},
                    {{"platform", "web"}, {"arch", "any"}, {"play_url", "https://play.example/t"}},
                    {{"platform", "android"}, {"arch", "any"}, {"kind", "apk"}}}}}}};
}

TEST(ApiCatalog, QueryStrings) {
    struct Case {
        CatalogArgs args;
        std::string query;
    };
    const std::vector<Case> cases = {
        {{}, "page=1"},
        {{.q = "", .tag = "   ", .platform = "\t\n", .sort = ""}, "page=1"},
        {{.q = " Space Game ", .tag = "co-op"}, "q=Space%20Game&tag=co%2Dop&page=1"},
        {{.q = "a", .tag = "b", .platform = "c", .sort = "d", .page = 7}, "q=a&tag=b&platform=c&sort=d&page=7"},
        {{.sort = "new", .page = 0}, "sort=new&page=1"},
        {{.page = 3}, "page=3"},
        {{.page = 4294967295u}, "page=4294967295"},
        {{.q = "_.~+&=/?#%"}, "q=%5F%2E%7E%2B%26%3D%2F%3F%23%25&page=1"},
        {{.q = "caf\xC3\xA9 \xE6\x97\xA5"}, "q=caf%C3%A9%20%E6%97%A5&page=1"},
        // Unicode white space (no-break space, ideographic space) is trimmed too.
        {{.q = "\xC2\xA0zelda\xE3\x80\x80"}, "q=zelda&page=1"},
        {{.platform = "Linux"}, "platform=Linux&page=1"},
    };
    for (const Case& c : cases) EXPECT_EQ(catalog_query(c.args), c.query);
}

TEST(ApiCatalog, StoresOnlyThePageOneAnswerAndAnswersTheCachedFormWithoutARequest) {
    ApiEnv env([](const RecordedRequest& r) { return json_reply(json{{"target", r.target}}); });
    AppState& state = env.state();

    auto first = run_task(env.app, catalog(env.app, {.q = " Space Game ", .tag = "co-op"}));
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(env.server.requests().back().target, "/api/v1/catalog?q=Space%20Game&tag=co%2Dop&page=1");
    EXPECT_EQ(cache_get(state, "catalog?q=Space%20Game&tag=co%2Dop&page=1"), first.value());

    ASSERT_TRUE(run_task(env.app, catalog(env.app, {.page = 0})).ok());
    EXPECT_EQ(env.server.requests().back().target, "/api/v1/catalog?page=1");
    EXPECT_FALSE(cache_get(state, "catalog?page=1").is_null());

    ASSERT_TRUE(run_task(env.app, catalog(env.app, {.page = 3})).ok());
    EXPECT_TRUE(cache_get(state, "catalog?page=3").is_null());

    // The cached form never sends a request and never fails.
    const std::size_t sent = env.server.request_count();
    env.state().api_override = "http://";  // unreachable, to be sure
    auto cached = run_task(env.app, catalog(env.app, {.q = "Space Game", .tag = "co-op", .cached = true}));
    ASSERT_TRUE(cached.ok());
    EXPECT_EQ(cached.value(), first.value());
    EXPECT_TRUE(run_task(env.app, catalog(env.app, {.page = 3, .cached = true})).value().is_null());
    EXPECT_TRUE(run_task(env.app, catalog(env.app, {.q = "never", .cached = true})).value().is_null());
    EXPECT_EQ(env.server.request_count(), sent);

    // A failed request leaves the stored page as it was.
    auto failed = run_task(env.app, catalog(env.app, {.page = 1}));
    EXPECT_EQ(failed.error().code, "offline");
    EXPECT_FALSE(cache_get(state, "catalog?page=1").is_null());
}

TEST(ApiGame, InvalidSlugsAreRefusedWithoutARequest) {
    ApiEnv env;
    for (const std::string& slug : std::vector<std::string>{"Space-Game", std::string(101, 'a'), "", "a/b", "../etc", "a b", "caf\xC3\xA9", "x?y"}) {
        auto result = run_task(env.app, api_game(env.app, slug));
        EXPECT_EQ(result.error(), (AppError{"bad_slug", "Invalid game id", 0})) << slug;
        auto set = run_task(env.app, library_set(env.app, slug, true));
        EXPECT_EQ(set.error(), (AppError{"bad_slug", "Invalid game id", 0})) << slug;
    }
    EXPECT_EQ(env.server.request_count(), 0u);
    EXPECT_TRUE(run_task(env.app, api_game(env.app, std::string(100, 'a'))).ok());
}

TEST(ApiGame, AddsTheBuildChoiceAndCachesTheCompletedRecord) {
    ApiEnv env([](const RecordedRequest& r) {
        if (r.target == "/api/v1/games/gone") return json_reply(json{{"error", "not_found"}}, 404);
        return json_reply(game_record(r.target.substr(std::string("/api/v1/games/").size())));
    });
    auto game = run_task(env.app, api_game(env.app, "star_fox-2"));
    ASSERT_TRUE(game.ok());
    const json& dl = game.value().at("_dl");
    EXPECT_EQ(dl.at("build").at("platform"), "linux");
    EXPECT_EQ(dl.at("web").at("platform"), "web");
    EXPECT_EQ(dl.at("android").at("platform"), "android");
    EXPECT_EQ(dl.at("version"), "1.2");
    EXPECT_EQ(cache_get(env.state(), "game-star_fox-2"), game.value());

    cache_put(env.state(), "game-gone", json{{"old", true}});
    auto gone = run_task(env.app, api_game(env.app, "gone"));
    EXPECT_EQ(gone.error(), (AppError{"not_found", "Not found", 404}));
    EXPECT_EQ(cache_get(env.state(), "game-gone"), (json{{"old", true}}));
}

TEST(ApiLibrary, SignedOutAnswers401WithoutARequestAndKeepsTheCache) {
    ApiEnv env;
    cache_put(env.state(), "library", json{{"games", json::array()}});
    auto result = run_task(env.app, api_library(env.app));
    EXPECT_EQ(result.error(), (AppError{"signed_out", "Sign in to see your library", 401}));
    EXPECT_EQ(env.server.request_count(), 0u);
    EXPECT_FALSE(cache_get(env.state(), "library").is_null());
    EXPECT_TRUE(env.app.events().empty());
}

TEST(ApiLibrary, EntriesGainTheBuildChoiceAndOddShapesAreStoredUnchanged) {
    json answer;
    ApiEnv env([&answer](const RecordedRequest&) { return json_reply(answer); });
    env.sign_in();

    answer = json{{"games", {game_record("a"), json("not an object"), json{{"slug", "b"}}}}, {"total", 3}};
    auto library = run_task(env.app, api_library(env.app));
    ASSERT_TRUE(library.ok());
    const json& games = library.value().at("games");
    EXPECT_EQ(games[0].at("_dl").at("build").at("kind"), "zip");
    EXPECT_EQ(games[1], "not an object");
    EXPECT_TRUE(games[2].at("_dl").at("build").is_null());
    EXPECT_EQ(library.value().at("total"), 3);
    EXPECT_EQ(cache_get(env.state(), "library"), library.value());
    EXPECT_EQ(env.server.requests().back().header("authorization"), "Bearer tok-1");

    for (json odd : {json{{"games", "none"}}, json::array({1, 2}), json(nullptr)}) {
        answer = odd;
        auto result = run_task(env.app, api_library(env.app));
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result.value(), odd);
        EXPECT_EQ(cache_get(env.state(), "library"), odd);
    }
}

// A library answer that arrives after the sign-in that asked for it has ended (a sign-out,
// or another user's sign-in) is not cached: the next user of the machine, whose own library
// request fails, must not be shown the previous user's library by bootstrap.
TEST(ApiLibrary, ALateAnswerIsNotCachedForTheNextUser) {
    struct Case {
        const char* name;
        std::function<void(App&)> end_sign_in;
    };
    const Case cases[] = {
        {"sign-out", [](App& app) { sign_out(app); }},
        {"another sign-in", [](App& app) { (void)set_auth(app, Auth{"tok-2", json{{"username", "bo"}}}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> arrived;
        std::promise<void> release;
        auto released = release.get_future().share();
        std::atomic<int> library_requests{0};
        ApiEnv env([&](const RecordedRequest& r) {
            if (r.target != "/api/v1/library") return json_reply(json::object());
            if (library_requests.fetch_add(1) > 0) return json_reply(json{{"error", "down"}}, 500);
            arrived.set_value();
            released.wait_for(std::chrono::seconds(10));
            return json_reply(json{{"games", json::array({json{{"slug", "anns-game"}}})}, {"total", 1}});
        });
        env.sign_in("tok-1");
        auto late = std::async(std::launch::async, [&] { return run_task(env.app, api_library(env.app)); });
        ASSERT_EQ(arrived.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        c.end_sign_in(env.app);
        release.set_value();
        ASSERT_TRUE(late.get().ok());
        EXPECT_TRUE(cache_get(env.state(), "library").is_null());

        // The next user signs in; their own library request fails.
        (void)set_auth(env.app, Auth{"tok-3", json{{"username", "cy"}}});
        EXPECT_FALSE(run_task(env.app, api_library(env.app)).ok());
        EXPECT_TRUE(commands::bootstrap(env.app)["cache"]["library"].is_null());
    }
}

TEST(ApiLibrary, LibrarySetSendsPutOrDeleteAndAnswersNull) {
    std::uint16_t status = 200;
    ApiEnv env([&status](const RecordedRequest&) { return json_reply(json{{"owned", true}}, status); });
    env.sign_in();
    auto added = run_task(env.app, library_set(env.app, "hollow", true));
    ASSERT_TRUE(added.ok());
    EXPECT_TRUE(added.value().is_null());
    auto removed = run_task(env.app, library_set(env.app, "hollow", false));
    EXPECT_TRUE(removed.value().is_null());
    auto sent = env.server.requests();
    EXPECT_EQ(sent[0].method, "PUT");
    EXPECT_EQ(sent[0].target, "/api/v1/library/hollow");
    EXPECT_EQ(sent[1].method, "DELETE");
    EXPECT_EQ(sent[1].target, "/api/v1/library/hollow");
    EXPECT_TRUE(sent[1].body.empty());

    status = 409;
    auto refused = run_task(env.app, library_set(env.app, "hollow", true));
    EXPECT_EQ(refused.error(), (AppError{"http_error", "Request failed (409)", 409}));
    EXPECT_TRUE(env.signed_in());
}

TEST(ApiHome, SuccessReplacesTheCachedPageAndFailureLeavesIt) {
    std::uint16_t status = 200;
    ApiEnv env([&status](const RecordedRequest&) { return json_reply(json{{"rows", 2}}, status); });
    cache_put(env.state(), "home", json{{"rows", 1}});
    auto home = run_task(env.app, api_home(env.app));
    EXPECT_EQ(home.value(), (json{{"rows", 2}}));
    EXPECT_EQ(cache_get(env.state(), "home"), (json{{"rows", 2}}));

    status = 503;
    cache_put(env.state(), "home", json{{"rows", 1}});
    auto failed = run_task(env.app, api_home(env.app));
    EXPECT_EQ(failed.error().status, 503);
    EXPECT_EQ(cache_get(env.state(), "home"), (json{{"rows", 1}}));
}

// Fixtures mode: the mock answers; its replies are mapped like network replies, its own
// failures come back unchanged, and the API base is never looked at.
TEST(ApiFixtures, MockRepliesAreMappedLikeNetworkReplies) {
    // No simulated latency here; the variable is put back for the tests that follow.
    struct LatencyOff {
        std::optional<std::string> before;
        LatencyOff() {
            if (const char* v = std::getenv("ZORVANE_FIXTURES_LATENCY_MS")) before = v;
            ::setenv("ZORVANE_FIXTURES_LATENCY_MS", "0", 1);
        }
        ~LatencyOff() {
            if (before) ::setenv("ZORVANE_FIXTURES_LATENCY_MS", before->c_str(), 1);
            else ::unsetenv("ZORVANE_FIXTURES_LATENCY_MS");
        }
    } latency_off;
    testing::TempDir fixtures;
    ASSERT_FALSE(write_atomic(fixtures.path() / "home.json", R"({"rows":["mock"]})"));
    ASSERT_FALSE(write_atomic(fixtures.path() / "games" / "solo.json", game_record("solo").dump()));
    ApiEnv env;
    env.state().fixtures_dir = fixtures.path();
    env.state().api_override = "http://";

    auto home = run_task(env.app, api_home(env.app));
    ASSERT_TRUE(home.ok()) << home.error().message;
    EXPECT_EQ(home.value(), (json{{"rows", {"mock"}}}));
    EXPECT_EQ(cache_get(env.state(), "home"), home.value());

    auto game = run_task(env.app, api_game(env.app, "solo"));
    ASSERT_TRUE(game.ok());
    EXPECT_EQ(game.value().at("_dl").at("version"), "1.2");

    EXPECT_EQ(run_task(env.app, api_game(env.app, "missing")).error(), (AppError{"not_found", "Not found", 404}));
    // No token: a 401 of the mock is not a reason to sign out.
    EXPECT_EQ(run_task(env.app, api_get(env.app, "/me")).error().status, 401);
    EXPECT_TRUE(env.app.events().empty());

    env.sign_in();
    auto bad = run_task(env.app, api_get(env.app, ":bad"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().code, "bad_path");
    EXPECT_EQ(bad.error().status, 0);
    EXPECT_TRUE(env.signed_in());
    EXPECT_EQ(env.server.request_count(), 0u);
}

}  // namespace
}  // namespace zv
