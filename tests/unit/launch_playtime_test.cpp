// Playtime recording against a loopback service: the end of a session reported or kept in
// "pending-playtime.json", the flush of that file, its serialised read-change-write, a
// failed write that loses nothing, and the flush after a sign-in.
#include "launch/playtime.h"

#include "auth/signin.h"
#include "disk/own_files.h"
#include "download/download_queue.h"
#include "state/app_state.h"
#include "state/files.h"
#include "state/records.h"
#include "api_test_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace zv {
namespace {

using namespace std::chrono_literals;
using testing::ApiEnv;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::run_task;

namespace fs = std::filesystem;

// Builds a scripted reply with the given status. Only statuses of 300 and above get a JSON error
// body, so a 204 reply carries no body at all.
ScriptedReply status_reply(std::uint16_t status) {
    ScriptedReply reply;
    reply.status = status;
    if (status >= 300) {
        reply.headers = {{"Content-Type", "application/json"}};
        reply.body = R"({"error":"nope"})";
    }
    return reply;
}

// A reply the loopback server drops without answering, which the session-end test uses as its
// "unreachable" service.
ScriptedReply dropped() {
    ScriptedReply reply;
    reply.drop_without_reply = true;
    return reply;
}

// The pending file sits directly in the state's data directory, the same path the code under test
// reads and rewrites.
fs::path pending_file(ApiEnv& env) { return env.state().data_dir / kPendingPlaytimeFile; }

// Creates the parent directories first, so a case can write the file before anything else has made
// the data directory. Binary mode keeps the bytes exact for the byte-for-byte comparisons in the
// flush test.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The pending file as JSON, or null when it is missing.
json pending_json(ApiEnv& env) {
    // A missing file gives json(), which is null. So json() in the case tables means "the file
    // does not exist", not "the file holds null".
    auto bytes = read_file_bytes(pending_file(env));
    return bytes ? json::parse(*bytes) : json();
}

// One string per recorded request, in the order the server recorded them, as method, target and
// body joined by spaces. The string is empty when nothing was sent.
std::vector<std::string> played_targets(ApiEnv& env) {
    std::vector<std::string> out;
    for (const auto& request : env.server.requests()) out.push_back(request.method + " " + request.target + " " + request.body);
    return out;
}

TEST(Playtime, LoadReadsOneObjectOfUnsignedSecondsOrNothing) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "pending-playtime.json";
    struct Case {
        const char* text;
        std::optional<PendingPlaytimeMap> expected;
    };
    // Each case is written to the same path in turn. The largest unsigned 64-bit value is
    // accepted, but one more is not. 7.0 is rejected even though it is whole, and so are a
    // top-level array, trailing text after the object, and an empty file.
    const Case cases[] = {
        {" {\"a\": 3, \"b\": 18446744073709551615}\n", PendingPlaytimeMap{{"a", 3}, {"b", 18446744073709551615ull}}},
        {"{}", PendingPlaytimeMap{}},
        {"{\"a\": -1}", std::nullopt},
        {"{\"a\": 1.5}", std::nullopt},
        {"{\"a\": 7.0}", std::nullopt},
        {"{\"a\": \"3\"}", std::nullopt},
        {"{\"a\": null}", std::nullopt},
        {"{\"a\": 18446744073709551616}", std::nullopt},
        {"[1]", std::nullopt},
        {"{\"a\": 1} x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_text(file, c.text);
        EXPECT_EQ(load_pending_playtime(file), c.expected);
    }
    // Once the file is removed, a missing file loads as nullopt, the same result as an unreadable
    // one.
    fs::remove(file);
    EXPECT_EQ(load_pending_playtime(file), std::nullopt);
}

TEST(Playtime, WholeSecondsDropTheFractionAndNeverGoBelowZero) {
    // The start lies far from the clock's zero, so a negative elapsed time gives an end before the
    // start without the sum leaving the clock's range.
    const auto start = std::chrono::steady_clock::time_point{} + 1000h;
    struct Case {
        std::chrono::nanoseconds elapsed;
        std::uint64_t seconds;
    };
    const Case cases[] = {
        {90400ms, 90}, {999ms, 0}, {1000ms, 1}, {0ms, 0}, {-1ns, 0}, {-5s, 0}, {100h, 360000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.elapsed.count());
        EXPECT_EQ(whole_seconds_between(start, start + c.elapsed), c.seconds);
    }
}

TEST(Playtime, SessionEndsAreReportedOrKeptPending) {
    enum class Service { ok, unreachable, refused, unauthorized };
    struct Case {
        const char* name;
        bool signed_in;
        Service service;
        std::uint64_t seconds;
        std::optional<std::string> file_before;
        json file_after;  // null: no file
        bool request;
        bool library_changed;
        bool signed_out_after;
    };
    // Signed-out seconds are added to the slug's stored value (30 + 45 = 75) or become a new key
    // beside other games. A file with a negative value is replaced by an object holding only this
    // session. Zero seconds sends nothing, leaves the file and fires no library event.
    const Case cases[] = {
        {"signed in, reported", true, Service::ok, 30, std::nullopt, nullptr, true, true, false},
        {"signed out: no request", false, Service::ok, 30, std::nullopt, {{"g", 30}}, false, true, false},
        {"signed out, added to the slug's value", false, Service::ok, 45, R"({"g":30})", {{"g", 75}}, false, true, false},
        {"signed out, another game adds a key", false, Service::ok, 5, R"({"h":75})", {{"g", 5}, {"h", 75}}, false, true, false},
        {"unreachable", true, Service::unreachable, 30, std::nullopt, {{"g", 30}}, true, true, false},
        {"refused", true, Service::refused, 30, R"({"h":1})", {{"g", 30}, {"h", 1}}, true, true, false},
        {"401 signs out", true, Service::unauthorized, 30, std::nullopt, {{"g", 30}}, true, true, true},
        {"unreadable file starts anew", false, Service::ok, 30, R"({"g":-4,"h":2})", {{"g", 30}}, false, true, false},
        {"0 seconds: nothing", true, Service::ok, 0, std::nullopt, nullptr, false, false, false},
        {"0 seconds signed out: nothing", false, Service::ok, 0, R"({"g":3})", {{"g", 3}}, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reply depends only on the case's service. The return after the switch covers control
        // reaching past it, so the lambda returns on every path.
        ApiEnv env([&c](const RecordedRequest&) {
            switch (c.service) {
                case Service::ok: return status_reply(204);
                case Service::unreachable: return dropped();
                case Service::refused: return status_reply(500);
                case Service::unauthorized: return status_reply(401);
            }
            return status_reply(204);
        });
        if (c.signed_in) env.sign_in();
        if (c.file_before) write_text(pending_file(env), *c.file_before);
        // Marks "g" as running, so the test can check that ending the session clears the mark.
        env.state().running.with([](auto& running) { running["g"] = std::chrono::steady_clock::now(); });

        run_task(env.app, record_playtime(env.app, "g", c.seconds));

        EXPECT_FALSE(is_game_running(env.state(), "g"));
        const auto running = env.app.events_named("game://running");
        ASSERT_EQ(running.size(), 1u);
        EXPECT_EQ(running[0].text, R"({"running":false,"seconds":)" + std::to_string(c.seconds) + R"(,"slug":"g"})");
        // At most one POST with {"seconds":N} is expected per session end. Even the unreachable
        // case shows a single request.
        EXPECT_EQ(played_targets(env),
                  c.request ? std::vector<std::string>{"POST /api/v1/library/g/played {\"seconds\":" + std::to_string(c.seconds) + "}"}
                            : std::vector<std::string>{});
        EXPECT_EQ(pending_json(env), c.file_after);
        EXPECT_EQ(env.app.events_named("library://changed").size(), c.library_changed ? 1u : 0u);
        if (c.library_changed) {
            EXPECT_EQ(env.app.events_named("library://changed")[0].text, "null");
        }
        // The state should be signed in afterwards only when it was signed in before and the
        // service did not answer 401.
        EXPECT_EQ(env.signed_in(), c.signed_in && !c.signed_out_after);
    }
}

TEST(Playtime, AnUpdatePutOffWhileTheGameRanStartsWhenTheSessionEnds) {
    // Both zero and twelve seconds are run, to show that the deferred update starts regardless of
    // the time played.
    for (const std::uint64_t seconds : {0u, 12u}) {
        SCOPED_TRACE(seconds);
        ApiEnv env;
        AppState& state = env.state();
        InstallRecord record;
        record.slug = "g";
        record.title = "Game";
        record.version = "1.0";
        // "g" is installed at 1.0 with a stored update to 2.0. "h" has a stored update but is not
        // the game ending. "gone" is deferred and running but has neither an install nor a stored
        // update.
        state.installs.set({{"g", record}});
        state.updates.set({{"g", json{{"slug", "g"}, {"to", "2.0"}, {"build", {{"id", 2}, {"version", "2.0"}}}}},
                           {"h", json{{"slug", "h"}, {"to", "3.0"}}}});
        state.deferred_updates.set({"g", "h", "gone"});
        state.running.set({{"g", std::chrono::steady_clock::now()}, {"gone", std::chrono::steady_clock::now()}});

        // Ending "g" should queue exactly one download, g's update to 2.0, and clear only g's
        // deferred mark. "h" stays deferred.
        run_task(env.app, record_playtime(env.app, "g", seconds));
        auto queue = state.downloads.with([](DownloadQueue& downloads) { return downloads.queue; });
        ASSERT_EQ(queue.size(), 1u);
        EXPECT_EQ(queue[0].slug, "g");
        EXPECT_EQ(queue[0].version, "2.0");
        EXPECT_EQ(state.deferred_updates.copy(), (std::unordered_set<std::string>{"h", "gone"}));

        // No update stored any more: the failure is dropped.
        run_task(env.app, record_playtime(env.app, "gone", seconds));
        // For "gone" the deferred mark is removed, yet the queue still holds only g's download.
        EXPECT_EQ(state.deferred_updates.copy(), (std::unordered_set<std::string>{"h"}));
        EXPECT_EQ(state.downloads.with([](DownloadQueue& downloads) { return downloads.queue.size(); }), 1u);
    }
}

TEST(Playtime, FlushSendsEachEntryAndKeepsOnlyTheFailedOnes) {
    struct Case {
        const char* name;
        bool signed_in;
        std::optional<std::string> file_before;
        std::vector<std::string> failing;  // slugs the service refuses
        std::size_t requests;
        std::optional<json> file_after;  // nothing: the file is left byte for byte
        bool library_changed;
        // Every case's file gets this mode after writing unless the case overrides it; only the
        // last case overrides it.
        mode_t mode = 0600;  // of the file before
    };
    // With three entries and "b" refused, three requests go out and only b stays.
    // 9223372036854775808 is one above the largest signed 64-bit value. A 0666 file is left unsent
    // and unchanged. A key with path characters is dropped without a request.
    const Case cases[] = {
        {"one of three fails", true, R"({"a":10,"b":20,"c":30})", {"b"}, 3, json{{"b", 20}}, true},
        {"all sent: file deleted", true, R"({"a":10,"b":20})", {}, 2, json(), true},
        {"all fail: kept whole", true, R"({"a":10,"b":20})", {"a", "b"}, 2, json{{"a", 10}, {"b", 20}}, true},
        {"signed out", false, R"({"a":10})", {}, 0, std::nullopt, false},
        {"no file", true, std::nullopt, {}, 0, json(), false},
        {"empty object", true, "{ }", {}, 0, std::nullopt, false},
        {"negative value: counts as absent", true, R"({"a":-1,"b":3})", {}, 0, std::nullopt, false},
        {"fraction: counts as absent", true, R"({"a":1.5})", {}, 0, std::nullopt, false},
        {"a key that is no slug is never sent", true, R"({"../../auth/login":5,"a":1})", {}, 1, json(), true},
        {"0 seconds: dropped without a request", true, R"({"a":0,"b":5})", {}, 1, json(), true},
        {"0 seconds beside a failure", true, R"({"a":0,"b":5})", {"b"}, 1, json{{"b", 5}}, true},
        {"the largest value goes in one request", true, R"({"a":18446744073709551615})", {}, 1, json(), true},
        {"above the signed range, kept whole when refused", true, R"({"a":9223372036854775808})", {"a"}, 1,
         json{{"a", 9223372036854775808ull}}, true},
        {"a file others can change: not used", true, R"({"a":987654321})", {}, 0, std::nullopt, false, 0666},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The service answers 503 for any slug listed as failing and 204 for every other request.
        ApiEnv env([&c](const RecordedRequest& request) {
            for (const auto& slug : c.failing) {
                if (request.target == "/api/v1/library/" + slug + "/played") return status_reply(503);
            }
            return status_reply(204);
        });
        if (c.signed_in) env.sign_in();
        if (c.file_before) {
            write_text(pending_file(env), *c.file_before);
            // The mode is set after writing, so the flush sees exactly the case's mode. chmod is
            // not reduced by the umask, unlike the mode given at creation.
            ASSERT_EQ(::chmod(pending_file(env).c_str(), c.mode), 0);
        }

        run_task(env.app, flush_pending_playtime(env.app));

        EXPECT_EQ(env.server.request_count(), c.requests);
        for (const auto& request : env.server.requests()) {
            // The slug lies between the 16-character prefix and "/played". For
            // "/api/v1/library/b/played" (24 characters) the length is 24 − 23 = 1, which gives
            // "b".
            const std::string slug = request.target.substr(std::string("/api/v1/library/").size(),
                                                           request.target.size() - std::string("/api/v1/library//played").size());
            EXPECT_EQ(request.method, "POST");
            // Each body carries the file's own value for that slug, so even 18446744073709551615
            // goes out whole in one request.
            EXPECT_EQ(json::parse(request.body), json({{"seconds", json::parse(*c.file_before)[slug]}}));
        }
        // When no content is expected afterwards but a file was written, the file must still hold
        // exactly the bytes the case wrote.
        if (c.file_after) {
            EXPECT_EQ(pending_json(env), *c.file_after);
        } else if (c.file_before) {
            EXPECT_EQ(read_file_bytes(pending_file(env)), *c.file_before);
        }
        EXPECT_EQ(env.app.events_named("library://changed").size(), c.library_changed ? 1u : 0u);

        // The next flush sends only what was kept, each entry once more.
        const std::size_t kept = c.file_after && c.file_after->is_object() ? c.file_after->size() : 0;
        run_task(env.app, flush_pending_playtime(env.app));
        EXPECT_EQ(env.server.request_count(), c.requests + kept);
        EXPECT_EQ(env.app.events_named("library://changed").size(), (c.library_changed ? 1u : 0u) + (kept > 0 ? 1u : 0u));
    }
}

TEST(Playtime, SessionRecordedWhileAFlushSendsIsKept) {
    // The flush's report of "a" is held until the test lets it go; meanwhile sessions of
    // "a" and "b" fail to report and go to the file. The sent entry leaves, but the
    // seconds recorded after the flush read the file stay.
    struct Gate {
        // call_once lets both the explicit release and the guard's destructor open the gate,
        // without set_value being called a second time on the promise.
        std::promise<void> open;
        std::shared_future<void> opened = open.get_future().share();
        std::once_flag once;
        void release() { std::call_once(once, [this] { open.set_value(); }); }
    };
    // The gate and the flag are shared pointers, so the handler's copies and the test refer to the
    // same objects.
    auto gate = std::make_shared<Gate>();
    auto held = std::make_shared<std::atomic<bool>>(false);
    ApiEnv env([gate, held](const RecordedRequest& request) {
        // Only the first report of "a" is held, because exchange returns false just once. Every
        // later request gets 500, so the sessions recorded meanwhile fail and go to the file.
        if (request.target == "/api/v1/library/a/played" && !held->exchange(true)) {
            gate->opened.wait();
            return status_reply(204);
        }
        return status_reply(500);
    });
    // Opens the gate whenever the test leaves, by any path, so a held handler never waits forever.
    struct Release {
        Gate& gate;
        ~Release() { gate.release(); }
    } release{*gate};
    env.sign_in();
    write_text(pending_file(env), R"({"a":10})");

    // The flush runs on its own thread, because its first request blocks until the gate opens.
    std::thread flushing([&] { run_task(env.app, flush_pending_playtime(env.app)); });
    while (!held->load()) std::this_thread::sleep_for(5ms);
    run_task(env.app, record_playtime(env.app, "a", 7));
    run_task(env.app, record_playtime(env.app, "b", 20));
    // While the flush is held, the failed sessions add to the file: a = 10 + 7 = 17, and b = 20.
    EXPECT_EQ(pending_json(env), json({{"a", 17}, {"b", 20}}));
    gate->release();
    flushing.join();

    // After release, the flush removes only the 10 it sent, leaving a = 17 − 10 = 7. b is
    // untouched.
    EXPECT_EQ(pending_json(env), json({{"a", 7}, {"b", 20}}));
}

TEST(Playtime, TwoFlushesAtOnceSendEachEntryOnce) {
    ApiEnv env([](const RecordedRequest&) {
        ScriptedReply slow = status_reply(204);
        // The 100ms delay keeps both flushes in flight at the same time.
        slow.head_delay = 100ms;
        return slow;
    });
    env.sign_in();
    write_text(pending_file(env), R"({"a":10,"b":20})");
    std::thread first([&] { run_task(env.app, flush_pending_playtime(env.app)); });
    std::thread second([&] { run_task(env.app, flush_pending_playtime(env.app)); });
    first.join();
    second.join();
    // Two requests in total, one per entry: no entry is sent by both flushes.
    EXPECT_EQ(env.server.request_count(), 2u);
    EXPECT_EQ(pending_json(env), json());

    // While another launcher on the same home flushes (it holds the flush lock), this one
    // leaves the sending to it.
    write_text(pending_file(env), R"({"c":5})");
    // Holds the flush lock file the way another process would, so this process's flush must skip
    // sending.
    OwnLock other = lock_own_file(env.state().data_dir, std::string(kPlaytimeFlushLockFile));
    ASSERT_TRUE(other) << other.failure.words;
    run_task(env.app, flush_pending_playtime(env.app));
    EXPECT_EQ(env.server.request_count(), 2u);
    EXPECT_EQ(pending_json(env), json({{"c", 5}}));
    // Assigning an empty OwnLock gives up the held lock, so the next flush can take it and send
    // "c".
    other = OwnLock();
    run_task(env.app, flush_pending_playtime(env.app));
    EXPECT_EQ(env.server.request_count(), 3u);
    EXPECT_EQ(pending_json(env), json());
}

TEST(Playtime, SecondsOfAFailedWriteGoIntoTheNextWrite) {
    ApiEnv env([](const RecordedRequest& request) {
        return status_reply(request.target == "/api/v1/library/b/played" ? 500 : 204);
    });
    // A folder where the lock file must go makes every write fail; reads still work.
    const fs::path blocker = env.state().data_dir / kPendingPlaytimeLockFile;
    fs::remove(blocker);
    fs::create_directories(blocker);

    // Both writes fail, so the file stays absent. The 30 + 5 seconds are held in memory rather
    // than lost.
    run_task(env.app, record_playtime(env.app, "a", 30));
    run_task(env.app, record_playtime(env.app, "a", 5));
    EXPECT_EQ(pending_json(env), json());

    fs::remove(blocker);
    run_task(env.app, record_playtime(env.app, "b", 1));
    // The first write that succeeds carries the held 35 seconds for "a" along with b's 1.
    EXPECT_EQ(pending_json(env), json({{"a", 35}, {"b", 1}}));

    // A flush sends "a" but cannot rewrite the file: "a" stays out of every later write.
    env.sign_in();
    fs::remove(blocker);
    fs::create_directories(blocker);
    // "a" is accepted and "b" gets 500, making two requests. The rewrite fails, so the file still
    // shows both entries.
    run_task(env.app, flush_pending_playtime(env.app));
    EXPECT_EQ(env.server.request_count(), 2u);
    EXPECT_EQ(pending_json(env), json({{"a", 35}, {"b", 1}}));
    fs::remove(blocker);
    // Clearing the auth signs the state out, so the next session goes to the file instead of the
    // service.
    env.state().auth.set(std::nullopt);
    run_task(env.app, record_playtime(env.app, "c", 2));
    // This write also applies the removal of the sent "a": "b" stays and "c" is added.
    EXPECT_EQ(pending_json(env), json({{"b", 1}, {"c", 2}}));
}

TEST(Playtime, RefusedWith401TheSecondsReachTheServiceAfterTheNextSignIn) {
    std::atomic<bool> accept_reports{false};
    // Login returns the token "tok-2". Reports get 401 until accept_reports is set.
    ApiEnv env([&](const RecordedRequest& request) {
        if (request.target == "/api/v1/auth/login") {
            ScriptedReply reply = status_reply(200);
            reply.headers = {{"Content-Type", "application/json"}};
            reply.body = R"({"token":"tok-2","user":{"username":"ann"}})";
            return reply;
        }
        return status_reply(accept_reports ? 204 : 401);
    });
    env.sign_in();
    // The 401 signs the state out and keeps the 42 seconds pending.
    run_task(env.app, record_playtime(env.app, "g", 42));
    EXPECT_FALSE(env.signed_in());
    EXPECT_EQ(pending_json(env), json({{"g", 42}}));

    accept_reports = true;
    auto answer = run_task(env.app, auth_login(env.app, "ann", "secret"));
    ASSERT_TRUE(answer.ok());
    // The flush runs as its own task after the sign-in.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (fs::exists(pending_file(env)) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(pending_file(env)));
    const auto requests = env.server.requests();
    // Three requests are expected: the refused report, the login, and the flush's report sent with
    // the new token.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].target, "/api/v1/library/g/played");
    EXPECT_EQ(requests[2].body, R"({"seconds":42})");
    EXPECT_EQ(requests[2].header("Authorization"), "Bearer tok-2");
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

// Two launchers on one home record sessions at the same time: every second of both lands
// in the file (each change is read, applied and written under the lock file).
TEST(Playtime, TwoProcessesRecordingLoseNoSecond) {
    testing::TempDir dir;
    const fs::path data = dir.path() / "data";
    constexpr int kRounds = 60;
    pid_t children[2];
    for (int w = 0; w < 2; ++w) {
        // Two forked children share one data directory but each has its own AppState. Only the
        // lock file orders their read-change-write steps.
        children[w] = ::fork();
        ASSERT_GE(children[w], 0);
        if (children[w] == 0) {
            AppState state;
            state.data_dir = data;
            for (int i = 0; i < kRounds; ++i) {
                // Each round adds 1 second to "shared" and 2 seconds to the child's own key. Over
                // 60 rounds that is 60 per child for "shared" and 120 for each own key.
                keep_playtime_at_exit(state, "shared", 1);
                keep_playtime_at_exit(state, "own-" + std::to_string(w), 2);
            }
            // A child exits with 0 only when no added seconds remain unwritten in memory.
            const bool all_written = state.pending_playtime.with([](PendingPlaytime& p) { return p.added.empty(); });
            ::_exit(all_written ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        // Both children must have exited normally with status 0, meaning all of their changes
        // reached the file.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The file must hold 2 × 60 = 120 for "shared", and 120 for each own key.
    EXPECT_EQ(load_pending_playtime(data / kPendingPlaytimeFile),
              (PendingPlaytimeMap{{"shared", 2 * kRounds}, {"own-0", 2 * kRounds}, {"own-1", 2 * kRounds}}));
}

}  // namespace
}  // namespace zv
