#include "updates/game_updates.h"

#include "commands/settings_commands.h"
#include "commands/update_commands.h"
#include "fixtures/fixture_service.h"
#include "download/download_queue.h"
#include "launch/playtime.h"
#include "state/records.h"
#include "support/core_support.h"

#include "api_test_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::ApiEnv;
using testing::FakeApp;
using testing::ScriptedReply;
using testing::TempDir;

// Each finished check emits one event of this name, carrying the updates it stored; failed checks
// emit none.
constexpr std::string_view kEvent = "updates://available";

// The fields are positional, so their order must match InstallRecord. Queued downloads are later
// expected to carry the title "Title of <slug>", and the check request is expected to carry this
// linux/x64 pair.
InstallRecord installed(std::string slug, std::string version, std::int64_t build_id) {
    return InstallRecord{slug,    "Title of " + slug, std::move(version), build_id, "linux", "x64", "tar.gz",
                         "run.sh", "2026-01-01T00:00:00Z", 10, "/games/" + slug};
}

ScriptedReply json_reply(const json& body, std::uint16_t status = 200) {
    ScriptedReply reply;
    reply.status = status;
    reply.body = body.dump();
    reply.headers = {{"Content-Type", "application/json"}};
    return reply;
}

// Slug -> update, from a list of updates (or an event payload).
std::map<std::string, json> by_slug(const json& list) {
    std::map<std::string, json> out;
    for (const json& u : list) out[u.at("slug").get<std::string>()] = u;
    return out;
}

std::map<std::string, json> stored(AppState& state) {
    // Copying into an ordered map lets tests compare the store without depending on its iteration
    // order.
    auto copy = state.updates.copy();
    return {copy.begin(), copy.end()};
}

// A service whose update check answers `reply`; automatic updating off unless asked.
struct UpdateEnv : ApiEnv {
    explicit UpdateEnv(json reply, std::uint16_t status = 200)
        : ApiEnv([reply, status](const testing::RecordedRequest&) { return json_reply(reply, status); }) {
        // With automatic updating off, a check only stores updates and queues no downloads.
        state().settings.write([](Settings& s) { s.auto_update_games = false; });
    }
    Result<std::vector<json>> check() { return testing::run_task(app, fetch_game_updates(app)); }
};

// Only updates for installed games are stored. An update is also dropped if it matches the
// installed game on both counts: the build id, and the version (the build's own, else "to"). Games
// with an empty installed version are not sent to the service at all.
TEST(GameUpdateCheck, SendsInstalledGamesAndStoresOnlyUpdatesThatDiffer) {
    const json updates = json::array({
        {{"slug", "newer"}, {"to", "1.1"}, {"build", {{"id", 11}, {"version", "1.1"}}}, {"notes_md", "fixes"}},
        // The installed build itself, even with another version text.
        {{"slug", "same-build"}, {"to", "2.1"}, {"build", {{"id", 20}, {"version", "2.1"}}}},
        // Another build that leads to the installed version (its "to" stands in).
        {{"slug", "same-version"}, {"to", "3.0"}, {"build", {{"id", 31}}}},
        // No build at all: the empty text is compared, which differs from "1.0".
        {{"slug", "no-build"}, {"to", "1.5"}},
        // Negative ids compare too; a huge unsigned id never equals a signed one.
        {{"slug", "negative"}, {"build", {{"id", -7}, {"version", "9"}}}},
        {{"slug", "huge-id"}, {"build", {{"id", 18446744073709551615ull}, {"version", "5"}}}},
        {{"slug", "ghost"}, {"to", "9.0"}, {"build", {{"id", 1}}}},
        42,
        {{"slug", 5}},
        {{"slug", "twice"}, {"build", {{"id", 60}, {"version", "1.2"}}}},
        {{"slug", "twice"}, {"build", {{"id", 61}, {"version", "1.3"}}}, {"extra", {{"kept", true}}}},
    });
    // The unknown "other" key in the reply is ignored.
    UpdateEnv env(json{{"updates", updates}, {"other", 1}});
    env.state().installs.set({
        {"newer", installed("newer", "1.0", 10)},
        {"same-build", installed("same-build", "2.0", 20)},
        {"same-version", installed("same-version", "3.0", 30)},
        {"no-build", installed("no-build", "1.0", 40)},
        {"negative", installed("negative", "8", -7)},
        {"huge-id", installed("huge-id", "4", -1)},
        {"twice", installed("twice", "1.0", 59)},
        {"unversioned", installed("unversioned", "", 70)},
    });
    // This stale entry belongs to no installed game; the check replaces the whole store, so it is
    // gone afterwards.
    env.state().updates.set({{"stale", json{{"slug", "stale"}}}});

    auto found = env.check();
    ASSERT_TRUE(found.ok()) << found.error().message;
    // The returned list is untouched, including 42 and the entries for ghost and for a non-text
    // slug; the filtering applies only to the store and the event.
    EXPECT_EQ(json(found.value()), updates);  // the answer's list as received

    const auto requests = env.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/v1/updates/check");
    const json body = json::parse(requests[0].body);
    // Exactly three keys: arch, installed and platform.
    EXPECT_EQ(body.size(), 3u);
    EXPECT_EQ(body.at("arch"), "x64");
    EXPECT_EQ(body.at("platform"), "linux");
    // A set is used because the test does not fix the order of games in the request; the
    // unversioned game must be absent.
    std::set<std::pair<std::string, std::string>> sent;
    for (const json& item : body.at("installed")) {
        EXPECT_EQ(item.size(), 2u);
        sent.emplace(item.at("slug").get<std::string>(), item.at("version").get<std::string>());
    }
    EXPECT_EQ(sent, (std::set<std::pair<std::string, std::string>>{{"newer", "1.0"},
                                                                    {"same-build", "2.0"},
                                                                    {"same-version", "3.0"},
                                                                    {"no-build", "1.0"},
                                                                    {"negative", "8"},
                                                                    {"huge-id", "4"},
                                                                    {"twice", "1.0"}}));
    // Comparing positions in the raw body checks that the keys are written in alphabetical order.
    EXPECT_LT(requests[0].body.find("\"arch\""), requests[0].body.find("\"installed\""));
    EXPECT_LT(requests[0].body.find("\"installed\""), requests[0].body.find("\"platform\""));

    const std::map<std::string, json> expected = {
        {"newer", updates[0]}, {"no-build", updates[3]}, {"huge-id", updates[5]}, {"twice", updates[10]}};
    EXPECT_EQ(stored(env.state()), expected);
    const auto events = env.app.events_named(kEvent);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(by_slug(events[0].payload), expected);
}

// With no game that has a version, there is nothing to ask, so no request is made. The store is
// still emptied, and one event with an empty list goes out.
TEST(GameUpdateCheck, NothingToReportEmptiesWithoutAskingTheService) {
    for (const bool with_unversioned : {false, true}) {
        UpdateEnv env(json{{"updates", json::array()}});
        if (with_unversioned) env.state().installs.set({{"g", installed("g", "", 1)}});
        env.state().updates.set({{"g", json{{"slug", "g"}}}});
        auto found = env.check();
        ASSERT_TRUE(found.ok());
        EXPECT_TRUE(found.value().empty());
        EXPECT_EQ(env.server.request_count(), 0u);
        EXPECT_TRUE(env.state().updates.copy().empty());
        const auto events = env.app.events_named(kEvent);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].text, "[]");
    }
}

// A failing status gives an error and leaves both the store and the events untouched. Its code
// comes from the body's "error" field, or "http_error" when the body has none. Any successful
// reply without an "updates" array reads as an empty list. That includes a bare top-level array.
TEST(GameUpdateCheck, ReplyShapesAndFailures) {
    const json kept = {{"slug", "g"}, {"to", "2.0"}};
    const struct {
        json reply;
        std::uint16_t status;
        std::optional<std::string> error_code;  // else: an emptied store and an event []
    } cases[] = {
        {json{{"error", "maintenance"}, {"message", "Down for a while"}}, 503, "maintenance"},
        {json{{"updates", json::array()}}, 404, "http_error"},
        {nullptr, 200, std::nullopt},
        {json::array({kept}), 200, std::nullopt},
        {json{{"updates", json::object({{"g", kept}})}}, 200, std::nullopt},
        {json{{"updates", "g"}}, 200, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.dump() + " " + std::to_string(c.status));
        UpdateEnv env(c.reply, c.status);
        env.state().installs.set({{"g", installed("g", "1.0", 1)}});
        env.state().updates.set({{"g", kept}});
        auto found = env.check();
        if (c.error_code) {
            ASSERT_FALSE(found.ok());
            EXPECT_EQ(found.error().code, *c.error_code);
            EXPECT_EQ(found.error().status, c.status);
            EXPECT_EQ(stored(env.state()), (std::map<std::string, json>{{"g", kept}}));
            EXPECT_TRUE(env.app.events_named(kEvent).empty());
        } else {
            ASSERT_TRUE(found.ok());
            EXPECT_TRUE(found.value().empty());
            EXPECT_TRUE(env.state().updates.copy().empty());
            const auto events = env.app.events_named(kEvent);
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].text, "[]");
        }
    }
}

// A connection failure has code "offline" and status 0, and it keeps the stored updates.
TEST(GameUpdateCheck, UnreachableServiceIsOfflineAndKeepsTheUpdates) {
    UpdateEnv env(json::object());
    env.state().api_override = "http://127.0.0.1:1/api/v1";  // nothing listens on port 1
    env.state().installs.set({{"g", installed("g", "1.0", 1)}});
    env.state().updates.set({{"g", json{{"slug", "g"}}}});
    auto found = env.check();
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().code, "offline");
    EXPECT_EQ(found.error().status, 0);
    EXPECT_EQ(env.state().updates.copy().size(), 1u);
    EXPECT_TRUE(env.app.events_named(kEvent).empty());
}

// The development mock answers the check from the game files of a fixtures folder.
TEST(GameUpdateCheck, MockOffersOnlyNewerFixtureBuilds) {
    // The fixture latency variable is set to zero for this test.
    testing::EnvOverride latency("ZORVANE_FIXTURES_LATENCY_MS", "0");
    TempDir dir;
    FakeApp app;
    app.manage_state(FakeApp::make_state(dir.path()));
    const fs::path fixtures = dir.path() / "fixtures";
    fs::create_directories(fixtures / "games");
    const auto write_game = [&](const std::string& slug, const std::string& version, std::int64_t build_id) {
        const json build = {{"id", build_id}, {"platform", "linux"}, {"arch", "x64"}, {"version", version},
                            {"kind", "tar.gz"}, {"url", "fixture://builds/sample-game.tar.gz"}};
        std::ofstream(fixtures / "games" / (slug + ".json"))
            << json{{"slug", slug}, {"latest", {{"version", version}, {"builds", json::array({build})}}}}.dump();
    };
    // "same" offers the installed version and "older" offers less than what is installed, so
    // neither is reported. "unknown" has no game file.
    write_game("newer", "2.0", 200);
    write_game("same", "1.0", 100);
    write_game("older", "1.0", 100);
    AppState& state = app.state();
    state.fixtures_dir = fixtures;
    // The fixture transport replaces the service, so the check reads the fixtures folder instead
    // of a server.
    state.service = make_fixture_transport(fixtures);
    state.settings.write([](Settings& s) { s.auto_update_games = false; });
    state.installs.set({{"newer", installed("newer", "1.0", 100)},
                        {"same", installed("same", "1.0", 100)},
                        {"older", installed("older", "1.5", 150)},
                        {"unknown", installed("unknown", "1.0", 100)}});

    auto found = testing::run_task(app, fetch_game_updates(app));
    ASSERT_TRUE(found.ok()) << found.error().message;
    ASSERT_EQ(found.value().size(), 1u);
    const json& update = found.value()[0];
    EXPECT_EQ(update.at("slug"), "newer");
    EXPECT_EQ(update.at("from"), "1.0");
    EXPECT_EQ(update.at("to"), "2.0");
    EXPECT_EQ(update.at("build").at("id"), 200);
    EXPECT_EQ(stored(state), (std::map<std::string, json>{{"newer", update}}));
}

// ---- the loop on a fake clock ----------------------------------------------------------

struct StopLoop {};

// The fourth wait throws StopLoop, since the loop has no other way out. The log shows one 4000 ms
// wait before the first check, then a flush and a 1800000 ms (30 minute) wait after each check.
TEST(GameUpdateLoop, FirstCheckAfterFourSecondsThenEveryHalfHourEachFollowedByAFlush) {
    TempDir dir;
    FakeApp app;
    app.manage_state(FakeApp::make_state(dir.path()));
    // With nothing installed every check announces an empty list: one event per check.
    const auto checks = [&] { return std::to_string(app.events_named(kEvent).size()); };
    std::vector<std::string> log;
    int waits = 0;
    UpdateLoopWait wait = [&](std::chrono::milliseconds duration) -> Task<void> {
        log.push_back("wait " + std::to_string(duration.count()) + " after " + checks() + " checks");
        if (++waits == 4) throw StopLoop{};
        co_return;
    };
    UpdateLoopAfterCheck flush = [&](App&) -> Task<void> {
        log.push_back("flush after " + checks() + " checks");
        co_return;
    };
    // EXPECT_THROW also shows that the loop lets the exception out of run_task.
    EXPECT_THROW(testing::run_task(app, run_update_loop(app, flush, wait)), StopLoop);
    EXPECT_EQ(log, (std::vector<std::string>{
                       "wait 4000 after 0 checks",
                       "flush after 1 checks",
                       "wait 1800000 after 1 checks",
                       "flush after 2 checks",
                       "wait 1800000 after 2 checks",
                       "flush after 3 checks",
                       "wait 1800000 after 3 checks",
                   }));
}

// A 500 reply fails the check, yet the loop still runs the flush and goes on to the 30 minute
// wait. The third log entry stops it after one request.
TEST(GameUpdateLoop, FailedCheckStillFlushesAndWaits) {
    UpdateEnv env(json{{"error", "down"}}, 500);
    env.state().installs.set({{"g", installed("g", "1.0", 1)}});
    std::vector<std::string> log;
    UpdateLoopWait wait = [&](std::chrono::milliseconds duration) -> Task<void> {
        log.push_back("wait " + std::to_string(duration.count()));
        if (log.size() == 3) throw StopLoop{};
        co_return;
    };
    UpdateLoopAfterCheck flush = [&](App&) -> Task<void> {
        log.push_back("flush");
        co_return;
    };
    EXPECT_THROW(testing::run_task(env.app, run_update_loop(env.app, flush, wait)), StopLoop);
    EXPECT_EQ(log, (std::vector<std::string>{"wait 4000", "flush", "wait 1800000"}));
    EXPECT_EQ(env.server.request_count(), 1u);
}

// ---- starting an update -----------------------------------------------------------------

std::vector<QueuedDownload> queued(AppState& state) {
    // Copies the pending queue out through downloads.with so that it can be inspected afterwards.
    return state.downloads.with([](DownloadQueue& q) { return std::vector<QueuedDownload>(q.queue.begin(), q.queue.end()); });
}

// The slug must be lower-case, an update must be stored, and it must hold a build. A running game
// is deferred instead of queued. A download already pending for the game is not queued twice.
// Refusals carry status 0.
TEST(GameUpdateStart, UpdateGameAnswersAndQueues) {
    const json with_build = {{"slug", "g"}, {"to", "2.0"}, {"build", {{"id", 2}, {"version", "2.1"}, {"url", "u"}}}};
    const struct {
        const char* name;
        std::string slug;
        std::optional<json> stored;  // the stored update of the slug
        bool running = false;
        bool already_queued = false;
        std::optional<std::string> error;  // else success
        std::size_t queue_after = 0;
        bool deferred = false;
    } cases[] = {
        {"upper-case slug", "G", with_build, false, false, "bad_slug"},
        {"nothing stored", "g", std::nullopt, false, false, "no_update"},
        {"queued as an update", "g", with_build, false, false, std::nullopt, 1},
        {"no build key", "g", json{{"slug", "g"}, {"to", "2.0"}}, false, false, "no_build"},
        {"running game is deferred", "g", with_build, true, false, std::nullopt, 0, true},
        {"download already pending", "g", with_build, false, true, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FakeApp app;
        app.manage_state(FakeApp::make_state(dir.path()));
        AppState& state = app.state();
        state.installs.set({{"g", installed("g", "1.0", 1)}});
        if (c.stored) state.updates.set({{"g", *c.stored}});
        if (c.running) state.running.set({{"g", std::chrono::steady_clock::now()}});
        // Queues the same build beforehand, so a duplicate would make the queue length 2.
        if (c.already_queued) { ASSERT_TRUE(enqueue_download(app, "g", "Title of g", "2.1", with_build.at("build")).ok()); }

        const Result<void> result = commands::update_game(app, c.slug);
        if (c.error) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().code, *c.error);
            EXPECT_EQ(result.error().status, 0);
        } else {
            EXPECT_TRUE(result.ok()) << result.error().code;
        }
        const auto queue = queued(state);
        EXPECT_EQ(queue.size(), c.queue_after);
        EXPECT_EQ(state.deferred_updates.copy().count("g"), c.deferred ? 1u : 0u);
        if (queue.size() == 1) {
            EXPECT_EQ(queue[0].title, "Title of g");
            // The queued version is the build's own "2.1", not the update's "to" of "2.0".
            EXPECT_EQ(queue[0].version, "2.1");
            EXPECT_EQ(queue[0].build, with_build.at("build"));
            const auto entries = state.downloads.with([](DownloadQueue& q) { return q.entries; });
            ASSERT_EQ(entries.size(), 1u);
            // The queue entry is marked as an update, not a fresh install.
            EXPECT_TRUE(entries[0].update);
        }
        EXPECT_EQ(state.updates.copy().size(), c.stored ? 1u : 0u);  // starting keeps the entry
    }
}

TEST(GameUpdateStart, MessagesOfTheRefusals) {
    TempDir dir;
    FakeApp app;
    app.manage_state(FakeApp::make_state(dir.path()));
    // An empty slug fails the slug check before the store is looked at.
    EXPECT_EQ(commands::update_game(app, "").error(), (AppError{"bad_slug", "Invalid game id", 0}));
    EXPECT_EQ(commands::update_game(app, "g").error(), (AppError{"no_update", "No update available", 0}));
}

// With automatic updating on, a check queues each idle game's update and defers the update of a
// running game. With it off, both updates are only stored.
TEST(GameUpdateStart, AutomaticUpdatingAfterACheck) {
    const json updates = json::array({{{"slug", "idle"}, {"to", "2.0"}, {"build", {{"id", 2}, {"version", "2.0"}}}},
                                      {{"slug", "playing"}, {"to", "2.0"}, {"build", {{"id", 2}, {"version", "2.0"}}}}});
    for (const bool automatic : {true, false}) {
        SCOPED_TRACE(automatic ? "on" : "off");
        UpdateEnv env(json{{"updates", updates}});
        env.state().settings.write([&](Settings& s) { s.auto_update_games = automatic; });
        env.state().installs.set({{"idle", installed("idle", "1.0", 1)}, {"playing", installed("playing", "1.0", 1)}});
        env.state().running.set({{"playing", std::chrono::steady_clock::now()}});
        ASSERT_TRUE(env.check().ok());
        EXPECT_EQ(env.state().updates.copy().size(), 2u);
        const auto queue = queued(env.state());
        if (automatic) {
            ASSERT_EQ(queue.size(), 1u);
            EXPECT_EQ(queue[0].slug, "idle");
            EXPECT_EQ(env.state().deferred_updates.copy(), (std::unordered_set<std::string>{"playing"}));
        } else {
            EXPECT_TRUE(queue.empty());
            EXPECT_TRUE(env.state().deferred_updates.copy().empty());
        }
    }
}

// A deferred update waits for the game's session to end. Recording the playtime clears the
// deferral and queues the download.
TEST(GameUpdateStart, RunningGameUpdatesWhenItsSessionEnds) {
    TempDir dir;
    FakeApp app;
    app.manage_state(FakeApp::make_state(dir.path()));
    AppState& state = app.state();
    state.installs.set({{"g", installed("g", "1.0", 1)}});
    state.updates.set({{"g", json{{"slug", "g"}, {"to", "2.0"}, {"build", {{"id", 2}, {"version", "2.0"}}}}}});
    state.running.set({{"g", std::chrono::steady_clock::now()}});

    ASSERT_TRUE(commands::update_game(app, "g").ok());
    EXPECT_TRUE(queued(state).empty());
    EXPECT_EQ(state.deferred_updates.copy().count("g"), 1u);

    testing::run_task(app, record_playtime(app, "g", 0));
    EXPECT_TRUE(state.deferred_updates.copy().empty());
    const auto queue = queued(state);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].version, "2.0");
}

// ---- commands ----------------------------------------------------------------------------

TEST(GameUpdateCommands, CheckAnswersTheWholeListOrTheError) {
    // The command returns the whole reply list, ghost included, while the store keeps only the
    // installed game's entry. A failing reply gives the body's own error code, "nope".
    UpdateEnv env(json{{"updates", json::array({{{"slug", "ghost"}, {"to", "2"}}, {{"slug", "g"}, {"to", "2"}}})}});
    env.state().installs.set({{"g", installed("g", "1.0", 1)}});
    auto answer = testing::run_task(env.app, commands::check_game_updates(env.app));
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer.value(), json::parse(R"([{"slug":"ghost","to":"2"},{"slug":"g","to":"2"}])"));
    EXPECT_EQ(env.state().updates.copy().size(), 1u);

    UpdateEnv failing(json{{"error", "nope"}}, 500);
    failing.state().installs.set({{"g", installed("g", "1.0", 1)}});
    auto refused = testing::run_task(failing.app, commands::check_game_updates(failing.app));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, "nope");
}

// Only a switch from off to on starts a check. wait_for_events waits for that background check to
// emit its event before the request count is read.
TEST(GameUpdateCommands, SwitchingAutomaticUpdatesOnRunsOneCheck) {
    UpdateEnv env(json{{"updates", json::array()}});
    env.state().installs.set({{"g", installed("g", "1.0", 1)}});
    ASSERT_TRUE(commands::settings_set(env.app, json{{"auto_update_games", false}}).ok());
    ASSERT_TRUE(commands::settings_set(env.app, json{{"auto_update_games", true}}).ok());
    ASSERT_TRUE(env.app.wait_for_events(kEvent, 1));
    EXPECT_EQ(env.server.request_count(), 1u);
    // Already on: no second check.
    ASSERT_TRUE(commands::settings_set(env.app, json{{"auto_update_games", true}}).ok());
    // The pause gives any second background check time to reach the server, so the unchanged count
    // means none was started.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(env.server.request_count(), 1u);
}

}  // namespace
}  // namespace zv
