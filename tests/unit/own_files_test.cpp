// The launcher's own files in its config, data and cache folders: one reader with its
// stderr line, a fresh home that says nothing, installs.json that is no usable file, a
// sign-in and pending playtime only where the rule holds, and lock files another process
// holds: the operation fails in words naming the lock, and a start never waits for one.
#include "auth/session.h"
#include "commands/bootstrap.h"
#include "commands/settings_commands.h"
#include "disk/own_files.h"
#include "disk/trust.h"
#include "launch/playtime.h"
#include "lib/setup.h"
#include "placement/installs.h"
#include "state/app_state.h"
#include "state/files.h"
#include "state/records.h"
#include "support/core_support.h"
#include "support/fake_app.h"
#include "support/file_helpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::TempDir;
using testing::write_file;

std::string captured(const std::function<void()>& work) {
    ::testing::internal::CaptureStderr();
    work();
    return ::testing::internal::GetCapturedStderr();
}

// A home whose config folder was never made: nothing to read, nothing to say.
TEST(OwnFiles, AFreshHomeWithNoConfigFolderSaysNothing) {
    TempDir dir;
    const fs::path settings = dir.path() / "config" / "games.zorvane.launcher" / "settings.json";
    OwnFile file;
    const std::string logged = captured([&] { file = read_own_file(settings, kRecordFileCap, "[settings]"); });
    EXPECT_FALSE(file.bytes);
    EXPECT_EQ(file.why, "");
    EXPECT_FALSE(file.error);
    EXPECT_EQ(logged, "");
}

// installs.json that is a FIFO, too big or a link is not used, and a line on stderr says
// which and why; a link is never followed nor written over.
TEST(OwnFiles, AnInstallsListThatIsNoUsableFileGetsItsLine) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        std::string why;
        bool written_over;
    };
    TempDir dir;
    write_file(dir.path() / "elsewhere.json", R"({"a": "/x"})");
    const Case cases[] = {
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "is not a regular file (a FIFO)", true},
        {"too big",
         [](const fs::path& at) {
             write_file(at, "{}");
             ASSERT_EQ(::truncate(at.c_str(), static_cast<off_t>(kRecordFileCap + 1)), 0);
         },
         "is larger than " + std::to_string(kRecordFileCap) + " bytes", true},
        {"a link", [&](const fs::path& at) { fs::create_symlink(dir.path() / "elsewhere.json", at); }, "is not a regular file (a symbolic link)",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path data = dir.path() / ("data-" + std::to_string(&c - cases));
        fs::create_directories(data);
        const fs::path list = data / kInstallsFile;
        c.plant(list);
        InstallsTable table;
        const std::string logged = captured([&] { table = read_installs_table(list); });
        EXPECT_EQ(logged, "[install] not used: " + list.string() + " " + c.why + "\n");
        EXPECT_TRUE(table.present);
        EXPECT_EQ(table.table, json::object());
        // The next save puts a fresh list in its place, or leaves a link alone.
        AppState state;
        state.data_dir = data;
        const std::error_code saved = save_installs(state);
        EXPECT_EQ(!saved, c.written_over);
        struct stat st {};
        ASSERT_EQ(::lstat(list.c_str(), &st), 0);
        EXPECT_EQ(S_ISREG(st.st_mode), c.written_over);
    }
    EXPECT_EQ(testing::read_text(dir.path() / "elsewhere.json"), R"({"a": "/x"})");
}

// A game's record is read by the same reader: a record names the game; a missing one is
// no record (nothing to say); anything else in its place, one too large too, is refused in
// the reader's words and never read.
TEST(OwnFiles, AGameRecordIsReadByTheOneReader) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        bool record;
        std::string why;  // after "<folder>/.zorvane.json "
    };
    TempDir dir;
    const std::string good = R"({"slug":"hollow","title":"Hollow"})";
    const Case cases[] = {
        {"a record", [&](const fs::path& at) { write_file(at, good); }, true, ""},
        {"missing", [](const fs::path&) {}, false, ""},
        {"too big",
         [&](const fs::path& at) {
             write_file(at, good);
             ASSERT_EQ(::truncate(at.c_str(), static_cast<off_t>(kRecordFileCap + 1)), 0);
         },
         false, "is larger than " + std::to_string(kRecordFileCap) + " bytes"},
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false, "is not a regular file (a FIFO)"},
        {"a link", [&](const fs::path& at) { fs::create_symlink(dir.path() / "elsewhere.json", at); }, false,
         "is not a regular file (a symbolic link)"},
        {"others can change it",
         [&](const fs::path& at) {
             write_file(at, good);
             ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
         },
         false, "can be changed by other users (mode 0666)"},
    };
    write_file(dir.path() / "elsewhere.json", good);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path game = dir.path() / ("game-" + std::to_string(&c - cases));
        fs::create_directories(game);
        c.plant(game / kInstallRecordFile);
        GameFolder folder = open_game_folder(game);
        ASSERT_TRUE(folder) << folder.why;
        const GameRecord read = read_game_record(folder.dir.get(), game);
        EXPECT_FALSE(read.error);
        EXPECT_EQ(read.record.has_value(), c.record);
        if (c.record) EXPECT_EQ(read.record->slug, "hollow");
        EXPECT_EQ(read.why, c.why.empty() ? "" : (game / kInstallRecordFile).string() + " " + c.why);
    }
}

// A sign-in is saved only into a config folder nobody else can change; in one others can
// change it lasts while the launcher runs, nothing is written there, and a line says why.
TEST(OwnFiles, ASignInIsNeverSavedIntoAConfigFolderOthersCanChange) {
    for (mode_t mode : {0700, 0777}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        FakeApp app;
        app.manage_state(FakeApp::make_state(dir.path()));
        app.state().config_dir = dir.path() / "config";
        fs::create_directories(app.state().config_dir);
        ASSERT_EQ(::chmod(app.state().config_dir.c_str(), mode), 0);
        const std::string logged = captured([&] { (void)set_auth(app, Auth{"token", nullptr}); });
        EXPECT_TRUE(app.state().auth.copy().has_value());
        const bool saved = fs::exists(app.state().config_dir / "auth.json");
        EXPECT_EQ(saved, mode == 0700);
        EXPECT_EQ(fs::is_empty(app.state().config_dir), mode != 0700);
        if (mode != 0700) {
            EXPECT_NE(logged.find("[auth] the sign-in is not saved in " + (app.state().config_dir / "auth.json").string() +
                                  ": the folder " + app.state().config_dir.string() + " can be changed by other users (mode 0777)"),
                      std::string::npos)
                << logged;
        }
    }
}

// Pending playtime is read only from the user's own file that nobody else can change.
TEST(OwnFiles, PendingPlaytimeIsReadOnlyWhenTrusted) {
    TempDir dir;
    const fs::path file = dir.path() / "pending-playtime.json";
    write_file(file, R"({"demo": 30})");
    for (mode_t mode : {0644, 0666}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        const auto pending = load_pending_playtime(file);
        EXPECT_EQ(pending.has_value(), mode == 0644);
    }
}

// Holds an flock on each named lock file of `folder` from another open file (the same as
// another process for flock), until it goes.
struct HeldLocks {
    std::vector<int> fds;
    HeldLocks(const fs::path& folder, std::initializer_list<const char*> names) {
        fs::create_directories(folder);
        for (const char* name : names) {
            const int fd = ::open((folder / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            EXPECT_GE(fd, 0);
            EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
            fds.push_back(fd);
        }
    }
    void release() {
        for (int fd : fds) ::close(fd);
        fds.clear();
    }
    ~HeldLocks() { release(); }
};

// With every lock file held by another holder, a start comes up (it waits for none), the
// saves that need a lock fail in words naming it, and installs.json is saved in the
// background once the lock is free.
TEST(OwnFiles, AStartComesUpWhileEveryLockIsHeldAndSavesLater) {
    TempDir dir;
    testing::EnvOverride home{"HOME", dir.path().c_str()};
    testing::EnvOverride data_home{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
    testing::EnvOverride config_home{"XDG_CONFIG_HOME", (dir.path() / "config").c_str()};
    testing::EnvOverride cache_home{"XDG_CACHE_HOME", (dir.path() / "cache").c_str()};
    testing::EnvOverride fixtures{"ZORVANE_FIXTURES", "1"};
    testing::EnvOverride fixtures_dir{"ZORVANE_FIXTURES_DIR", ""};
    const fs::path data = dir.path() / "data/games.zorvane.launcher/fixtures";
    HeldLocks held(data, {"settings.lock", "installs.lock", "pending-playtime.lock", "pending-playtime.flush.lock"});

    FakeApp app;
    bool started = false;
    const std::uint64_t waits_before = files_testing::lock_waits();
    const std::string logged = captured([&] { started = static_cast<bool>(setup_app(app)); });
    ASSERT_TRUE(started);
    // The start (on the UI thread) waited for no lock.
    EXPECT_EQ(files_testing::lock_waits(), waits_before);
    const std::string lock = (data / "installs.lock").string();
    EXPECT_NE(logged.find("[install] couldn't save " + (data / "installs.json").string() + ": " + lock +
                          " is held by another process; close the other launcher"),
              std::string::npos)
        << logged;
    EXPECT_FALSE(fs::exists(data / "installs.json"));

    // A settings change fails at once in words; a session's seconds stay in memory.
    const auto changed = commands::settings_set(app, json{{"auto_update_games", false}});
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message,
              "The settings can't be saved: " + (data / "settings.lock").string() + " is held by another process; close the other launcher");
    // Neither did the settings change (answered on the UI thread).
    EXPECT_EQ(files_testing::lock_waits(), waits_before);
    // Off the UI thread a save waits for the lock a bounded time, then fails in words.
    const std::string playtime = captured([&] { keep_playtime_at_exit(app.state(), "demo", 30); });
    EXPECT_EQ(playtime, "[playtime] not saved yet: " + (data / "pending-playtime.lock").string() +
                            " is held by another process; close the other launcher\n");
    EXPECT_FALSE(fs::exists(data / "pending-playtime.json"));

    std::error_code saved;
    const std::string waited = captured([&] { saved = save_installs(app.state()); });
    EXPECT_EQ(saved.value(), EWOULDBLOCK);
    EXPECT_GT(files_testing::lock_waits(), waits_before);
    EXPECT_EQ(waited, "[install] couldn't save " + (data / "installs.json").string() + ": " + lock +
                          " is held by another process; close the other launcher\n");

    // Once free, the background save writes installs.json; the next session's save writes
    // the seconds kept in memory too.
    held.release();
    for (int i = 0; i < 6000 && !fs::exists(data / "installs.json"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(data / "installs.json"));
    keep_playtime_at_exit(app.state(), "demo", 15);
    EXPECT_EQ(load_pending_playtime(data / "pending-playtime.json"), (PendingPlaytimeMap{{"demo", 45}}));
}

}  // namespace
}  // namespace zv
