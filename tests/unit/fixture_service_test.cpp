/*
 * Tests serve_fixture_request, which answers an app request from a fixtures folder and the fixture
 * store held in AppState. Each test builds that folder inside a temporary parent, with home, me,
 * catalogue and game files, plus copies of a game outside it, and runs each request through
 * testing::run_task on a FakeApp. A reply carries a status and a JSON body; in these cases only a
 * path that is not a URL makes the call itself fail. Library, playtime and sign-in changes persist
 * in the store between calls, and the library file is read only at the first request. Latency
 * parsing, name checks and library helpers are tested directly.
 */
#include "fixtures/fixture_service.h"

#include "state/app_state.h"
#include "support/fake_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::TempDir;

void write_text(const fs::path& path, const std::string& text) {
    // Parent folders are created first so nested game files can be written; binary mode keeps the
    // text byte-exact.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

void write_json(const fs::path& path, const json& value) { write_text(path, dump_json(value)); }

json linux_build(int id, const char* version = nullptr) {
    // The version member is added only when given, so beta's latest answer carries a null version.
    json build = {{"id", id}, {"platform", "linux"}, {"arch", "x64"}, {"kind", "zip"}};
    if (version) build["version"] = version;
    return build;
}

// The record holds both the long members that the library summary drops and the short ones it
// keeps.
json game_record(const std::string& slug, json builds) {
    return json{
        {"slug", slug},
        {"title", "Title of " + slug},
        {"tagline", "A tagline"},
        {"description_md", "Long text"},
        {"description_html", "<p>Long text</p>"},
        {"screenshots", json::array({"fixture://images/x.png"})},
        {"engine", "Kestrel 2D"},
        {"releases", json::array()},
        {"in_wishlist", true},
        {"latest", {{"version", "1.0.0"}, {"builds", std::move(builds)}}},
    };
}

// A fixtures folder (inside a parent folder, so that climbing paths have something to find).
class FixtureServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Zero latency keeps requests from waiting the default 180 ms; the final argument
        // overwrites any existing value.
        setenv("ZORVANE_FIXTURES_LATENCY_MS", "0", 1);
        fixtures = tmp.path() / "fixtures";
        write_json(fixtures / "home.json", json{{"announcement", "Hello"}, {"featured", json::array()}});
        write_json(fixtures / "me.json", json{{"username", "rowan_t"}, {"display_name", "Rowan"}});
        write_json(fixtures / "catalog.json",
                   json{{"games", json::array({json{{"slug", "alpha"}, {"title", "Alpha"}, {"downloads", 5}},
                                               json{{"slug", "beta"}, {"title", "Beta"}, {"downloads", 9}}})}});
        write_json(fixtures / "games" / "alpha.json", game_record("alpha", json::array({linux_build(11, "1.0.1")})));
        write_json(fixtures / "games" / "beta.json", game_record("beta", json::array({linux_build(22)})));
        // webonly's only build is a web build, so no Linux build is found for its latest answer.
        write_json(fixtures / "games" / "webonly.json",
                   game_record("webonly", json::array({json{{"platform", "web"}, {"play_url", "https://x.example/"}}})));
        // Outside the fixtures folder: must never be served.
        write_json(tmp.path() / "outside.json", game_record("outside", json::array({linux_build(99)})));
        // The two outside copies sit where ../outside would land, seen from the fixtures folder or
        // from its games folder.
        write_json(tmp.path() / "games" / "outside.json", game_record("outside", json::array({linux_build(99)})));
    }

    Result<FixtureReply> call(std::string method, std::string path, std::optional<json> body = std::nullopt,
                              bool token = true) {
        // token says whether the request carries a sign-in token; body is the optional JSON
        // request body.
        return testing::run_task(app, serve_fixture_request(state, fixtures, std::move(method), std::move(path),
                                                            std::move(body), token));
    }

    // The reply of a request that must not fail.
    FixtureReply ok_call(std::string method, std::string path, std::optional<json> body = std::nullopt,
                         bool token = true) {
        auto result = call(std::move(method), std::move(path), std::move(body), token);
        EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message);
        // A failed call gives status 0 and a null body, so the assertions after it still run and
        // fail clearly.
        return result.ok() ? result.value() : FixtureReply{0, nullptr};
    }

    json library() { return ok_call("GET", "/library").body["games"]; }

    FakeApp app;
    TempDir tmp;
    fs::path fixtures;
    AppState state;
};

TEST_F(FixtureServiceTest, RoutesAnswerByMethodAndSegments) {
    const json not_found = {{"error", "not_found"}, {"message", "Not found"}};
    const json unauthorized = {{"error", "unauthorized"}, {"message", "Please sign in"}};
    const json home = {{"announcement", "Hello"}, {"featured", json::array()}};
    struct Case {
        const char* method;
        const char* path;
        bool token;
        std::uint16_t status;
        json body;  // expected body; null for "do not compare"
    };
    // Empty segments and the query string are ignored, while method and path are case-sensitive
    // and extra segments are refused. /library and /me need a token. /games/<slug>/latest answers
    // with the first Linux build and release_id 1, or with no_build when the game is missing or
    // has no such build.
    const Case cases[] = {
        {"GET", "/home", false, 200, home},
        {"GET", "/home/", false, 200, home},
        {"GET", "//home", false, 200, home},
        {"GET", "/home?x=1&y", false, 200, home},
        {"GET", "/HOME", false, 404, not_found},
        {"GET", "/home/extra", false, 404, not_found},
        {"GET", "/", false, 404, not_found},
        {"HEAD", "/home", false, 404, not_found},
        {"PATCH", "/home", true, 404, not_found},
        {"get", "/home", false, 404, not_found},
        {"GET", "/library", false, 401, unauthorized},
        {"GET", "/library", true, 200, json{{"games", json::array()}}},
        {"GET", "/me", false, 401, unauthorized},
        {"GET", "/me", true, 200, json{{"username", "rowan_t"}, {"display_name", "Rowan"}}},
        {"GET", "/games/nosuch", false, 404, not_found},
        {"GET", "/games/nosuch/latest", false, 404, json{{"error", "no_build"}}},
        {"GET", "/games/webonly/latest", false, 404, json{{"error", "no_build"}}},
        {"GET", "/games/alpha/latest", false, 200,
         json{{"version", "1.0.1"}, {"release_id", 1}, {"build", linux_build(11, "1.0.1")}}},
        {"GET", "/games/beta/latest", false, 200,
         json{{"version", nullptr}, {"release_id", 1}, {"build", linux_build(22)}}},
        // Paths that climb are resolved by the URL rules and never leave the folder.
        {"GET", "/games/../outside", false, 404, not_found},
        {"GET", "/games/%2e%2e/outside", false, 404, not_found},
        {"GET", "/games/..%2Foutside", false, 404, not_found},
        {"GET", "/games/..\\outside", false, 404, not_found},
        {"GET", "/games/%00alpha", false, 404, not_found},
        {"PUT", "/library/alpha", false, 401, unauthorized},
        {"PUT", "/library/nosuch", true, 404, not_found},
        {"PUT", "/library/..%2F..%2Foutside", true, 404, not_found},
        {"DELETE", "/library/alpha", false, 401, unauthorized},
        {"POST", "/library/alpha/played", false, 401, unauthorized},
        {"POST", "/auth/logout", false, 204, nullptr},
        {"POST", "/updates/check", false, 200, json{{"updates", json::array()}}},
        {"POST", "/auth", false, 404, not_found},
        {"GET", "/auth/login", false, 404, not_found},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto result = call(c.method, c.path, std::nullopt, c.token);
        ASSERT_TRUE(result.ok()) << result.error().message;
        EXPECT_EQ(result->status, c.status);
        // A null expected body skips the comparison, except for 204, where the body must itself be
        // null.
        if (!c.body.is_null() || c.status == 204) { EXPECT_EQ(result->body, c.body); }
    }
}

TEST_F(FixtureServiceTest, PathThatIsNoUrlFailsWithBadPath) {
    // None of these can be parsed as a URL: an out-of-range port, a non-numeric port, and an empty
    // user part. Status 0 marks a failure that is not an HTTP reply.
    for (const char* path : {":99999/home", ":port/home", "@/home"}) {
        SCOPED_TRACE(path);
        auto result = call("GET", path);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().code, "bad_path");
        EXPECT_FALSE(result.error().message.empty());
        EXPECT_EQ(result.error().status, 0);
    }
}

TEST_F(FixtureServiceTest, MissingHomeFileIsNotFound) {
    fs::remove(fixtures / "home.json");
    // A missing home file still gives a successful call, answered with 404.
    EXPECT_EQ(ok_call("GET", "/home").status, 404);
}

TEST_F(FixtureServiceTest, CatalogueRouteReadsDecodedQueryLaterPairWins) {
    write_json(fixtures / "catalog.json",
               json{{"games", json::array({json{{"title", "c d"}}, json{{"title", "a b"}}, json{{"title", "other"}}})}});
    // Both "+" and %20 decode to a blank. The later q replaces the earlier one, so only "c d"
    // matches.
    auto reply = ok_call("GET", "/catalog?q=a+b&q=c%20d");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body["total"], 1);
    EXPECT_EQ(reply.body["games"][0]["title"], "c d");
}

TEST_F(FixtureServiceTest, GamePageGainsLibraryFlagsOnlyWithToken) {
    const json file = game_record("alpha", json::array({linux_build(11, "1.0.1")}));
    // Without a token the file comes back exactly, keeping its in_wishlist of true.
    EXPECT_EQ(ok_call("GET", "/games/alpha", std::nullopt, false).body, file);

    // With a token, in_library and in_wishlist are taken from the store instead.
    auto signed_in = ok_call("GET", "/games/alpha").body;
    EXPECT_EQ(signed_in["in_library"], false);
    EXPECT_EQ(signed_in["in_wishlist"], false);  // replaces the file's true

    ASSERT_EQ(ok_call("PUT", "/library/alpha").status, 204);
    EXPECT_EQ(ok_call("GET", "/games/alpha").body["in_library"], true);
}

TEST_F(FixtureServiceTest, GameFileOfOddShapeIsAnsweredWithoutStopping) {
    write_text(fixtures / "games" / "nulled.json", "null");
    write_text(fixtures / "games" / "listed.json", "[1, 2]");
    // A null file is treated as an empty object and gains the two flags. An array cannot take
    // members and comes back unchanged.
    EXPECT_EQ(ok_call("GET", "/games/nulled").body, (json{{"in_library", false}, {"in_wishlist", false}}));
    EXPECT_EQ(ok_call("GET", "/games/listed").body, json::array({1, 2}));
}

TEST_F(FixtureServiceTest, LibraryAddKeepsNewestFirstAndIgnoresRepeats) {
    ASSERT_EQ(ok_call("PUT", "/library/alpha").status, 204);
    ASSERT_EQ(ok_call("PUT", "/library/beta").status, 204);
    // A repeated add still answers 204 but leaves alpha where it was, behind beta.
    ASSERT_EQ(ok_call("PUT", "/library/alpha").status, 204);  // already there: nothing changes

    const json games = library();
    ASSERT_EQ(games.size(), 2u);
    EXPECT_EQ(games[0]["game"]["slug"], "beta");
    EXPECT_EQ(games[1]["game"]["slug"], "alpha");

    const json& entry = games[1];
    // The five members are game, added_at, last_played_at, playtime_seconds and latest.
    EXPECT_EQ(entry.size(), 5u);
    EXPECT_EQ(entry["last_played_at"], nullptr);
    EXPECT_EQ(entry["playtime_seconds"], 0);
    EXPECT_EQ(entry["latest"]["builds"][0]["id"], 11);
    // added_at is a 20-character timestamp.
    EXPECT_EQ(entry["added_at"].get<std::string>().size(), 20u);
    // The short record: long members gone, the others kept.
    const json& game = entry["game"];
    for (const char* dropped : {"description_md", "description_html", "screenshots", "engine", "latest", "releases",
                                "in_wishlist"}) {
        EXPECT_FALSE(game.contains(dropped)) << dropped;
    }
    EXPECT_EQ(game["title"], "Title of alpha");
    EXPECT_EQ(game["tagline"], "A tagline");

    ASSERT_EQ(ok_call("DELETE", "/library/beta").status, 204);
    // Removing a slug that is not in the library still answers 204.
    ASSERT_EQ(ok_call("DELETE", "/library/nosuch").status, 204);
    ASSERT_EQ(library().size(), 1u);
    EXPECT_EQ(library()[0]["game"]["slug"], "alpha");
}

TEST_F(FixtureServiceTest, PlaytimeAddsNonNegativeIntegersAndStampsEveryPlay) {
    // Entries loaded from library.json are used as they are: this one has no playtime yet.
    write_json(fixtures / "library.json",
               json{{"games", json::array({json{{"game", {{"slug", "alpha"}}}, {"note", "kept"}},
                                           json{{"game", {{"slug", "beta"}}}, {"playtime_seconds", -4}}})}});
    const auto played = [&](const std::string& slug, json body) {
        return ok_call("POST", "/library/" + slug + "/played", std::move(body)).status;
    };
    ASSERT_EQ(played("alpha", json{{"seconds", 30}}), 204);
    ASSERT_EQ(played("alpha", json{{"seconds", 30}}), 204);
    // alpha's entry had no playtime, so two plays of 30 give 60, and its unknown note member is
    // kept.
    json entry = library()[0];
    EXPECT_EQ(entry["playtime_seconds"], 60);
    EXPECT_EQ(entry["note"], "kept");
    EXPECT_TRUE(entry["last_played_at"].is_string());

    // Each invalid seconds value adds nothing but still stamps last_played_at. The stamp is
    // cleared before each call to prove it is set again.
    for (const json& body : {json{{"seconds", -5}}, json{{"seconds", 1.5}}, json{{"seconds", "10"}}, json(nullptr),
                             json::array({10})}) {
        SCOPED_TRACE(body.dump());
        state.fixture_store.with([](FixtureStore& s) { s.library[0]["last_played_at"] = nullptr; });
        ASSERT_EQ(played("alpha", body), 204);
        entry = library()[0];
        EXPECT_EQ(entry["playtime_seconds"], 60);
        EXPECT_TRUE(entry["last_played_at"].is_string());
    }

    // A present value that is not a non-negative integer counts 0.
    ASSERT_EQ(played("beta", json{{"seconds", 7}}), 204);
    // beta's stored -4 counted as 0, so one play of 7 gives 7.
    EXPECT_EQ(library()[1]["playtime_seconds"], 7);

    // Not in the library: still 204, nothing changes.
    const json before = library();
    ASSERT_EQ(played("nosuch", json{{"seconds", 7}}), 204);
    EXPECT_EQ(library(), before);
}

TEST_F(FixtureServiceTest, PlaytimeTotalSaturatesInsteadOfWrapping) {
    write_json(fixtures / "library.json",
               json{{"games", json::array({json{{"game", {{"slug", "alpha"}}},
                                                {"playtime_seconds", std::numeric_limits<std::uint64_t>::max() - 1}}})}});
    ok_call("POST", "/library/alpha/played", json{{"seconds", 5}});
    // max - 1 plus 5 stops at the largest value instead of wrapping round to 3.
    EXPECT_EQ(library()[0]["playtime_seconds"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(FixtureServiceTest, LibraryFileIsReadOnceAtFirstRequest) {
    // The first request loads the missing file as an empty library, and later file changes are
    // never read.
    ok_call("GET", "/home", std::nullopt, false);  // first request: no library.json yet
    write_json(fixtures / "library.json", json{{"games", json::array({json{{"game", {{"slug", "alpha"}}}}})}});
    EXPECT_TRUE(library().empty());
}

TEST_F(FixtureServiceTest, LibraryFileShapes) {
    struct Case {
        const char* text;
        std::size_t entries;
    };
    const Case cases[] = {
        {"[]", 0},
        {"{\"games\": {}}", 0},
        {"not json", 0},
        {"{\"games\": [1, null, {\"game\": 5}]}", 3},  // elements used unchanged, whatever they hold
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_text(fixtures / "library.json", c.text);
        // A fresh store makes the next request read library.json again.
        state.fixture_store.set(FixtureStore{});
        EXPECT_EQ(library().size(), c.entries);
    }
    // All three entries have the empty slug; a played request for it must not trip over
    // the first one, a number that cannot take members.
    const json before = library();
    EXPECT_EQ(ok_call("POST", "/library//played", json{{"seconds", 3}}).status, 204);
    EXPECT_EQ(library(), before);
}

TEST_F(FixtureServiceTest, PasswordSignInRefusesOnlyEmptyLoginAndTheRefusedPassword) {
    const json me = {{"username", "rowan_t"}, {"display_name", "Rowan"}};
    const json refused = {{"error", "invalid_credentials"}, {"message", "Wrong username or password"}};
    struct Case {
        json body;
        std::uint16_t status;
        json user;  // expected user when accepted
    };
    json renamed = me;
    renamed["username"] = "sam";
    // The login must be a non-empty string. It replaces the username unless it contains "@". The
    // password is ignored unless it equals kFixtureRefusedPassword exactly, so a trailing blank is
    // accepted.
    const Case cases[] = {
        {json{{"login", "sam"}, {"password", "secret"}}, 200, renamed},
        {json{{"login", "sam"}, {"password", ""}}, 200, renamed},
        {json{{"login", "sam"}}, 200, renamed},
        {json{{"login", "sam@example.org"}, {"password", "x"}}, 200, me},
        {json{{"login", "sam"}, {"password", std::string(kFixtureRefusedPassword)}}, 401, nullptr},
        {json{{"login", "sam"}, {"password", std::string(kFixtureRefusedPassword) + " "}}, 200, renamed},
        {json{{"login", ""}, {"password", "x"}}, 401, nullptr},
        {json{{"password", "x"}}, 401, nullptr},
        {json{{"login", 42}, {"password", "x"}}, 401, nullptr},
        {json(nullptr), 401, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        auto reply = ok_call("POST", "/auth/login", c.body, false);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(reply.body, (json{{"token", "qa_sample_bearer"}, {"user", c.user}}));
        } else {
            EXPECT_EQ(reply.body, refused);
        }
    }
}

TEST_F(FixtureServiceTest, SignInWithoutOrWithOddMeFile) {
    fs::remove(fixtures / "me.json");
    // Without me.json the user starts as an empty object. A plain login adds a username; a login
    // with "@" leaves the object empty.
    EXPECT_EQ(ok_call("POST", "/auth/login", json{{"login", "sam"}}).body["user"], (json{{"username", "sam"}}));
    EXPECT_EQ(ok_call("POST", "/auth/login", json{{"login", "s@x"}}).body["user"], json::object());
    // /me then answers with that empty object.
    EXPECT_EQ(ok_call("GET", "/me").body, json::object());

    write_text(fixtures / "me.json", "null");
    // A null me file is treated as an empty object; a string cannot take members and is returned
    // as it stands.
    EXPECT_EQ(ok_call("POST", "/auth/login", json{{"login", "sam"}}).body["user"], (json{{"username", "sam"}}));
    write_text(fixtures / "me.json", "\"just text\"");
    EXPECT_EQ(ok_call("POST", "/auth/login", json{{"login", "sam"}}).body["user"], "just text");
}

TEST_F(FixtureServiceTest, DeviceSignInIsPendingTwiceAfterEachStart) {
    const auto poll = [&] { return ok_call("POST", "/auth/device/token", json{{"device_code", "x"}}, false); };
    // Without a start the count still begins at 0.
    EXPECT_EQ(poll().status, 428);

    auto start = ok_call("POST", "/auth/device", std::nullopt, false);
    ASSERT_EQ(start.status, 200);
    EXPECT_EQ(start.body, (json{{"device_code", "sample-pairing-slug"},
                                {"user_code", "KMRT-7061"},
                                {"verification_uri", "https://zorvane.games/activate"},
                                {"verification_uri_complete", "https://zorvane.games/activate?code=KMRT-7061"},
                                {"interval", 2},
                                {"expires_in", 600}}));
    EXPECT_EQ(std::string(kFixtureActivationUri).size(), 30u);

    // After a start, two polls are pending; from the third on, polls succeed until the next start.
    const std::uint16_t expected[] = {428, 428, 200, 200};
    for (std::uint16_t status : expected) {
        auto reply = poll();
        EXPECT_EQ(reply.status, status);
        if (status == 428) { EXPECT_EQ(reply.body, (json{{"error", "authorization_pending"}})); }
        if (status == 200) {
            EXPECT_EQ(reply.body,
                      (json{{"token", "qa_sample_bearer"},
                            {"user", {{"username", "rowan_t"}, {"display_name", "Rowan"}}}}));
        }
    }
    // A new start resets the count, so two more polls are pending before success.
    EXPECT_EQ(ok_call("POST", "/auth/device").status, 200);
    EXPECT_EQ(poll().status, 428);
    EXPECT_EQ(poll().status, 428);
    EXPECT_EQ(poll().status, 200);
}

TEST_F(FixtureServiceTest, LatencyWaitsOnTheTimer) {
    // "+60" parses as 60 ms under the latency rules.
    setenv("ZORVANE_FIXTURES_LATENCY_MS", "+60", 1);
    const auto started = std::chrono::steady_clock::now();
    auto reply = ok_call("GET", "/nowhere");
    EXPECT_EQ(reply.status, 404);  // error replies wait too
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(60));
    setenv("ZORVANE_FIXTURES_LATENCY_MS", "0", 1);
}

TEST(FixtureLatency, ReadsPlainUnsignedMillisecondsElseDefault) {
    using std::chrono::milliseconds;
    struct Case {
        const char* value;
        milliseconds expected;
    };
    // Only decimal digits with at most one leading plus, fitting in 64 bits, are read; anything
    // else, including blanks around the number, gives the 180 ms default.
    const Case cases[] = {
        {nullptr, milliseconds(180)},
        {"", milliseconds(180)},
        {"abc", milliseconds(180)},
        {"-5", milliseconds(180)},
        {" 50", milliseconds(180)},
        {"50 ", milliseconds(180)},
        {"+", milliseconds(180)},
        {"++50", milliseconds(180)},
        {"5.0", milliseconds(180)},
        {"99999999999999999999", milliseconds(180)},
        {"+50", milliseconds(50)},
        {"0", milliseconds(0)},
        {"007", milliseconds(7)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fixture_latency_from(c.value), c.expected) << (c.value ? c.value : "(unset)");
    }
    // A value within 64 bits but beyond the timer's range waits as long as the timer can.
    EXPECT_GT(fixture_latency_from("18446744073709551615"), std::chrono::hours(24 * 365 * 100));
}

TEST(FixtureFiles, GameFileNamesThatCouldLeaveTheFolderAreRefused) {
    TempDir tmp;
    const fs::path fixtures = tmp.path() / "fixtures";
    write_json(fixtures / "games" / "alpha.json", json{{"slug", "alpha"}});
    write_json(fixtures / "games" / "a..b.json", json{{"slug", "dots"}});
    write_json(tmp.path() / "outside.json", json{{"slug", "outside"}});
    write_json(fixtures / "outside.json", json{{"slug", "outside"}});

    EXPECT_EQ(read_fixture_game(fixtures, "alpha"), (json{{"slug", "alpha"}}));
    const std::string absolute = (tmp.path() / "outside").string();
    // Climbing paths, absolute paths, backslashes, any "..", an embedded NUL and the empty name
    // are all refused. a..b is refused too, even though its file exists.
    for (std::string slug : {std::string("../outside"), std::string("../../outside"), absolute,
                             std::string("..\\outside"), std::string("sub/../../outside"), std::string("a..b"),
                             std::string("alpha\0/../../outside", 20), std::string("")}) {
        SCOPED_TRACE(slug);
        EXPECT_FALSE(is_safe_fixture_name(slug));
        EXPECT_FALSE(read_fixture_game(fixtures, slug).has_value());
    }
}

TEST(FixtureLibrary, EntriesMatchByGameSlugExactly) {
    std::vector<json> library = {
        json{{"game", {{"slug", "alpha"}}}, {"n", 1}},
        json(5),
        json{{"game", {{"slug", "Alpha"}}}},
        json{{"game", {{"slug", "alpha"}}}, {"n", 2}},
        json{{"game", "alpha"}},
    };
    ASSERT_NE(find_library_entry(library, "alpha"), nullptr);
    // The first matching entry is returned, the one with n = 1.
    EXPECT_EQ((*find_library_entry(library, "alpha"))["n"], 1);
    EXPECT_TRUE(has_library_entry(library, ""));  // entries without a game slug
    EXPECT_FALSE(has_library_entry(library, "ALPHA"));

    // Every entry whose game slug is exactly alpha is removed, both n = 1 and n = 2, leaving the
    // number, Alpha and the string-game entry.
    remove_library_entry(library, "alpha");
    ASSERT_EQ(library.size(), 3u);
    EXPECT_EQ(library[0], json(5));
    EXPECT_EQ(library[1]["game"]["slug"], "Alpha");
    // The empty slug matches the number and the string-game entry, leaving only Alpha.
    remove_library_entry(library, "");
    ASSERT_EQ(library.size(), 1u);

    // A non-object game is returned unchanged. get_latest_builds gives a value only when
    // latest.builds is an array.
    EXPECT_EQ(summarize_game(json::array({1})), json::array({1}));
    EXPECT_FALSE(get_latest_builds(json{{"latest", {{"builds", json::object()}}}}).has_value());
    EXPECT_FALSE(get_latest_builds(std::nullopt).has_value());
    EXPECT_EQ(get_latest_builds(json{{"latest", {{"builds", json::array({1})}}}}), json::array({1}));
}

}  // namespace
}  // namespace zv
