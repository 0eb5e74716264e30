// installs.json shared by two launchers on one home (each change read, applied and
// written under the lock file), a save that fails and is made by the next one, and the
// start-up removal of the downloads of installed builds.
#include "disk/atomic_write.h"
#include "download/download_queue.h"
#include "placement/installs.h"
#include "state/app_state.h"
#include "state/files.h"
#include "support/fake_app.h"
#include "support/file_helpers.h"
#include "support/game_folders.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::TempDir;
using testing::write_file;

InstallRecord record_of(const std::string& slug, const fs::path& dir, std::int64_t build_id = 1) {
    InstallRecord record;
    record.slug = slug;
    record.build_id = build_id;
    record.dir = dir.string();
    return record;
}

json saved_table(const AppState& state) { return read_json_file(state.data_dir / kInstallsFile).value_or(json()); }

// Two processes add and remove their own games for many rounds at once: the file ends
// with every change of both (nothing lost to the other's whole-table write).
TEST(InstallsTable, TwoProcessesChangingItLoseNothing) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    constexpr int kRounds = 60;
    pid_t children[2];
    for (int w = 0; w < 2; ++w) {
        children[w] = ::fork();
        ASSERT_GE(children[w], 0);
        if (children[w] == 0) {
            AppState state;
            state.data_dir = data;
            int failures = 0;
            for (int r = 0; r < kRounds; ++r) {
                const std::string slug = "p" + std::to_string(w) + "-" + std::to_string(r);
                failures += record_install(state, record_of(slug, dir.path() / "games" / slug)) ? 1 : 0;
                if (r % 3 == 2) {  // the game of the round before goes again
                    state.installs.write([&](auto& installs) { installs.erase("p" + std::to_string(w) + "-" + std::to_string(r - 1)); });
                    failures += save_installs(state) ? 1 : 0;
                }
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save failed in the child";
    }
    json expected = json::object();
    for (int w = 0; w < 2; ++w) {
        for (int r = 0; r < kRounds; ++r) {
            if (r % 3 == 1) continue;
            const std::string slug = "p" + std::to_string(w) + "-" + std::to_string(r);
            expected[slug] = (dir.path() / "games" / slug).string();
        }
    }
    AppState reader;
    reader.data_dir = data;
    EXPECT_EQ(saved_table(reader), expected);
}

// A save that cannot be made (and a file that cannot be read) changes nothing on disk;
// the change goes with the next save. Entries of others stay.
TEST(InstallsTable, AFailedSaveIsMadeByTheNextOne) {
    TempDir dir;
    AppState state;
    state.data_dir = dir.path() / "data";
    const fs::path games = dir.path() / "games";
    write_file(state.data_dir / kInstallsFile, json{{"other", "/elsewhere/other"}}.dump());

    // The lock file cannot be taken (a folder in its place).
    fs::create_directories(state.data_dir / kInstallsLockFile);
    EXPECT_TRUE(record_install(state, record_of("a", games / "a")));
    EXPECT_EQ(saved_table(state), (json{{"other", "/elsewhere/other"}}));
    fs::remove(state.data_dir / kInstallsLockFile);

    // The file cannot be read (a link loop in its place): nothing is written over it.
    fs::rename(state.data_dir / kInstallsFile, state.data_dir / "kept.json");
    fs::create_symlink(kInstallsFile, state.data_dir / kInstallsFile);
    EXPECT_TRUE(save_installs(state));
    EXPECT_TRUE(fs::is_symlink(state.data_dir / kInstallsFile));
    fs::remove(state.data_dir / kInstallsFile);
    fs::rename(state.data_dir / "kept.json", state.data_dir / kInstallsFile);

    ASSERT_FALSE(record_install(state, record_of("b", games / "b")));
    EXPECT_EQ(saved_table(state), (json{{"other", "/elsewhere/other"}, {"a", (games / "a").string()}, {"b", (games / "b").string()}}));

    // A removal; an entry another process changed meanwhile keeps its change.
    write_file(state.data_dir / kInstallsFile,
               json{{"other", "/elsewhere/moved"}, {"a", (games / "a").string()}, {"b", (games / "b").string()}}.dump());
    state.installs.write([&](auto& installs) { installs.erase("a"); });
    ASSERT_FALSE(save_installs(state));
    EXPECT_EQ(saved_table(state), (json{{"other", "/elsewhere/moved"}, {"b", (games / "b").string()}}));
}

// A background save that keeps failing gives up after its tries, so it never runs for
// ever; a later failed save starts a new one, which saves once the way is clear.
TEST(InstallsTable, ABackgroundSaveThatKeepsFailingStopsAfterItsTries) {
    TempDir dir;
    FakeApp app;
    app.manage_state(FakeApp::make_state(dir.path()));
    AppState& state = app.state();
    const fs::path games = dir.path() / "games";
    const auto wait_until_stopped = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (state.installs_save_retrying.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return !state.installs_save_retrying.load();
    };
    const auto failed_saves = [](const std::string& log) {
        int count = 0;
        for (std::size_t at = 0; (at = log.find("[install] couldn't save", at)) != std::string::npos; ++at) ++count;
        return count;
    };

    // The lock file can't be taken (a folder in its place) however often it is tried.
    fs::create_directories(state.data_dir / kInstallsLockFile);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(record_install(state, record_of("a", games / "a")));
    keep_saving_installs(app, std::chrono::milliseconds(1));
    const bool stopped = wait_until_stopped();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stopped) << "the background save still runs after a minute of failures";
    EXPECT_EQ(failed_saves(log), 1 + 10) << log;
    EXPECT_FALSE(fs::exists(state.data_dir / kInstallsFile));

    fs::remove(state.data_dir / kInstallsLockFile);
    keep_saving_installs(app, std::chrono::milliseconds(1));
    ASSERT_TRUE(wait_until_stopped());
    EXPECT_EQ(saved_table(state), (json{{"a", (games / "a").string()}}));
    app.runtime().stop();
}

// Start-up removes the partial file and metadata of every installed build, in the root
// holding the game, and nothing else: other builds, games that are not installed, a build
// a queued download names, links, files of other users, a ".downloads" that is a link, and
// a root that fails the trust rule (a link on its path, a folder others can write).
TEST(InstallsTable, StartUpRemovesTheDownloadsOfInstalledBuildsOnly) {
    TempDir dir;
    AppState state;
    state.data_dir = dir.path() / "data";
    const fs::path root = dir.path() / "games";
    const fs::path other_root = dir.path() / "other";
    const fs::path linked = dir.path() / "linked-downloads";
    const fs::path downloads = root / kDownloadsFolder;
    write_file(dir.path() / "outside", "keep");
    for (const char* name : {"g-7.part", "g-7.part.json", "g-6.part", "x-1.part", "h-3.part.json", "m-2.part",
                             "user-notes.txt"}) {
        write_file(downloads / name, "data");
    }
    fs::create_symlink(dir.path() / "outside", downloads / "h-3.part");
    ASSERT_EQ(::chown((downloads / "h-3.part.json").c_str(), 54321, 54321), 0);
    write_file(linked / "k-1.part", "data");
    fs::create_directories(other_root);
    fs::create_symlink(linked, other_root / kDownloadsFolder);
    // A root reached through a link, and one others can write: neither passes the rule.
    const fs::path real_root = dir.path() / "real-root";
    write_file(real_root / kDownloadsFolder / "q-1.part", "data");
    fs::create_directory_symlink(real_root, dir.path() / "root-link");
    const fs::path open_root = dir.path() / "open-root";
    write_file(open_root / kDownloadsFolder / "o-1.part", "data");
    ::chmod(open_root.c_str(), 0777);

    state.installs.write([&](auto& installs) {
        installs["g"] = record_of("g", root / "g", 7);
        installs["h"] = record_of("h", root / "h", 3);
        installs["m"] = record_of("m", root / "m", 2);
        installs["k"] = record_of("k", other_root / "k", 1);
        installs["q"] = record_of("q", dir.path() / "root-link" / "q", 1);
        installs["o"] = record_of("o", open_root / "o", 1);
    });
    state.downloads.with([](DownloadQueue& downloads) {
        downloads.queue.push_back(QueuedDownload{"m", "M", "2", json{{"id", 2}}, std::make_shared<DownloadControl>(), {}});
    });

    remove_installed_downloads(state);

    EXPECT_FALSE(fs::exists(downloads / "g-7.part"));
    EXPECT_FALSE(fs::exists(downloads / "g-7.part.json"));
    for (const char* kept : {"g-6.part", "x-1.part", "h-3.part.json", "m-2.part", "user-notes.txt"}) {
        EXPECT_TRUE(fs::exists(downloads / kept)) << kept;
    }
    EXPECT_TRUE(fs::is_symlink(downloads / "h-3.part"));
    EXPECT_EQ(testing::read_text(dir.path() / "outside"), "keep");
    EXPECT_TRUE(fs::exists(linked / "k-1.part"));
    EXPECT_TRUE(fs::exists(real_root / kDownloadsFolder / "q-1.part"));
    EXPECT_TRUE(fs::exists(open_root / kDownloadsFolder / "o-1.part"));
}

// The start itself (what the launcher runs before its worker) drops the partial download
// of the build that is installed, and keeps the one of another build.
TEST(InstallsTable, TheStartDropsTheDownloadOfTheInstalledBuild) {
    testing::GameFolders folders;
    write_file(folders.game() / kInstallRecordFile, serialize_install_record(folders.record_for(7)));
    write_file(folders.installs_json(), json{{"game", path_text(folders.game())}}.dump());
    const fs::path downloads = folders.root() / kDownloadsFolder;
    for (const char* name : {"game-7.part", "game-7.part.json", "game-8.part"}) write_file(downloads / name, "data");
    ::chmod(downloads.c_str(), 0700);
    auto state = folders.restart();
    EXPECT_TRUE(find_install(*state, "game"));
    EXPECT_FALSE(fs::exists(downloads / "game-7.part"));
    EXPECT_FALSE(fs::exists(downloads / "game-7.part.json"));
    EXPECT_TRUE(fs::exists(downloads / "game-8.part"));
}

// A process that is gone, and one that runs until the object goes.
struct Processes {
    pid_t dead = 0;
    pid_t live = 0;
    int hold[2] = {-1, -1};
    Processes() {
        dead = ::fork();
        if (dead == 0) ::_exit(0);
        ::waitpid(dead, nullptr, 0);
        if (::pipe(hold) != 0) return;
        live = ::fork();
        if (live == 0) {
            char byte;
            ::close(hold[1]);
            (void)!::read(hold[0], &byte, 1);
            ::_exit(0);
        }
        ::close(hold[0]);
    }
    ~Processes() {
        ::close(hold[1]);  // the live one reads end-of-file and ends
        if (live > 0) ::waitpid(live, nullptr, 0);
    }
};

// A whole-file write that was killed leaves its temporary file; the next start removes it
// under the file's lock, and keeps what a running process is writing and anything not
// named exactly so.
TEST(InstallsTable, TemporaryFilesOfWritersThatAreGoneAreRemovedAtStart) {
    Processes processes;
    ASSERT_GT(processes.live, 0);
    const std::string dead = std::to_string(processes.dead);
    const std::string live = std::to_string(processes.live);
    testing::GameFolders folders;
    const fs::path data = folders.installs_json().parent_path();
    const std::vector<std::string> gone = {"installs." + dead + "-0.tmp~", "installs." + dead + "-17.tmp~"};
    const std::vector<std::string> kept = {
        "installs." + live + "-3.tmp~",      // a running writer's
        "settings." + dead + "-1.tmp~",      // another file's (its own lock)
        "installs." + dead + "-x.tmp~",      // not a name the writer makes
        "installs." + dead + ".tmp~",
        "installs.notes",
        "installs." + std::to_string(::getpid()) + "-900.tmp~",  // this process's own
    };
    for (const auto& name : gone) write_file(data / name, "half");
    for (const auto& name : kept) write_file(data / name, "keep");
    // A live writer in another PID namespace (a sandboxed copy sharing the home folder): its
    // process id names no process here, but it holds the lock it takes on its temporary file.
    const fs::path held = data / ("installs." + dead + "-5.tmp~");
    write_file(held, "being written");
    const int writer = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);
    folders.restart();
    for (const auto& name : gone) EXPECT_FALSE(fs::exists(data / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(data / name)) << name;
    EXPECT_TRUE(fs::exists(held));
    // Once that writer is gone, its file goes at the next start.
    ::close(writer);
    folders.restart();
    EXPECT_FALSE(fs::exists(held));

    // The settings' own: removed by the same call for that file.
    const int folder = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    remove_dead_temp_files_at(folder, "settings.json");
    ::close(folder);
    EXPECT_FALSE(fs::exists(data / ("settings." + dead + "-1.tmp~")));
    EXPECT_TRUE(fs::exists(data / ("installs." + live + "-3.tmp~")));
}

}  // namespace
}  // namespace zv
