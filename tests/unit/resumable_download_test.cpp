/*
 * Tests for downloading a build so that it can be resumed. Each test describes a build (id, size,
 * sha256, up to two links) and runs download_build through a FakeApp against scripted local
 * servers or fixture files. It then checks the partial file, its metadata file, the requests each
 * server saw, the error returned and the progress events. The fixture gives every test a temporary
 * state folder, an install root with a .downloads folder, and one HTTP client whose read time-out
 * a case can shorten. Table tests loop over their cases and remove the partial file between cases;
 * the progress meter, Content-Range parsing, digest seeding and url_host are also called directly.
 */
#include "download/download_queue.h"
#include "download/resumable_download.h"
#include "disk/free_space.h"
#include "net/http_client.h"
#include "state/app_state.h"
#include "support/fake_app.h"
#include "support/small_disk.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::TempDir;
using testing::TestServer;

// Deterministic lowercase content of any size. The i / 13 term shifts the pattern every 13 bytes,
// so bytes 26 apart differ by two letters: at i = 0 the byte is 'a', at i = 26 it is (182 + 2) %
// 26 = 2, 'c'. A range served from the wrong offset therefore changes the file and its digest.
std::string make_content(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return out;
}

// The lowercase hex form returned here is what the metadata file records, even when a build lists
// its digest in upper case (see the first test).
std::string sha_of(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes.data(), bytes.size());
    return digest.hex();
}

// A file that does not exist reads as an empty string, because nothing is inserted from an
// unopened buffer. An expected "" therefore holds both for an emptied file and for a missing one.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Shared setup: members are built in declaration order (dir, app, root), so the temporary folder
// exists before the app's state points into it. The app is destroyed before the folder is removed.
class ResumableDownloadTest : public ::testing::Test {
protected:
    // State must be managed before use_read_timeout and resolve_install_root, since both reach it
    // through state().
    ResumableDownloadTest() {
        app.manage_state(FakeApp::make_state(dir.path()));
        // Generous, so that a busy machine never turns a slow answer into a failure; the
        // stall cases shorten it for themselves.
        use_read_timeout(std::chrono::seconds(10));
        root = resolve_install_root(state());
        fs::create_directories(root / ".downloads");
    }

    // Replaces both the download client and the general client with one object, so every request
    // of a run uses this time-out and this user agent. Calling it again mid-test discards the
    // previous client.
    void use_read_timeout(std::chrono::milliseconds timeout) {
        HttpClientConfig config;
        // The user agent checked verbatim by FreshDownloadWritesFileMetadataAndEvents.
        config.user_agent = "Zorvane-Launcher/0.1.0 (linux; x86_64)";
        config.connect_timeout = std::chrono::seconds(10);
        config.read_timeout = timeout;
        config.transparent_gzip = false;
        state().download_http = HttpClient::create(config);
        state().http = state().download_http;
    }

    AppState& state() { return app.state(); }


    // The first link becomes download_url and the second url. With no links neither key is set,
    // which is the "no download link" case; size and sha256 always describe the given content.
    json build(std::int64_t id, const std::string& content, std::vector<std::string> links) {
        json b{{"id", id}, {"size", content.size()}, {"sha256", sha_of(content)}};
        if (!links.empty()) b["download_url"] = links[0];
        if (links.size() > 1) b["url"] = links[1];
        return b;
    }

    // Without a control a fresh one is made, so runs that are not about pausing or cancelling
    // start neither paused nor cancelled. The partial path is computed the same way part()
    // computes it, so checks read the file the run wrote.
    Result<DownloadOutcome> run(const json& b, std::shared_ptr<DownloadControl> control = nullptr) {
        if (!control) control = std::make_shared<DownloadControl>();
        QueuedDownload job{"game", "Game", "1", b, control, {}};
        return testing::run_task(app, download_build(app, job, partial_download_path(root, "game", b)));
    }

    fs::path part(const json& b) { return partial_download_path(root, "game", b); }

    // Puts a queued row for "game" into the download queue, with zero totals. Tests that inspect
    // progress events call this first; the ChecksTable loop clears the rows after each case.
    void add_row() {
        state().downloads.with([](DownloadQueue& d) {
            d.entries.push_back(DownloadEntry{"game", "Game", "1", "queued", 0, 0, 0, std::nullopt, false});
        });
    }

    // A partial file with the metadata the run would write, as a paused run leaves it.
    void leave_partial(const json& b, std::string_view bytes) {
        // Writes the bytes and then metadata shaped like the file a fresh run writes. build_id is
        // copied from the build as is, and a build without sha256 or size records "" and 0.
        std::ofstream(part(b), std::ios::binary) << bytes;
        json meta{{"build_id", b["id"]}, {"sha256", b.value("sha256", "")}, {"size", b.value("size", 0)}};
        std::ofstream(partial_meta_path(part(b))) << meta.dump();
    }

    TempDir dir;
    FakeApp app;
    fs::path root;
};

// A full fresh run over 3 MiB + 17 bytes. The build lists its digest in upper case and the run
// must still complete, while the metadata keeps the lowercase form.
TEST_F(ResumableDownloadTest, FreshDownloadWritesFileMetadataAndEvents) {
    const std::string content = make_content(3 * 1024 * 1024 + 17);
    TestServer server([&](const RecordedRequest& r) { return serve_ranges(content, r); });
    json b = build(7, content, {server.url("/b.zip")});
    // An immediately invoked lambda that upper-cases the digest in place of the one build() set.
    b["sha256"] = [&] {
        std::string upper = sha_of(content);
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return upper;
    }();
    add_row();
    auto result = run(b);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, DownloadOutcome::Completed);
    EXPECT_EQ(read_all(part(b)), content);
    EXPECT_EQ(read_all(partial_meta_path(part(b))),
              R"({"build_id":7,"sha256":")" + sha_of(content) + R"(","size":)" + std::to_string(content.size()) + "}");
    auto requests = server.requests();
    // One request only: with no partial file there is no Range header. No Authorization header is
    // sent because no sign-in was set.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
    EXPECT_FALSE(requests[0].header("Range"));
    EXPECT_FALSE(requests[0].header("Authorization"));
    EXPECT_EQ(requests[0].header("User-Agent"), "Zorvane-Launcher/0.1.0 (linux; x86_64)");
    // The last progress event is the switch to verifying: every byte counted and the rate reset to
    // 0.
    auto events = app.events_named("dl://progress");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().payload["phase"], "verifying");
    EXPECT_EQ(events.back().payload["downloaded"], content.size());
    EXPECT_EQ(events.back().payload["bps"], 0);
}

// A partial file of have = 1 MiB + 3 bytes is left before each case, so every run must ask for
// "bytes=have-". Each server mode then answers that request differently, and only a matching 206
// or a plain 200 leads to the full file.
TEST_F(ResumableDownloadTest, ResumeTable) {
    const std::string content = make_content(2 * 1024 * 1024 + 5);
    const std::size_t have = 1024 * 1024 + 3;
    enum class Server { ranges, always_200, wrong_start, wrong_total, backwards };
    const struct {
        const char* name;
        Server server;
        bool ok;
        const char* error;
    } cases[] = {
        {"206 from the partial length is appended", Server::ranges, true, nullptr},
        {"200 restarts from byte 0", Server::always_200, true, nullptr},
        {"206 from another start empties the file", Server::wrong_start, false, "Download failed (HTTP 206)"},
        {"206 of another total empties the file", Server::wrong_total, false, "Download failed (HTTP 206)"},
        {"206 whose range ends before it starts empties the file", Server::backwards, false,
         "Download failed (HTTP 206)"},
    };
    // Every case reuses build id 3 and therefore the same partial path; the removal at the end of
    // the loop keeps one case's leftovers out of the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server([&](const RecordedRequest& r) {
            ScriptedReply reply = serve_ranges(content, r);
            // The ranged reply is thrown away for a plain one with the whole content, which the
            // download must write from byte 0 rather than append.
            if (c.server == Server::always_200) {
                reply = ScriptedReply{};
                reply.body = content;
            } else if (c.server == Server::wrong_start) {
                // A 206 that starts at byte 5 instead of at have, with the matching body, so only
                // the start position is wrong.
                reply.headers = {{"Content-Range", "bytes 5-" + std::to_string(content.size() - 1) + "/" +
                                                       std::to_string(content.size())}};
                reply.body = content.substr(5);
            } else if (c.server == Server::wrong_total) {
                // A Content-Range whose total (100) is not the build's size.
                reply.headers = {{"Content-Range", "bytes " + std::to_string(have) + "-99/100"}};
            } else if (c.server == Server::backwards) {
                // A range whose last byte (5) lies before its first (have).
                reply.headers = {{"Content-Range", "bytes " + std::to_string(have) + "-5/" + std::to_string(content.size())}};
            }
            return reply;
        });
        json b = build(3, content, {server.url("/b")});
        leave_partial(b, content.substr(0, have));
        auto result = run(b);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].header("Range"), "bytes=" + std::to_string(have) + "-");
        if (c.ok) {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(read_all(part(b)), content);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, c.error);
            EXPECT_EQ(result.error().status, 206);
            // On each rejected 206 the partial file is emptied, so the next run does not continue
            // from bytes it cannot trust.
            EXPECT_EQ(read_all(part(b)), "") << "the file and the digest start again from byte 0";
        }
        fs::remove(part(b));
    }
}

// Decisions taken from the partial file and metadata before any request: a file already complete,
// one too long, one whose metadata names another digest, how the id is written, and a build with
// no link.
TEST_F(ResumableDownloadTest, StartOfRunTable) {
    const std::string content = make_content(1000);
    TestServer server([&](const RecordedRequest& r) { return serve_ranges(content, r); });
    // Complete partial: verified without any request, even without a link.
    json complete = build(1, content, {});
    leave_partial(complete, content);
    auto result = run(complete);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(server.request_count(), 0u);

    // Longer than the size: deleted, downloaded from 0.
    json longer = build(2, content, {server.url("/b")});
    // Five extra bytes: the file is longer than the size, so the run deletes it and asks again
    // from byte 0 without a Range.
    leave_partial(longer, content + "extra");
    ASSERT_TRUE(run(longer));
    EXPECT_FALSE(server.requests().back().header("Range"));
    EXPECT_EQ(read_all(part(longer)), content);

    // Metadata of another digest: the partial file is not continued.
    json other = build(4, content, {server.url("/b")});
    leave_partial(other, content.substr(0, 10));
    // Overwrites the metadata leave_partial wrote, recording a digest other than the build's, so
    // the ten bytes already there are not continued.
    std::ofstream(partial_meta_path(part(other))) << R"({"build_id":4,"sha256":"00","size":1000})";
    ASSERT_TRUE(run(other));
    EXPECT_FALSE(server.requests().back().header("Range"));

    // An id of 7.0 is kept as it is in the metadata; a missing id is null.
    json fraction = json::parse(R"({"id": 7.0})");
    fraction["download_url"] = server.url("/b");
    ASSERT_TRUE(run(fraction));
    // Both the id of 7.0 and the missing id give the same partial path ending in game-0, so the
    // second run overwrites the metadata the first one left. sha256 and size are "" and 0 because
    // neither build has them.
    EXPECT_EQ(read_all(root / ".downloads" / "game-0.part.json"), R"({"build_id":7.0,"sha256":"","size":0})");
    json missing{{"download_url", server.url("/b")}};
    ASSERT_TRUE(run(missing));
    EXPECT_EQ(read_all(root / ".downloads" / "game-0.part.json"), R"({"build_id":null,"sha256":"","size":0})");

    // No link at all.
    auto none = run(json{{"id", 9}});
    ASSERT_FALSE(none);
    // The error carries no HTTP status (0).
    EXPECT_EQ(none.error(), (AppError{"no_url", "This build has no download link", 0}));
}

// One failure per case on the first link, with an optional second link that serves the file. A
// "failed" message means the attempt ended before the body started and an "interrupted" one means
// it ended after. Each failure is a download_failed error, with the HTTP status where there was
// one.
TEST_F(ResumableDownloadTest, AttemptFailuresTable) {
    const std::string content = make_content(200 * 1024);
    // A local port with nothing listening on it, so connecting is refused.
    const std::uint16_t refused = testing::closed_port();
    struct Case {
        const char* name;
        std::function<ScriptedReply(const RecordedRequest&)> first;
        bool second_ok;  // a second link serving the file
        std::optional<AppError> error;
        std::string link{};  // in place of the first server's link
        bool stalls = false;  // the reply stalls: a short read time-out keeps the case quick
    };
    // Makes a handler that answers with the given status and a body that is not the file.
    auto status = [](std::uint16_t s) {
        return [s](const RecordedRequest&) {
            ScriptedReply r;
            r.status = s;
            r.body = "not the file";
            return r;
        };
    };
    const Case cases[] = {
        {"404 then a good link", status(404), true, std::nullopt},
        {"404 and nothing else", status(404), false, AppError{"download_failed", "Download failed (HTTP 404)", 404}},
        {"500", status(500), false, AppError{"download_failed", "Download failed (HTTP 500)", 500}},
        {"dropped mid-body",
         [&](const RecordedRequest&) {
             ScriptedReply r;
             r.body = content;
             // The connection ends after 1000 bytes of body, so the error is an interruption
             // rather than a failure before the head.
             r.cut_after = 1000;
             return r;
         },
         false, AppError{"download_failed", "Download interrupted: network error", 0}},
        {"stalled body",
         [&](const RecordedRequest&) {
             ScriptedReply r;
             r.pieces = {content.substr(0, 100), content.substr(100)};
             // A one-minute pause after the first 100 bytes; with the 400 ms read time-out the
             // body times out once it has started.
             r.piece_delay = std::chrono::minutes(1);
             return r;
         },
         false, AppError{"download_failed", "Download interrupted: timed out", 0}, {}, true},
        {"stalled head",
         [&](const RecordedRequest&) {
             ScriptedReply r;
             // The head itself is delayed, so the time-out comes before any body and reads as
             // "failed" rather than "interrupted".
             r.head_delay = std::chrono::minutes(1);
             return r;
         },
         false, AppError{"download_failed", "Download failed: timed out", 0}, {}, true},
        // Before the head only a connection that could not be made is "can't connect".
        {"nothing listening", status(200), false, AppError{"download_failed", "Download failed: can't connect", 0},
         "http://127.0.0.1:" + std::to_string(refused) + "/x"},
        {"accepted and closed without reply",
         [&](const RecordedRequest&) {
             ScriptedReply r;
             r.drop_without_reply = true;
             return r;
         },
         false, AppError{"download_failed", "Download failed: network error", 0}},
        {"redirect loop",
         [&](const RecordedRequest&) {
             ScriptedReply r;
             r.status = 302;
             r.headers = {{"Location", "/a"}};
             return r;
         },
         false, AppError{"download_failed", "Download failed: network error", 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again in every case, so a stalling case's 400 ms never carries over to the next one.
        use_read_timeout(c.stalls ? std::chrono::milliseconds(400) : std::chrono::seconds(10));
        TestServer first(c.first);
        TestServer second([&](const RecordedRequest& r) { return serve_ranges(content, r); });
        // A case's own link, when it has one, replaces the first server's link; the second server
        // is linked only when second_ok is set.
        std::vector<std::string> links{c.link.empty() ? first.url("/a") : c.link};
        if (c.second_ok) links.push_back(second.url("/b"));
        json b = build(11, content, links);
        auto result = run(b);
        if (!c.error) {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(read_all(part(b)), content);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error) << result.error().message;
        }
        fs::remove(part(b));
    }

    // Nothing listening; an unparsable link.
    json b = build(12, content, {"http://127.0.0.1:" + std::to_string(refused) + "/x", "http://[::1"});
    auto result = run(b);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (AppError{"download_failed", "Download failed: network error", 0}));
    auto only = run(build(12, content, {"http://127.0.0.1:" + std::to_string(refused) + "/x"}));
    ASSERT_FALSE(only);
    EXPECT_EQ(only.error(), (AppError{"download_failed", "Download failed: can't connect", 0}));
}

// A partial file that can't be made (a folder stands at its name) fails the download as a
// disk error naming the file, and the folder stays as it was.
TEST_F(ResumableDownloadTest, APartialFileThatCantBeMadeIsNamed) {
    const std::string content = make_content(1024);
    TestServer server([&](const RecordedRequest& r) { return serve_ranges(content, r); });
    json b = build(13, content, {server.url("/a")});
    fs::create_directories(part(b) / "inside");
    auto result = run(b);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (AppError{"io", "Couldn't open " + part(b).string() + ": Is a directory", 0}));
    // The folder and its child are still there after the failure.
    EXPECT_TRUE(fs::is_directory(part(b) / "inside"));
}

// On a disk too small for it, a download of a known size is refused before anything is
// written, in the installation's words; a resumed download needs room only for its rest.
TEST_F(ResumableDownloadTest, ADownloadTheDiskCantHoldIsRefusedUnwritten) {
    // A small 1 MiB file system set up at root; the test is skipped where one cannot be made.
    testing::SmallDisk disk(root, 1024 * 1024);
    if (!disk.ok()) GTEST_SKIP() << disk.skipped;
    // The .downloads folder is made again once the small disk is in place.
    fs::create_directories(root / ".downloads");
    const std::string content = make_content(1000 * 1024);
    // 2000 KiB, twice the content, which cannot fit on the 1 MiB disk.
    const std::string twice = content + content;
    TestServer server([&](const RecordedRequest& r) { return serve_ranges(r.target == "/twice" ? twice : content, r); });

    // Too big: no request, no partial file, no metadata file.
    json whole = build(1, twice, {server.url("/twice")});
    // Read before the run, since the refusal message quotes the free space in byte_words form.
    const std::uint64_t free = disk.free_bytes();
    auto refused = run(whole);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (AppError{"io",
                                         "Couldn't install the game: the disk holding " + root.string() + " has " +
                                             byte_words(free) + " free, the build needs 2.0 MB",
                                         0}))
        << refused.error().message;
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_FALSE(fs::exists(part(whole)));
    EXPECT_FALSE(fs::exists(partial_meta_path(part(whole))));

    // 600 KiB of it already there: the 400 KiB missing fit in what is left.
    json resumed = build(2, content, {server.url("/b")});
    // 600 KiB written leaves less free space than the 1000 KiB build needs in full, but the 400
    // KiB still missing fit. The assertion below confirms the first half of that.
    leave_partial(resumed, content.substr(0, 600 * 1024));
    ASSERT_LT(disk.free_bytes(), content.size()) << "the whole build would not fit";
    auto result = run(resumed);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=" + std::to_string(600 * 1024) + "-");
    EXPECT_EQ(read_all(part(resumed)), content);
}

// A download that still meets a full disk (its size unknown, so nothing could be checked)
// deletes its partial file and metadata file with the failure, so the disk has its room
// back; another link is not tried, as it would only fill the disk again.
TEST_F(ResumableDownloadTest, AFullDiskDeletesThePartialDownload) {
    testing::SmallDisk disk(root, 1024 * 1024);
    if (!disk.ok()) GTEST_SKIP() << disk.skipped;
    fs::create_directories(root / ".downloads");
    TempDir fixtures;
    const std::string content = make_content(1536 * 1024);
    fs::create_directories(fixtures.path() / "builds");
    std::ofstream(fixtures.path() / "builds" / "big.zip", std::ios::binary) << content;
    state().fixtures_dir = fixtures.path();
    const struct {
        const char* name;
        bool fixture;
        std::size_t left;  // bytes a paused earlier run left
    } cases[] = {
        {"network", false, 0},
        {"network, resumed", false, 300 * 1024},
        {"fixture", true, 0},
    };
    std::int64_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server([&](const RecordedRequest& r) { return serve_ranges(content, r); });
        TestServer second([&](const RecordedRequest& r) { return serve_ranges(content, r); });
        // A new id for each case gives each its own partial path. The second server is linked as
        // url only to show that it is never asked.
        json b{{"id", id++}, {"download_url", c.fixture ? "fixture://builds/big.zip" : server.url("/b")}, {"url", second.url("/b")}};
        // Read before leave_partial, so "as it was" includes giving back the room the earlier
        // run's bytes took.
        const std::uint64_t free = disk.free_bytes();
        if (c.left > 0) leave_partial(b, content.substr(0, c.left));
        auto result = run(b);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), (AppError{"io",
                                            "Couldn't write " + part(b).string() +
                                                ": the disk is full (No space left on device); the partial download was deleted",
                                            0}))
            << result.error().message;
        EXPECT_FALSE(fs::exists(part(b)));
        EXPECT_FALSE(fs::exists(partial_meta_path(part(b))));
        EXPECT_EQ(disk.free_bytes(), free) << "the disk is as it was";
        EXPECT_EQ(second.request_count(), 0u);
    }
}

// The descriptors of this process open on `file` now.
int descriptors_on(const fs::path& file) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error) == file) ++count;
    }
    return count;
}

// Each attempt closes its partial file when it ends, before its outcome is told (so that a
// file deleted after a failure gives its room back at once), whoever still holds the
// attempt's writer: a completed body, a body broken off, and a pause.
TEST_F(ResumableDownloadTest, AnAttemptClosesItsPartialFileWhenItEnds) {
    const std::string content = make_content(3 * 1024 * 1024 + 5);
    const struct {
        const char* name;
        std::optional<std::size_t> cut_after;
        bool pause;
    } cases[] = {{"completed", std::nullopt, false}, {"broken off", 2 * 1024 * 1024 + 1, false}, {"paused", std::nullopt, true}};
    std::int64_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto control = std::make_shared<DownloadControl>();
        TestServer server([&](const RecordedRequest& r) {
            ScriptedReply reply = serve_ranges(content, r);
            reply.cut_after = c.cut_after;
            return reply;
        });
        json b = build(id++, content, {server.url("/b")});
        std::vector<int> open_at_end;
        // The hook records how many descriptors are open on the partial file each time an attempt
        // ends; a count of 0 at the first end shows the writer was already closed.
        download_testing::set_step_hook([&](std::string_view step) {
            if (step == "attempt-ended") open_at_end.push_back(descriptors_on(part(b)));
        });
        if (c.pause) control->paused.store(true);  // looked at when the first piece arrives
        auto result = run(b, control);
        // Cleared right after the run, because the hook holds references to b and open_at_end,
        // which leave scope when this iteration ends.
        download_testing::set_step_hook(nullptr);
        ASSERT_FALSE(open_at_end.empty());
        EXPECT_EQ(open_at_end.front(), 0) << "the partial file was still open when the attempt ended";
        if (c.pause) { EXPECT_TRUE(result && *result == DownloadOutcome::Paused); }
        if (!c.cut_after && !c.pause) { EXPECT_TRUE(result && *result == DownloadOutcome::Completed); }
    }
}

// A first run cut after 100 KiB keeps what arrived; a second run continues with a range starting
// at byte 102400, which is 100 * 1024.
TEST_F(ResumableDownloadTest, DropThenResumeAnd416) {
    const std::string content = make_content(300 * 1024);
    std::atomic<int> calls{0};
    // First answer: the whole file announced, cut after 100 KiB. Later answers: ranges.
    TestServer server([&](const RecordedRequest& r) {
        // Counts every request, so only the very first answer is the cut one; later runs get
        // ranged answers.
        if (calls++ == 0) {
            ScriptedReply reply;
            reply.body = content;
            reply.cut_after = 100 * 1024;
            return reply;
        }
        return serve_ranges(content, r);
    });
    json b = build(5, content, {server.url("/b")});
    auto first = run(b);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "Download interrupted: network error");
    EXPECT_EQ(read_all(part(b)), content.substr(0, 100 * 1024)) << "what arrived stays";
    auto second = run(b);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=102400-");
    EXPECT_EQ(read_all(part(b)), content);

    // A 416 completes only when the partial file holds exactly the size: here the first
    // link sends every byte but announces more, the second answers 416.
    TestServer liar([&](const RecordedRequest&) {
        ScriptedReply reply;
        reply.headers = {{"Content-Length", std::to_string(content.size() + 10)}};
        reply.body = content;
        reply.close_after = true;  // every byte, then the connection ends short of the announced length
        return reply;
    });
    TestServer range_end([&](const RecordedRequest&) {
        ScriptedReply reply;
        reply.status = 416;
        return reply;
    });
    json c = build(6, content, {liar.url("/a"), range_end.url("/b")});
    auto done = run(c);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(range_end.requests().at(0).header("Range"), "bytes=" + std::to_string(content.size()) + "-");

    // Without a size a 416 is a failure.
    json d{{"id", 8}, {"download_url", range_end.url("/b")}};
    leave_partial(d, "abc");
    auto refused = run(d);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (AppError{"download_failed", "Download failed (HTTP 416)", 416}));
}

TEST_F(ResumableDownloadTest, ChecksTable) {
    const std::string content = make_content(5000);
    TestServer server([&](const RecordedRequest& r) { return serve_ranges(content, r); });
    // A chunked reply carries no Content-Length, so the download has no length from the server
    // either.
    TestServer no_length([&](const RecordedRequest&) {
        ScriptedReply reply;
        reply.body = content;
        reply.chunked = true;
        return reply;
    });
    const struct {
        const char* name;
        json build;
        std::optional<AppError> error;
        bool part_left;
        bool meta_left;
    } cases[] = {
        {"size lie", json{{"id", 1}, {"size", 6000}, {"download_url", server.url("/b")}},
         AppError{"size_mismatch", "Download was incomplete. Try again.", 0}, false, true},
        {"digest lie", json{{"id", 2}, {"size", 5000}, {"sha256", std::string(64, 'a')}, {"download_url", server.url("/b")}},
         AppError{"checksum_mismatch", "Downloaded file failed verification (sha256). Try again.", 0}, false, false},
        {"no size, no length", json{{"id", 3}, {"download_url", no_length.url("/b")}}, std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        add_row();
        auto result = run(c.build);
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error);
        } else {
            ASSERT_TRUE(result) << result.error().message;
        }
        EXPECT_EQ(fs::exists(part(c.build)), c.part_left);
        EXPECT_EQ(fs::exists(partial_meta_path(part(c.build))), c.meta_left);
        // Clears the queue so each case's add_row starts from a single row.
        state().downloads.with([](DownloadQueue& d) { d.entries.clear(); });
    }
}

// The bearer token is sent only to the API's host, over the API base's scheme, on any port. It is
// never sent to another host name for the same loopback address, never to a link with user
// information, and never beyond a redirect.
TEST_F(ResumableDownloadTest, BearerTokenOnlyToTheApiHost) {
    const std::string content = make_content(100);
    TestServer files([&](const RecordedRequest& r) { return serve_ranges(content, r); });
    // Another host: the same loopback address under another name.
    TestServer elsewhere([&](const RecordedRequest& r) { return serve_ranges(content, r); });
    const std::string files_port = std::to_string(files.port());
    const std::string elsewhere_authority = "localhost:" + std::to_string(elsewhere.port());
    // Signs in with a token and an empty profile object, so every run below has a token it could
    // send.
    state().auth.set(Auth{"secret", json::object()});

    const struct {
        const char* name;
        std::string api;
        std::string link;
        TestServer* reached;
        std::string target;
        bool token;
    } cases[] = {
        {"the API host over the API base's scheme, another port", "http://127.0.0.1:1/api/v1", files.url("/a"),
         &files, "/a", true},
        {"the API host, but in clear text while the API base is https", "https://127.0.0.1:1/api/v1",
         files.url("/a"), &files, "/a", false},
        {"another host", "http://127.0.0.1:1/api/v1", "http://" + elsewhere_authority + "/b", &elsewhere, "/b", false},
        // The URL Standard reads "\" as "/": the host is the API's, and that is the host the
        // request goes to (a reader of RFC 3986 would see a user name and another host).
        {"a backslash before @", "http://127.0.0.1:1/api/v1",
         "http://127.0.0.1:" + files_port + "\\@" + elsewhere_authority + "/c", &files,
         "/@" + elsewhere_authority + "/c", true},
    };
    std::int64_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // api_override sets the API base whose host and scheme decide whether the token goes
        // along; its port (1) differs from every server's.
        state().api_override = c.api;
        auto result = run(build(id++, content, {c.link}));
        ASSERT_TRUE(result) << result.error().message;
        ASSERT_GE(c.reached->request_count(), 1u);
        const RecordedRequest last = c.reached->requests().back();
        EXPECT_EQ(last.target, c.target);
        if (c.token) {
            EXPECT_EQ(last.header("Authorization"), "Bearer secret");
        } else {
            EXPECT_FALSE(last.header("Authorization"));
        }
    }
    // Checked over every request the other host saw, including those made while following
    // redirects.
    for (const auto& r : elsewhere.requests()) EXPECT_FALSE(r.header("Authorization")) << r.target;

    // A link with user information is refused unsent.
    state().api_override = "http://127.0.0.1:1/api/v1";
    const std::size_t before = files.request_count();
    // With a user name and password, with a user name only, and with an empty user name and a
    // password: each is refused before sending, so the files server's count stays the same.
    for (const std::string& link : {"http://user:pw@127.0.0.1:" + files_port + "/d", "http://user@127.0.0.1:" + files_port + "/d",
                                    "http://:pw@127.0.0.1:" + files_port + "/d"}) {
        auto refused = run(build(id++, content, {link}));
        ASSERT_FALSE(refused) << link;
        EXPECT_EQ(refused.error(), (AppError{"download_failed", "Download failed: network error", 0})) << link;
    }
    EXPECT_EQ(files.request_count(), before);

    // Sent to the API's host, never carried along a redirect to another host or port.
    for (const std::string& to : {"http://" + elsewhere_authority + "/moved", files.url("/moved")}) {
        SCOPED_TRACE(to);
        TestServer redirect([&](const RecordedRequest&) {
            ScriptedReply reply;
            reply.status = 302;
            reply.headers = {{"Location", to}};
            return reply;
        });
        auto result = run(build(id++, content, {redirect.url("/r")}));
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(redirect.requests().back().header("Authorization"), "Bearer secret");
        // Links starting with localhost point at the other host's server; the rest point at the
        // files server.
        TestServer& reached = to.starts_with("http://localhost") ? elsewhere : files;
        EXPECT_EQ(reached.requests().back().target, "/moved");
        EXPECT_FALSE(reached.requests().back().header("Authorization"));
    }

    // Signing out removes the header on the same host that received it before.
    state().auth.set(std::nullopt);
    ASSERT_TRUE(run(build(id++, content, {files.url("/e")})));
    EXPECT_FALSE(files.requests().back().header("Authorization"));
}

TEST_F(ResumableDownloadTest, PauseAndCancelStopTheTransfer) {
    const std::string content = make_content(64 * 1024);
    // The flag is set before the run starts, so the transfer stops at its first check. The run
    // returns Paused or Cancelled as a success, leaves the second link untried, and keeps the
    // partial and metadata files in both cases.
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancel" : "pause");
        TestServer first([&](const RecordedRequest& r) { return serve_ranges(content, r); });
        TestServer second([&](const RecordedRequest& r) { return serve_ranges(content, r); });
        auto control = std::make_shared<DownloadControl>();
        (cancel ? control->cancelled : control->paused).store(true);
        json b = build(cancel ? 2 : 1, content, {first.url("/a"), second.url("/b")});
        auto result = run(b, control);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(*result, cancel ? DownloadOutcome::Cancelled : DownloadOutcome::Paused);
        EXPECT_EQ(second.request_count(), 0u) << "the second link is not tried";
        EXPECT_TRUE(fs::exists(part(b)));
        EXPECT_TRUE(fs::exists(partial_meta_path(part(b))));
    }
}

TEST_F(ResumableDownloadTest, FixtureLinks) {
    TempDir fixtures;
    const std::string content = make_content(600);
    fs::create_directories(fixtures.path() / "builds");
    std::ofstream(fixtures.path() / "builds" / "g.zip", std::ios::binary) << content;
    // The second link holds ".." inside a file name; this run never reaches it because the first
    // link succeeds.
    const json b{{"id", 1},
                 {"size", 600},
                 {"sha256", sha_of(content)},
                 {"download_url", "fixture://builds/g.zip"},
                 {"url", "fixture://builds/x..zip"}};

    // Outside fixtures mode every fixture link is refused.
    auto disabled = run(b);
    ASSERT_FALSE(disabled);
    EXPECT_EQ(disabled.error(), (AppError{"download_failed", "fixtures disabled", 0}));

    // Fixtures mode is on once fixtures_dir is set.
    state().fixtures_dir = fixtures.path();
    add_row();
    const auto started = std::chrono::steady_clock::now();
    auto result = run(b);
    ASSERT_TRUE(result) << result.error().message;
    // At least 59 waits of 50 ms, matching the 600 bytes copied as 60 slices of 10 bytes with a
    // wait between each pair.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(59 * 50));
    EXPECT_EQ(read_all(part(b)), content);
    auto events = app.events_named("dl://progress");
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].payload["phase"], "downloading");
    EXPECT_EQ(events[0].payload["total"], 600);
    EXPECT_EQ(events[0].payload["downloaded"].get<std::uint64_t>() % 10, 0u) << "60 slices of 10 bytes";

    // Refused as a bad path, so ".." is rejected even when it is part of a file name.
    auto dots = run(json{{"id", 3}, {"download_url", "fixture://builds/x..zip"}});
    ASSERT_FALSE(dots);
    EXPECT_EQ(dots.error(), (AppError{"download_failed", "bad fixture path", 0}));

    auto missing = run(json{{"id", 2}, {"download_url", "fixture://builds/none.zip"}});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("fixture: ")) << missing.error().message;
}

// The meter is driven by a clock this test moves by hand. A report less than 150 ms after the last
// accepted one changes nothing. The first accepted report takes the raw rate, and later ones blend
// it as 0.3 of the new rate plus 0.7 of the old.
TEST_F(ResumableDownloadTest, ProgressMeterSmoothing) {
    add_row();
    std::chrono::steady_clock::time_point now{};
    // Starts at 0 bytes at time now, with a 0 rate.
    ProgressMeter meter{0, 0, now, [&now] { return now; }};
    report_download_progress(meter, app, "game", 5000, 0);
    now += std::chrono::milliseconds(149);
    report_download_progress(meter, app, "game", 5000, 0);
    EXPECT_TRUE(app.events_named("dl://progress").empty()) << "less than 150 ms: nothing changes";
    EXPECT_EQ(meter.last_bytes, 0u);
    EXPECT_EQ(meter.speed, 0);

    now += std::chrono::milliseconds(851);
    // Accepted 1000 ms after the start: (1000 - 0) bytes in 1 s gives a rate of 1000. The 5000
    // bytes reported earlier were never accepted, so they do not count.
    report_download_progress(meter, app, "game", 1000, 0);
    ASSERT_EQ(app.events_named("dl://progress").size(), 1u);
    EXPECT_EQ(meter.speed, 1000) << "the first accepted report takes the raw rate";
    auto row = app.events_named("dl://progress")[0].payload;
    EXPECT_EQ(row["phase"], "downloading");
    EXPECT_EQ(row["total"], 0) << "a zero total leaves the row's total";
    EXPECT_EQ(row["bps"], 1000);

    now += std::chrono::seconds(2);
    report_download_progress(meter, app, "game", 7000, 9000);
    // Two seconds later the raw rate is (7000 - 1000) / 2 = 3000, blended to 0.3 * 3000 + 0.7 *
    // 1000 = 1600.
    EXPECT_DOUBLE_EQ(meter.speed, 0.3 * 3000 + 0.7 * 1000);
    EXPECT_EQ(app.events_named("dl://progress")[1].payload["bps"], 1600);
    EXPECT_EQ(app.events_named("dl://progress")[1].payload["total"], 9000);
}

// The meter of a network attempt starts when the body starts, from the byte the answer
// continues: the wait for the head is not part of the first rate, and a 200 that restarts
// a resumed file is measured from byte 0. The clock reads one second later at every
// reading, and the server moves it on by ten seconds while the client waits for the head,
// so the first report covers exactly one second of body.
TEST_F(ResumableDownloadTest, ProgressMeterStartsWithTheBody) {
    const std::string content = make_content(600 * 1024);
    std::atomic<std::int64_t> clock_ms{0};
    // Every reading returns a time 1000 ms past the previous one: fetch_add returns the old value
    // and 1000 is added to it.
    MonotonicClock clock = [&clock_ms] {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_ms.fetch_add(1000) + 1000));
    };
    const std::size_t have = 400 * 1024;
    const struct {
        const char* name;
        std::size_t partial;
        bool honour_range;
        std::size_t start;  // the byte the answer continues
    } cases[] = {
        {"fresh download", 0, true, 0},
        {"resumed with a 206", have, true, have},
        {"resumed, restarted by a 200", have, false, 0},
    };
    std::int64_t id = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server([&](const RecordedRequest& r) {
            // Each request moves the clock on by ten seconds while the client waits for the head.
            // A meter started before the head would then report a rate far below the bytes
            // received.
            clock_ms.fetch_add(10000);
            if (c.honour_range) return serve_ranges(content, r);
            ScriptedReply reply;
            reply.body = content;
            return reply;
        });
        json b = build(id++, content, {server.url("/b")});
        if (c.partial > 0) leave_partial(b, content.substr(0, c.partial));
        // Clears the queue and notes how many progress events exist, so only this case's events
        // are searched for its first "downloading" report.
        state().downloads.with([](DownloadQueue& d) { d.entries.clear(); });
        const std::size_t seen = app.events_named("dl://progress").size();
        add_row();
        QueuedDownload job{"game", "Game", "1", b, std::make_shared<DownloadControl>(), {}};
        auto result = testing::run_task(app, download_build(app, job, part(b), clock));
        ASSERT_TRUE(result) << result.error().message;
        std::optional<json> first;
        const auto events = app.events_named("dl://progress");
        for (std::size_t i = seen; i < events.size(); ++i) {
            const auto& e = events[i];
            if (e.payload["phase"] == "downloading") {
                first = e.payload;
                break;
            }
        }
        ASSERT_TRUE(first);
        const auto downloaded = (*first)["downloaded"].get<std::uint64_t>();
        EXPECT_GT(downloaded, c.start);
        // Exactly one second passes between the meter's start and its first report, so the rate
        // equals the bytes received since start. Start is 0 for a fresh run or for a 200 that
        // restarts, and have for a 206.
        EXPECT_EQ((*first)["bps"].get<std::uint64_t>(), downloaded - c.start);
        EXPECT_EQ(read_all(part(b)), content);
    }
}

// A table of texts with the range each must parse to, or nullopt where it must be rejected.
TEST(ContentRange, ReadAsRfc9110Says) {
    const struct {
        const char* text;
        std::optional<ContentRange> range;
    } cases[] = {
        {"bytes 0-9/10", ContentRange{0, 9, 10}},
        {"bytes 5-9/*", ContentRange{5, 9, std::nullopt}},
        {"Bytes 7-7/8", ContentRange{7, 7, 8}},
        {"bytes 0-18446744073709551614/18446744073709551615", ContentRange{0, 18446744073709551614ull, 18446744073709551615ull}},
        {"bytes 10-5/20", std::nullopt},  // last before first
        {"bytes 5-/10", std::nullopt},    // no last position
        {"bytes -5/10", std::nullopt},    // no first position
        {"bytes 0-9/5", std::nullopt},    // beyond the complete length
        {"bytes 0-9/9", std::nullopt},    // last must be below the complete length
        {"bytes  0-9/10", std::nullopt},  // two spaces
        {"bytes\t0-9/10", std::nullopt},
        {"bytes 0-9", std::nullopt},
        {"bytes */10", std::nullopt},  // the unsatisfied-range form belongs to a 416
        {"bytes 0-9/", std::nullopt},
        {"bytes 0-9/10x", std::nullopt},
        {"bytes +0-9/10", std::nullopt},
        {"bytes 0-+9/10", std::nullopt},
        {"bytes 0 -9/10", std::nullopt},
        {"bytes 0-9/1 0", std::nullopt},
        {"bytes 0-18446744073709551616/*", std::nullopt},
        {"bytes=0-9/10", std::nullopt},
        {"items 0-9/10", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto range = parse_content_range(c.text);
        ASSERT_EQ(range.has_value(), c.range.has_value());
        if (!range) continue;
        EXPECT_EQ(range->first, c.range->first);
        EXPECT_EQ(range->last, c.range->last);
        EXPECT_EQ(range->complete, c.range->complete);
    }
}

// hash_partial_file returns the byte count of the partial file and a digest already fed with those
// bytes. A missing file gives 0 bytes and the digest of nothing.
TEST_F(ResumableDownloadTest, DigestSeedCoversTheFile) {
    const std::string content = make_content(3 * 1024 * 1024 + 1);
    const fs::path file = dir.path() / "f.part";
    std::ofstream(file, std::ios::binary) << content;
    auto [bytes, digest] = hash_partial_file(file, true);
    EXPECT_EQ(bytes, content.size());
    EXPECT_EQ(digest.hex(), sha_of(content));
    auto [none, fresh] = hash_partial_file(dir.path() / "missing");
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(fresh.hex(), sha_of(""));

    // url_host lowercases the host and drops the port. An IPv6 host keeps its brackets, and text
    // that is not a URL gives no host.
    EXPECT_EQ(url_host("HTTP://Example.COM:8080/x"), "example.com");
    EXPECT_EQ(url_host("http://[::1]:5/"), "[::1]");
    EXPECT_FALSE(url_host("not a url"));
}

}  // namespace
}  // namespace zv
