#include "download/download_queue.h"
#include "worker/download_worker.h"
#include "placement/installs.h"
#include "download/resumable_download.h"
#include "net/http_client.h"
#include "state/app_state.h"
#include "state/files.h"
#include "support/archive_writers.h"
#include "support/fake_app.h"
#include "support/file_helpers.h"
#include "support/other_launcher.h"
#include "support/small_disk.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <unistd.h>
#include <sstream>
#include <map>
#include <mutex>
#include <stdexcept>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::TempDir;
using testing::TestServer;

std::string sha_of(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes.data(), bytes.size());
    return digest.hex();
}

class DownloadWorkerTest : public ::testing::Test {
protected:
    DownloadWorkerTest() {
        app.manage_state(FakeApp::make_state(dir.path()));
        HttpClientConfig config;
        config.read_timeout = std::chrono::seconds(10);
        config.transparent_gzip = false;
        state().download_http = HttpClient::create(config);
        state().http = HttpClient::create(HttpClientConfig{});
    }
    ~DownloadWorkerTest() override { app.runtime().stop(); }

    AppState& state() { return app.state(); }

    // Starts the worker with an installation step that records what it was given.
    void start_worker() {
        app.runtime().spawn_task("worker", [this] {
            return run_download_worker(app, [this](const fs::path& root, const std::string& slug, const std::string& title,
                                                   const std::string& version, const json& build,
                                                   const fs::path& file, int opened, const std::atomic<bool>* cancel) -> Result<InstallRecord> {
                {
                    std::lock_guard lock(mutex);
                    installed_files.push_back(file);
                    install_order.push_back(slug);
                }
                if (slug == "swapped") {
                    std::string bytes;
                    char buffer[4096];
                    for (off_t at = 0;;) {
                        const ssize_t n = ::pread(opened, buffer, sizeof buffer, at);
                        if (n <= 0) break;
                        bytes.append(buffer, static_cast<std::size_t>(n));
                        at += n;
                    }
                    std::lock_guard lock(mutex);
                    read_through[slug] = bytes;
                }
                if (slug == "throws") throw std::runtime_error("extraction blew up");
                if (slug == "stuck") {  // an installation that runs until it is cancelled
                    while (!cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    return AppError{"cancelled", "The installation was cancelled", 0};
                }
                if (slug == "refused") return AppError{"bad_archive", "The download is not a valid archive", 0};
                // The first build of "kept" displaced files of the user's (as the real step
                // notes what place_build reports).
                if (slug == "kept" && build.value("id", 0) == 1) {
                    PutBackReport report;
                    report.kept = {"/g/kept/a.old", "/g/kept/b.old"};
                    report.left = {"/g/.trash/kept-1-old/long"};
                    state().kept_files.with([&](auto& all) { all[slug] = kept_files_json(report); });
                }
                InstallRecord record;
                record.slug = slug;
                record.title = title;
                record.version = version;
                record.build_id = build.value("id", 0);
                record.dir = (root / slug).string();
                // The placement records the build, then fails on the save of installs.json
                // (as place_build does when it cannot be saved).
                if (slug.starts_with("unsaved")) {
                    if (auto failed = record_install(state(), record)) {
                        return AppError{"io", "The game was installed but the list of installed games couldn't be saved: " +
                                                  io_error_text(failed), 0};
                    }
                }
                // An earlier unfinished placement of another build is finished (and
                // recorded) first; this build's placement then fails.
                if (slug == "earlier") {
                    InstallRecord earlier = record;
                    earlier.build_id = 99;
                    (void)record_install(state(), earlier);
                    return AppError{"io", "The update could not be placed", 0};
                }
                return record;
            });
        });
    }

    json build_for(const std::string& content, const std::string& link, std::int64_t id = 1) {
        return json{{"id", id}, {"size", content.size()}, {"sha256", sha_of(content)}, {"download_url", link}};
    }

    std::vector<std::string> phases(const std::string& slug) {
        std::vector<std::string> out;
        for (const auto& e : app.events_named("dl://progress"))
            if (e.payload["slug"] == slug) out.push_back(e.payload["phase"]);
        return out;
    }

    // Waits until the slug's last emitted phase is `phase`.
    bool wait_phase(const std::string& slug, const std::string& phase, int ms = 8000) {
        for (int i = 0; i < ms / 10; ++i) {
            auto p = phases(slug);
            if (!p.empty() && p.back() == phase) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    TempDir dir;
    FakeApp app;
    std::mutex mutex;
    std::vector<fs::path> installed_files;
    std::vector<std::string> install_order;
    std::map<std::string, std::string> read_through;  // what the step read through the file it was handed
};

// The installation reads the download as it was checked, through the file the check
// opened, whatever takes the download's name afterwards: just after the check, and while
// the installation waits for another launcher's lock on the install folder.
TEST_F(DownloadWorkerTest, TheInstallationIsHandedTheCheckedFile) {
    const std::string content(5000, 's');
    TestServer server([&](const RecordedRequest& r) { return serve_ranges(content, r); });
    start_worker();
    const auto swap_in = [&](const fs::path& part) {
        fs::path swap = part;
        swap += ".other";
        testing::write_file(swap, "not the checked bytes");
        fs::rename(swap, part);
    };
    for (const bool at_the_check : {true, false}) {
        SCOPED_TRACE(at_the_check ? "swapped just after the check" : "swapped while the installation waits");
        const json build = build_for(content, server.url("/s"), at_the_check ? 1 : 2);
        const fs::path part = partial_download_path(resolve_install_root(state()), "swapped", build);
        std::optional<testing::OtherLauncher> other;
        if (at_the_check) {
            download_testing::set_step_hook([&](std::string_view step) {
                if (step == "checked") swap_in(part);
            });
        } else {
            other.emplace(resolve_install_root(state()));
            ASSERT_TRUE(other->held());
        }
        const auto dones = [&] {
            const auto p = phases("swapped");
            return std::count(p.begin(), p.end(), "done");
        };
        const auto done_before = dones();
        ASSERT_TRUE(enqueue_download(app, "swapped", "Swapped", "1", build));
        if (!at_the_check) {
            ASSERT_TRUE(wait_phase("swapped", "waiting"));
            swap_in(part);
            other->let_go();
        }
        for (int i = 0; i < 800 && dones() == done_before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GT(dones(), done_before);
        download_testing::set_step_hook(nullptr);
        std::lock_guard lock(mutex);
        EXPECT_EQ(read_through["swapped"], content);
        read_through.clear();
    }
}

// Two launchers sharing the install folder download the same build at once: the second is
// told at once who is downloading it, in words naming the partial file, and leaves the
// first's partial file alone; the first completes.
TEST_F(DownloadWorkerTest, ASecondDownloadOfTheSameBuildIsToldOfTheFirst) {
    const std::string content(2 * 1024 * 1024, 'd');
    TestServer server([&](const RecordedRequest& r) {
        ScriptedReply reply = serve_ranges(content, r);
        // Slow enough that the first download is still under way when the second starts.
        for (std::size_t at = 0; at < reply.body.size(); at += 128 * 1024) reply.pieces.push_back(reply.body.substr(at, 128 * 1024));
        reply.body.clear();
        reply.piece_delay = std::chrono::milliseconds(60);
        return reply;
    });
    const json build = build_for(content, server.url("/d"));
    start_worker();
    ASSERT_TRUE(enqueue_download(app, "game", "Game", "1", build));
    ASSERT_TRUE(wait_phase("game", "downloading"));

    // The other launcher: its own data, the same install folder.
    TempDir other_dir;
    FakeApp other;
    other.manage_state(FakeApp::make_state(other_dir.path()));
    other.state().default_install_root = resolve_install_root(state());
    other.state().download_http = state().download_http;
    other.state().http = state().http;
    std::atomic<int> other_installs{0};
    other.runtime().spawn_task("other worker", [&] {
        return run_download_worker(other, [&](const fs::path&, const std::string&, const std::string&, const std::string&, const json&,
                                              const fs::path&, int, const std::atomic<bool>*) -> Result<InstallRecord> {
            ++other_installs;
            return AppError{"io", "not here", 0};
        });
    });
    const std::size_t requests_before = server.request_count();
    ASSERT_TRUE(enqueue_download(other, "game", "Game", "1", build));
    std::optional<DownloadEntry> told;
    for (int i = 0; i < 800 && !told; ++i) {
        told = other.state().downloads.with([](const DownloadQueue& d) -> std::optional<DownloadEntry> {
            for (const auto& e : d.entries)
                if (e.slug == "game" && e.phase == "error") return e;
            return std::nullopt;
        });
        if (!told) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(told) << "the second download was never told";
    const fs::path part = partial_download_path(resolve_install_root(state()), "game", build);
    const std::string lock_file = part.string() + ".lock";
    EXPECT_TRUE(told->error->starts_with("Another download of this build is under way into " + part.string() + ": " + lock_file +
                                         " is held by "))
        << *told->error;
    EXPECT_NE(told->error->find("remove " + lock_file), std::string::npos) << *told->error;
    EXPECT_EQ(server.request_count(), requests_before) << "the second download fetched the build too";
    EXPECT_EQ(other_installs.load(), 0);

    ASSERT_TRUE(wait_phase("game", "done"));
    // The build's lock file goes with its work: nothing is left in the downloads folder.
    for (int i = 0; i < 1000 && fs::exists(lock_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(lock_file));
    std::lock_guard lock(mutex);
    EXPECT_EQ(install_order, std::vector<std::string>{"game"});
    other.runtime().stop();
}

// Where an update kept the user's files reaches the page once, with its "game://installed".
TEST_F(DownloadWorkerTest, KeptFilesAreToldOnceWithTheInstall) {
    const std::string content(1000, 'k');
    TestServer server([&](const RecordedRequest& r) { return serve_ranges(content, r); });
    start_worker();
    ASSERT_TRUE(enqueue_download(app, "kept", "Kept", "1", build_for(content, server.url("/1"))));
    ASSERT_TRUE(wait_phase("kept", "done"));
    ASSERT_TRUE(enqueue_download(app, "kept", "Kept", "2", build_for(content, server.url("/2"), 2)));
    ASSERT_TRUE(app.wait_for_events("game://installed", 2));
    auto installed = app.events_named("game://installed");
    ASSERT_EQ(installed.size(), 2u);
    EXPECT_EQ(installed[0].payload["kept"], (json{{"kept", {{"count", 2}, {"first", "/g/kept/a.old"}}},
                                                  {"left", {{"count", 1}, {"first", "/g/.trash/kept-1-old/long"}}}}));
    EXPECT_EQ(installed[0].payload["slug"], "kept");
    EXPECT_FALSE(installed[1].payload.contains("kept"));
}

TEST_F(DownloadWorkerTest, InstallsInQueueOrderSkippingPausedAndAnnounces) {
    const std::string content(70000, 'z');
    TestServer server([&](const RecordedRequest& r) { return serve_ranges(content, r); });
    state().updates.with([](auto& updates) { updates["b"] = json{{"slug", "b"}, {"to", "2"}}; });

    ASSERT_TRUE(enqueue_download(app, "held", "Held", "1", build_for(content, server.url("/h"))));
    pause_download(app, "held");
    ASSERT_TRUE(enqueue_download(app, "a", "A", "1", build_for(content, server.url("/a"))));
    ASSERT_TRUE(enqueue_download(app, "b", "B", "2", build_for(content, server.url("/b"), 2)));
    start_worker();
    ASSERT_TRUE(wait_phase("b", "done"));
    EXPECT_EQ(install_order, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(is_download_pending(app, "held")) << "a paused item stays queued";

    // For b: installed, then the remaining updates, then "done"; a had no update to drop.
    std::vector<std::string> names;
    for (const auto& e : app.events()) {
        if (e.name == "game://installed" || e.name == "updates://available" ||
            (e.name == "dl://progress" && e.payload["phase"] == "done"))
            names.push_back(e.name + (e.payload.is_object() ? ":" + e.payload.value("slug", "") : ""));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"game://installed:a", "dl://progress:a", "game://installed:b",
                                               "updates://available", "dl://progress:b"}));
    auto done = app.events_named("dl://progress").back().payload;
    EXPECT_EQ(done["downloaded"], done["total"]);
    EXPECT_EQ(done["bps"], 0);
    EXPECT_EQ(app.events_named("updates://available").back().text, "[]");
    auto a_phases = phases("a");
    std::erase(a_phases, "downloading");
    EXPECT_EQ(a_phases, (std::vector<std::string>{"queued", "verifying", "installing", "done"}));

    // Recorded, saved, the partial files gone, no rows left but the paused one.
    EXPECT_TRUE(state().installs.read([](const auto& i) { return i.contains("a") && i.contains("b"); }));
    auto table = read_json_file(state().data_dir / "installs.json");
    ASSERT_TRUE(table);
    EXPECT_EQ((*table)["a"], (resolve_install_root(state()) / "a").string());
    for (const auto& file : installed_files) {
        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(fs::exists(partial_meta_path(file)));
    }
    EXPECT_EQ(state().downloads.with([](const DownloadQueue& d) { return d.entries.size(); }), 1u);
    EXPECT_TRUE(server.requests().size() == 2u);
    EXPECT_FALSE(state().downloads.with([](const DownloadQueue& d) { return d.active.has_value(); }));
}

TEST_F(DownloadWorkerTest, FailuresEndInTheRowAndTheWorkerGoesOn) {
    const std::string content(1000, 'q');
    TestServer server([&](const RecordedRequest& r) { return serve_ranges(content, r); });
    TestServer missing(TestServer::always(ScriptedReply{.status = 404}));

    ASSERT_TRUE(enqueue_download(app, "gone", "Gone", "1", build_for(content, missing.url("/x"))));
    ASSERT_TRUE(enqueue_download(app, "refused", "R", "1", build_for(content, server.url("/r"))));
    ASSERT_TRUE(enqueue_download(app, "throws", "T", "1", build_for(content, server.url("/t"))));
    ASSERT_TRUE(enqueue_download(app, "fine", "F", "1", build_for(content, server.url("/f"))));
    start_worker();
    ASSERT_TRUE(wait_phase("fine", "done"));

    auto row = [&](const std::string& slug) {
        return state().downloads.with([&](const DownloadQueue& d) {
            for (const auto& e : d.entries)
                if (e.slug == slug) return e;
            return DownloadEntry{};
        });
    };
    EXPECT_EQ(row("gone").phase, "error");
    EXPECT_EQ(row("gone").error, "Download failed (HTTP 404)");
    EXPECT_EQ(row("refused").error, "The download is not a valid archive");
    EXPECT_EQ(row("throws").phase, "error");
    EXPECT_NE(row("throws").error.value_or("").find("extraction blew up"), std::string::npos);
    EXPECT_FALSE(is_download_pending(app, "gone"));
    // A failed build keeps its partial files, so queuing it again resumes.
    EXPECT_TRUE(fs::exists(installed_files[0]));
    EXPECT_TRUE(state().installs.read([](const auto& i) { return i.size() == 1 && i.contains("fine"); }));
}

// Before a build is downloaded, the install folder's disk must hold the download and what
// the installation unpacks beside it: an archive at least its own size again, a single
// file nothing more. A build that does not fit fails in its row, unrequested and unwritten.
TEST_F(DownloadWorkerTest, ABuildTheDiskCantHoldIsNotDownloaded) {
    const fs::path root = resolve_install_root(state());
    testing::SmallDisk disk(root, 1024 * 1024);
    if (!disk.ok()) GTEST_SKIP() << disk.skipped;
    const std::string content(600 * 1000, 'd');
    TestServer server([&](const RecordedRequest& r) { return serve_ranges(content, r); });
    const struct {
        const char* slug;
        json extra;
        bool fits;
    } cases[] = {
        {"zipped", {{"kind", "zip"}}, false},
        {"tarred", {{"filename", "Game.TAR.GZ"}}, false},
        {"single", {{"filename", "Game.AppImage"}}, true},
    };
    for (const auto& c : cases) {
        json build = build_for(content, server.url(std::string("/") + c.slug));
        build.update(c.extra);
        ASSERT_TRUE(enqueue_download(app, c.slug, c.slug, "1", build));
    }
    start_worker();
    ASSERT_TRUE(wait_phase("single", "done"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slug);
        if (c.fits) continue;
        const auto row = state().downloads.with([&](const DownloadQueue& d) {
            for (const auto& e : d.entries)
                if (e.slug == c.slug) return e;
            return DownloadEntry{};
        });
        EXPECT_EQ(row.phase, "error");
        const std::string error = row.error.value_or("");
        EXPECT_TRUE(error.starts_with("Couldn't install the game: the disk holding " + root.string() + " has ")) << error;
        EXPECT_TRUE(error.ends_with(" free, the build needs 1.2 MB")) << error;
        const json build = build_for(content, "");
        EXPECT_FALSE(fs::exists(partial_download_path(root, c.slug, build)));
        EXPECT_FALSE(fs::exists(partial_meta_path(partial_download_path(root, c.slug, build))));
    }
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/single");
}

TEST_F(DownloadWorkerTest, CancelDuringTheInstallationEndsCancelled) {
    const std::string content(1000, 'c');
    TestServer server([&](const RecordedRequest& r) { return serve_ranges(content, r); });
    ASSERT_TRUE(enqueue_download(app, "stuck", "S", "1", build_for(content, server.url("/s"))));
    start_worker();
    ASSERT_TRUE(wait_phase("stuck", "installing"));
    cancel_download(app, "stuck");
    ASSERT_TRUE(wait_phase("stuck", "cancelled"));
    EXPECT_FALSE(state().installs.read([](const auto& i) { return i.contains("stuck"); }));
    EXPECT_FALSE(fs::exists(installed_files.at(0)));
    EXPECT_FALSE(state().downloads.with([](const DownloadQueue& d) { return d.active.has_value(); }));
}

TEST_F(DownloadWorkerTest, UnwritableInstallRootFailsEachBuild) {
    const fs::path file = dir.path() / "a-file";
    std::ofstream(file) << "x";
    state().settings.write([&](Settings& s) { s.install_dir = (file / "games").string(); });
    ASSERT_TRUE(enqueue_download(app, "a", "A", "1", json{{"id", 1}, {"download_url", "http://127.0.0.1:1/"}}));
    start_worker();
    ASSERT_TRUE(wait_phase("a", "error"));
    auto last = app.events_named("dl://progress").back().payload;
    EXPECT_TRUE(last["error"].get<std::string>().starts_with("Can't write to the install folder: ")) << last.dump();
}

TEST_F(DownloadWorkerTest, PauseResumeAndCancelOfTheActiveBuild) {
    // A slow body: 40 pieces of 4 KiB, 300 ms apart, so that the pause and the cancel
    // below reach the transfer long before its end even on a busy machine; the resumed
    // body comes at once.
    std::string content;
    for (int i = 0; i < 40 * 4096; ++i) content += static_cast<char>('a' + i % 23);
    auto slow = [&](const RecordedRequest& r) {
        ScriptedReply reply = serve_ranges(content, r);
        std::string body = reply.body;
        reply.body.clear();
        for (std::size_t at = 0; at < body.size(); at += 4096) reply.pieces.push_back(body.substr(at, 4096));
        if (!r.header("Range")) reply.piece_delay = std::chrono::milliseconds(300);
        return reply;
    };
    TestServer server(slow);
    const json build = build_for(content, server.url("/p"));
    ASSERT_TRUE(enqueue_download(app, "p", "P", "1", build));
    start_worker();
    ASSERT_TRUE(wait_phase("p", "downloading"));
    pause_download(app, "p");
    // The transfer stops at its next piece and the build goes back to the queue.
    for (int i = 0; i < 3000 && state().downloads.with([](const DownloadQueue& d) { return d.queue.empty(); }); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(is_download_pending(app, "p"));
    EXPECT_FALSE(state().downloads.with([](const DownloadQueue& d) { return d.active.has_value(); }));
    const fs::path part = partial_download_path(resolve_install_root(state()), "p", build);
    const auto kept = fs::file_size(part);
    EXPECT_GT(kept, 0u);

    resume_download(app, "p");
    ASSERT_TRUE(wait_phase("p", "done"));
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=" + std::to_string(kept) + "-");

    // Cancel while it runs: files gone, "cancelled" announced, no row.
    const json second = build_for(content, server.url("/c"), 2);
    ASSERT_TRUE(enqueue_download(app, "c", "C", "1", second));
    ASSERT_TRUE(wait_phase("c", "downloading"));
    const fs::path part2 = partial_download_path(resolve_install_root(state()), "c", second);
    // The install folder setting moves while the build downloads: the files it uses still go.
    state().settings.write([&](Settings& s) { s.install_dir = (dir.path() / "elsewhere").string(); });
    cancel_download(app, "c");
    ASSERT_TRUE(wait_phase("c", "cancelled"));
    EXPECT_FALSE(fs::exists(part2));
    EXPECT_FALSE(fs::exists(partial_meta_path(part2)));
    EXPECT_FALSE(is_download_pending(app, "c"));
    EXPECT_EQ(state().downloads.with([](const DownloadQueue& d) { return d.entries.size(); }), 0u);
}

TEST_F(DownloadWorkerTest, SignedInAddsTheGameToTheLibrary) {
    const std::string content(100, 'l');
    TestServer api([&](const RecordedRequest& r) {
        if (r.target.starts_with("/api/v1/library/")) return ScriptedReply{.status = 500};
        return serve_ranges(content, r);
    });
    state().api_override = api.url("/api/v1");
    state().http = HttpClient::create(HttpClientConfig{});
    state().auth.set(Auth{"tok", json::object()});
    ASSERT_TRUE(enqueue_download(app, "lib", "L", "1", build_for(content, api.url("/file"))));
    start_worker();
    ASSERT_TRUE(wait_phase("lib", "done"));
    for (int i = 0; i < 300 && api.request_count() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto requests = api.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[1].target, "/api/v1/library/lib");
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

// The core and the page agree on what is installed: a build whose placement was recorded
// in the installs counts as installed even when installs.json could not be saved (the
// page hears "game://installed", the save is tried again later); a build that failed
// after an earlier placement was finished tells the page of the one in place.
TEST_F(DownloadWorkerTest, ARecordedPlacementIsAnnouncedEvenWhenItsSaveFails) {
    const std::string content(1000, 'u');
    TestServer server([&](const RecordedRequest& r) { return serve_ranges(content, r); });
    // A folder in the lock file's place: installs.json cannot be saved.
    const fs::path blocker = state().data_dir / "installs.lock";
    fs::create_directories(blocker);

    ASSERT_TRUE(enqueue_download(app, "unsaved", "U", "1", build_for(content, server.url("/u"), 5)));
    ASSERT_TRUE(enqueue_download(app, "earlier", "E", "1", build_for(content, server.url("/e"), 6)));
    start_worker();
    ASSERT_TRUE(wait_phase("unsaved", "done"));
    ASSERT_TRUE(wait_phase("earlier", "error"));

    std::map<std::string, std::int64_t> announced;
    for (const auto& e : app.events_named("game://installed")) announced[e.payload["slug"]] = e.payload["build_id"];
    EXPECT_EQ(announced, (std::map<std::string, std::int64_t>{{"unsaved", 5}, {"earlier", 99}}));
    EXPECT_EQ(find_install(state(), "unsaved").value().build_id, 5);
    EXPECT_EQ(find_install(state(), "earlier").value().build_id, 99);
    EXPECT_FALSE(fs::exists(installed_files.at(0))) << "the placed build's download is of no further use";
    auto saved = read_json_file(state().data_dir / "installs.json");
    EXPECT_FALSE(saved && saved->contains("unsaved"));

    // Once the file can be saved again, the background retry writes the record.
    fs::remove(blocker);
    bool written = false;
    for (int i = 0; i < 6000 && !written; ++i) {
        saved = read_json_file(state().data_dir / "installs.json");
        written = saved && saved->contains("unsaved");
        if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(written);
    EXPECT_EQ((*saved)["unsaved"], (resolve_install_root(state()) / "unsaved").string());
}

// A lone build whose save of installs.json failed: nothing else saves the file, so only
// the background retry writes the record once the file can be saved again.
TEST_F(DownloadWorkerTest, AFailedSaveOfInstallsJsonIsTriedAgainInTheBackground) {
    const std::string content(1000, 'u');
    TestServer server([&](const RecordedRequest& r) { return serve_ranges(content, r); });
    const fs::path blocker = state().data_dir / "installs.lock";
    fs::create_directories(blocker);
    ASSERT_TRUE(enqueue_download(app, "unsaved", "U", "1", build_for(content, server.url("/u"), 5)));
    start_worker();
    ASSERT_TRUE(wait_phase("unsaved", "done"));
    auto saved = read_json_file(state().data_dir / "installs.json");
    EXPECT_FALSE(saved && saved->contains("unsaved"));

    fs::remove(blocker);
    bool written = false;
    for (int i = 0; i < 6000 && !written; ++i) {
        saved = read_json_file(state().data_dir / "installs.json");
        written = saved && saved->contains("unsaved");
        if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(written);
}

using testing::OtherLauncher;

// While another launcher holds the install root, a downloaded build waits in a row the
// page can draw ("waiting"); Cancel ends that wait, and once the other launcher lets go
// the next build is installed.
TEST_F(DownloadWorkerTest, WaitsVisiblyForAnotherLauncherAndCancelEndsTheWait) {
    const std::string content(1000, 'w');
    TestServer server([&](const RecordedRequest& r) { return serve_ranges(content, r); });
    OtherLauncher other(resolve_install_root(state()));
    ASSERT_TRUE(other.held());

    ASSERT_TRUE(enqueue_download(app, "a", "A", "1", build_for(content, server.url("/a"))));
    start_worker();
    ASSERT_TRUE(wait_phase("a", "waiting"));
    auto waiting = app.events_named("dl://progress").back().payload;
    EXPECT_EQ(waiting["bps"], 0);
    cancel_download(app, "a");
    ASSERT_TRUE(wait_phase("a", "cancelled"));
    EXPECT_TRUE(install_order.empty());

    ASSERT_TRUE(enqueue_download(app, "b", "B", "1", build_for(content, server.url("/b"))));
    ASSERT_TRUE(wait_phase("b", "waiting"));
    other.let_go();
    ASSERT_TRUE(wait_phase("b", "done"));
    auto b_phases = phases("b");
    std::erase(b_phases, "downloading");
    EXPECT_EQ(b_phases, (std::vector<std::string>{"queued", "verifying", "installing", "waiting", "installing", "done"}));
}

// An update or a repair goes where the game is, not where the install folder setting
// points now: with build 1 and the user's save in games1 and the setting moved to games2,
// build 2 replaces build 1 in games1 and the save stays; a game that is not installed
// goes to games2. A game whose install root no longer passes the trust rule is refused
// with that root named, and nothing lands in games2.
TEST_F(DownloadWorkerTest, AnUpdateGoesWhereTheGameIs) {
    const fs::path games1 = dir.path() / "games1";
    const fs::path games2 = dir.path() / "games2";
    std::map<std::string, std::string> archives;  // by request target
    for (const std::string name : {"a", "b", "other"}) {
        const fs::path path = dir.path() / (name + ".tgz");
        {
            testing::TarGz tar(path);
            tar.file("run.sh", "#!/bin/sh\n# " + name + "\n", 0755);
            tar.file("data/level", name);
        }
        std::ifstream in(path, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        archives["/" + name] = bytes.str();
    }
    TestServer server([&](const RecordedRequest& r) {
        auto it = archives.find(r.target);
        return it == archives.end() ? ScriptedReply{.status = 404} : serve_ranges(it->second, r);
    });
    auto build = [&](const std::string& name, std::int64_t id) {
        json out = build_for(archives.at("/" + name), server.url("/" + name), id);
        out["kind"] = "tar.gz";
        return out;
    };
    auto count_phase = [&](const std::string& slug, const std::string& phase) {
        auto p = phases(slug);
        return std::count(p.begin(), p.end(), phase);
    };
    auto wait_for = [&](const std::string& slug, const std::string& phase, long count) {
        for (int i = 0; i < 3000 && count_phase(slug, phase) < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return count_phase(slug, phase) >= count;
    };
    auto record_of = [&](const std::string& slug) { return find_install(state(), slug); };

    state().settings.write([&](Settings& s) { s.install_dir = games1.string(); });
    app.runtime().spawn_task("worker", [this] { return run_download_worker(app); });
    ASSERT_TRUE(enqueue_download(app, "game", "Game", "1.0", build("a", 1)));
    ASSERT_TRUE(wait_for("game", "done", 1));
    testing::write_file(games1 / "game" / "saves" / "slot1", "my save");

    state().settings.write([&](Settings& s) { s.install_dir = games2.string(); });
    ASSERT_TRUE(enqueue_download(app, "game", "Game", "2.0", build("b", 2)));
    ASSERT_TRUE(wait_for("game", "done", 2));
    EXPECT_EQ(testing::read_text(games1 / "game" / "data" / "level"), "b");
    EXPECT_EQ(testing::read_text(games1 / "game" / "saves" / "slot1"), "my save");
    EXPECT_FALSE(fs::exists(games2 / "game"));
    auto record = record_of("game");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->build_id, 2);
    EXPECT_EQ(record->dir, (games1 / "game").string());
    auto saved = read_json_file(state().data_dir / "installs.json");
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["game"], (games1 / "game").string());
    EXPECT_FALSE(fs::exists(partial_download_path(games1, "game", build("b", 2))));

    // A new game follows the setting.
    ASSERT_TRUE(enqueue_download(app, "other", "Other", "1.0", build("other", 7)));
    ASSERT_TRUE(wait_for("other", "done", 1));
    ASSERT_TRUE(record_of("other"));
    EXPECT_EQ(record_of("other")->dir, (games2 / "other").string());

    // The game's root now open to every user: the repair is refused, naming that root;
    // nothing is placed in games2 and the game stays build 2 in games1.
    fs::permissions(games1, fs::perms::all);
    ASSERT_TRUE(enqueue_download(app, "game", "Game", "2.0", build("b", 2)));
    ASSERT_TRUE(wait_for("game", "error", 1));
    fs::permissions(games1, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
    const std::string error = app.events_named("dl://progress").back().payload["error"];
    EXPECT_NE(error.find(games1.string()), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(games2 / "game"));
    EXPECT_EQ(record_of("game")->dir, (games1 / "game").string());
    EXPECT_EQ(record_of("game")->build_id, 2);
}

}  // namespace
}  // namespace zv
