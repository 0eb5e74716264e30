// The launcher's own files in its config, data and cache folders: one reader with its
// stderr line, a fresh home that says nothing, installs.json that is no usable file, a
// sign-in and pending playtime only where the rule holds, and lock files another process
// holds: the operation fails in words naming the lock, and a start never waits for one.
#include "auth/session.h"
#include "cache/json_cache.h"
#include "commands/bootstrap.h"
#include "commands/settings_commands.h"
#include "disk/file_lock.h"
#include "disk/own_files.h"
#include "disk/root_lock.h"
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
#include "support/run_as.h"
#include "support/small_disk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <functional>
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

// installs.json that is a FIFO, too big, a folder or a link is not used, and a line on
// stderr says which and why. The next save, and the start's, put a fresh list in its place:
// a folder is first set aside whole beside it; a link is never followed nor written over.
TEST(OwnFiles, AnInstallsListThatIsNoUsableFileGetsItsLine) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        std::string why;
        bool written_over;
        const char* kept = "";  // where a folder was set aside, beside the list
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
        {"a folder",
         [](const fs::path& at) {
             fs::create_directories(at / "inner");
             write_file(at / "inner" / "notes.txt", "mine");
             // A name the set-aside must not take.
             fs::create_directories(at.parent_path() / (at.filename().string() + ".kept-1"));
         },
         "is not a regular file (a folder)", true, "installs.json.kept-2"},
        {"a link", [&](const fs::path& at) { fs::create_symlink(dir.path() / "elsewhere.json", at); }, "is not a regular file (a symbolic link)",
         false},
    };
    const struct {
        const char* name;
        std::function<bool(AppState&)> save;  // true when saved
    } savers[] = {
        {"a save", [](AppState& state) { return !save_installs(state); }},
        {"the start",
         [](AppState& state) {
             rebuild_installs(state);
             return fs::is_regular_file(fs::symlink_status(state.data_dir / kInstallsFile));
         }},
    };
    for (const auto& saver : savers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(saver.name) + ", " + c.name);
            const fs::path data = dir.path() / (std::string(saver.name) + "-" + std::to_string(&c - cases));
            fs::create_directories(data);
            const fs::path list = data / kInstallsFile;
            c.plant(list);
            InstallsTable table;
            const std::string logged = captured([&] { table = read_installs_table(list); });
            EXPECT_EQ(logged, "[install] not used: " + list.string() + " " + c.why + "\n");
            EXPECT_TRUE(table.present);
            EXPECT_EQ(table.table, json::object());
            AppState state;
            state.data_dir = data;
            state.default_install_root = dir.path() / "games";
            std::string save_log;
            bool saved = false;
            save_log = captured([&] { saved = saver.save(state); });
            EXPECT_EQ(saved, c.written_over) << save_log;
            struct stat st {};
            ASSERT_EQ(::lstat(list.c_str(), &st), 0);
            EXPECT_EQ(S_ISREG(st.st_mode), c.written_over);
            if (*c.kept) {
                EXPECT_EQ(testing::read_text(data / c.kept / "inner" / "notes.txt"), "mine");
                EXPECT_NE(save_log.find("[install] " + list.string() + " is a folder: set aside whole as " + (data / c.kept).string() +
                                        "; nothing in it was deleted\n"),
                          std::string::npos)
                    << save_log;
            }
        }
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
        if (c.record) { EXPECT_EQ(read.record->slug, "hollow"); }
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

// A home of its own for a start in fixtures mode: HOME and the XDG folders in a fresh
// temporary folder.
struct FixturesHome {
    TempDir dir;
    testing::EnvOverride home{"HOME", dir.path().c_str()};
    testing::EnvOverride data_home{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
    testing::EnvOverride config_home{"XDG_CONFIG_HOME", (dir.path() / "config").c_str()};
    testing::EnvOverride cache_home{"XDG_CACHE_HOME", (dir.path() / "cache").c_str()};
    testing::EnvOverride fixtures{"ZORVANE_FIXTURES", "1"};
    testing::EnvOverride fixtures_dir{"ZORVANE_FIXTURES_DIR", ""};
    fs::path data() const { return dir.path() / "data/games.zorvane.launcher/fixtures"; }
};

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
    FixturesHome home;
    const fs::path data = home.data();
    HeldLocks held(data, {"settings.lock", "installs.lock", "pending-playtime.lock", "pending-playtime.flush.lock"});

    FakeApp app;
    bool started = false;
    const std::uint64_t waits_before = files_testing::lock_waits();
    const std::string logged = captured([&] { started = static_cast<bool>(setup_app(app)); });
    ASSERT_TRUE(started);
    // The start (on the UI thread) waited for no lock.
    EXPECT_EQ(files_testing::lock_waits(), waits_before);
    // The locks are held through other descriptors of this very process.
    const auto held_here = [&](const char* name) {
        const std::string lock_file = (data / name).string();
        return lock_file + " is held by this launcher itself (pid " + std::to_string(::getpid()) +
               "); if no launcher of yours is running, remove " + lock_file + ", and the launcher makes a new one";
    };
    EXPECT_NE(logged.find("[install] couldn't save " + (data / "installs.json").string() + ": " + held_here("installs.lock")),
              std::string::npos)
        << logged;
    EXPECT_FALSE(fs::exists(data / "installs.json"));

    // A settings change fails at once in words; a session's seconds stay in memory.
    const auto changed = commands::settings_set(app, json{{"auto_update_games", false}});
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message,
              "The settings can't be saved: " + held_here("settings.lock"));
    // Neither did the settings change (answered on the UI thread).
    EXPECT_EQ(files_testing::lock_waits(), waits_before);
    // Off the UI thread a save waits for the lock a bounded time, then fails in words.
    const std::string playtime = captured([&] { keep_playtime_at_exit(app.state(), "demo", 30); });
    EXPECT_EQ(playtime, "[playtime] not saved yet: " + held_here("pending-playtime.lock") + "\n");
    EXPECT_FALSE(fs::exists(data / "pending-playtime.json"));

    std::error_code saved;
    const std::string waited = captured([&] { saved = save_installs(app.state()); });
    EXPECT_EQ(saved.value(), EWOULDBLOCK);
    EXPECT_GT(files_testing::lock_waits(), waits_before);
    EXPECT_EQ(waited, "[install] couldn't save " + (data / "installs.json").string() + ": " + held_here("installs.lock") + "\n");

    // Once free, the background save writes installs.json; the next session's save writes
    // the seconds kept in memory too.
    held.release();
    for (int i = 0; i < 6000 && !fs::exists(data / "installs.json"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(data / "installs.json"));
    keep_playtime_at_exit(app.state(), "demo", 15);
    EXPECT_EQ(load_pending_playtime(data / "pending-playtime.json"), (PendingPlaytimeMap{{"demo", 45}}));
}

// Under any umask, what the launcher writes in its config, data and cache folders is the
// user's alone (files 0600, the folders it makes 0700), so the next start uses it: no
// "Your settings weren't used" after a change.
TEST(OwnFiles, UnderAnyUmaskWhatTheLauncherKeepsIsTheUsersAloneAndTheNextStartUsesIt) {
    for (const mode_t mask : {mode_t{0}, mode_t{002}, mode_t{022}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        FixturesHome home;
        testing::ScopedUmask umask(mask);
        {
            FakeApp app;
            ASSERT_TRUE(setup_app(app));
            ASSERT_TRUE(commands::settings_set(app, json{{"auto_update_games", false}}));
            ASSERT_TRUE(set_auth(app, Auth{"tok", json{{"username", "ann"}}}));
            cache_put(app.state(), "home", json{{"rows", 1}});
            keep_playtime_at_exit(app.state(), "demo", 30);
            ASSERT_FALSE(save_installs(app.state()));
            for (const char* folder : {"config", "data", "cache"}) {
                EXPECT_EQ(testing::modes_other_than(home.dir.path() / folder, 0700, 0600), std::vector<std::string>{});
            }
            EXPECT_TRUE(fs::exists(app.state().cache_dir / "json"));
            EXPECT_TRUE(fs::exists(home.data() / "settings.lock"));
        }
        FakeApp again;
        ASSERT_TRUE(setup_app(again));
        EXPECT_EQ(again.state().settings.copy(), (Settings{"", false, ""}));
        EXPECT_TRUE(again.state().auth.copy().has_value());
        EXPECT_EQ(commands::bootstrap(again)["notices"], json::array());
    }
}

// A process that is gone: its id names no process here.
pid_t dead_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// A start whose data folder fails the rule locks, makes, writes and deletes nothing there:
// not through a link in its place, not in a folder others can change; a game it finds
// again is listed while it runs, and installs.json is not written.
TEST(OwnFiles, AStartLocksAndCleansNothingInARefusedDataFolder) {
    const struct {
        const char* name;
        bool link;
    } cases[] = {{"a link in place of the data folder", true}, {"a folder above the data folder others can change", false}};
    const std::string dead_temp = "installs." + std::to_string(dead_pid()) + "-0.tmp~";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixturesHome home;
        const fs::path there = c.link ? home.dir.path() / "elsewhere" : home.data();
        write_file(there / dead_temp, "half");
        // A game in an install folder of its own, found again at the start: it would be
        // written into installs.json, were the data folder used.
        const fs::path games = home.dir.path() / "games";
        write_file(games / "hollow" / std::string(kInstallRecordFile), R"({"slug":"hollow","title":"Hollow"})");
        write_file(home.dir.path() / "config/games.zorvane.launcher/fixtures/settings.json",
                   json{{"install_dir", games.string()}}.dump());
        if (c.link) {
            fs::create_directories(home.data().parent_path());
            fs::create_directory_symlink(there, home.data());
        } else {
            ::chmod(there.parent_path().c_str(), 0777);
        }
        FakeApp app;
        const std::string logged = captured([&] { ASSERT_TRUE(setup_app(app)); });
        EXPECT_NE(logged.find("[setup] nothing is written in " + home.data().string()), std::string::npos) << logged;
        EXPECT_EQ(app.state().installs.copy().count("hollow"), 1u);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(there)) names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{dead_temp});
    }
}

// The user's own lock files are made 0600 (one an older version made 0644 is narrowed);
// a lock held by another user's program is named with that user, not as another launcher.
TEST(OwnFiles, LockFilesAreTheUsersAloneAndAHolderOfAnotherUserIsNamed) {
    const passwd* nobody = ::getpwuid(65534);
    if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user nobody";
    const std::string other_user = nobody->pw_name;
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path root = dir.path() / "games";
    for (const fs::path& folder : {data, root}) fs::create_directories(folder);
    ::chmod(dir.path().c_str(), 0755);
    const fs::path data_lock = data / "settings.lock";
    const fs::path root_lock = root / std::string(kRootLockFile);

    struct Taker {
        const char* name;
        fs::path lock_file;
        std::function<std::string()> take;  // empty when taken, else the words of the failure
    };
    const Taker takers[] = {
        {"a lock of the data folder", data_lock,
         [&]() -> std::string {
             FileLock::NoWait no_wait;
             OwnLock lock = lock_own_file(data, "settings.lock");
             return lock ? std::string() : lock.failure.words;
         }},
        {"the install folder's lock", root_lock,
         [&]() -> std::string {
             beneath::Fd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
             std::error_code error;
             RootLock lock = RootLock::acquire(folder.get(), error, LockWait{nullptr, std::chrono::milliseconds(0), {}});
             return lock ? std::string() : folder_error_text(error, root);
         }},
    };
    for (const Taker& t : takers) {
        SCOPED_TRACE(t.name);
        write_file(t.lock_file, "");
        ::chmod(t.lock_file.c_str(), 0644);  // as an older version made it
        ASSERT_EQ(t.take(), "");
        struct stat st {};
        ASSERT_EQ(::stat(t.lock_file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);

        // Another user's program that opened it before (while it was 0644) holds it.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        int hold[2];
        ASSERT_EQ(::pipe(hold), 0);
        const pid_t holder = ::fork();
        if (holder == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            const int fd = ::open(t.lock_file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
                ::_exit(1);
            }
            (void)!::write(ready[1], "r", 1);
            char byte;
            (void)!::read(hold[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        const std::string words = t.take();
        ::close(hold[1]);
        ::close(ready[0]);
        ::waitpid(holder, nullptr, 0);
        // The holder runs this program (a launcher, as far as its executable shows) as nobody.
        const std::string held = t.lock_file.string() + " is held by another launcher (pid " + std::to_string(holder) + ") of the user " +
                                 other_user + "; close it, or if no launcher of yours is running, remove " + t.lock_file.string() +
                                 ", and the launcher makes a new one";
        const std::string expected = t.lock_file == data_lock ? held : "The install folder " + root.string() + " is in use: " + held;
        EXPECT_EQ(words, expected);
    }
}

// The lock file is taken beneath the folder that was judged: a folder put at the data
// folder's path after the judgement (a link to another folder, or a folder in its place)
// gets no lock file, and the lock holds the judged folder's file.
TEST(OwnFiles, TheLockIsTakenBeneathTheJudgedFolder) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path data = dir.path() / "data";
    const fs::path judged = dir.path() / "judged";
    const fs::path elsewhere = dir.path() / "elsewhere";
    const struct {
        const char* name;
        std::function<void()> put;
    } swaps[] = {
        {"a link to another folder", [&] { fs::create_symlink(elsewhere, data); }},
        {"another folder", [&] { fs::create_directory(data); }},
    };
    struct Reset {
        ~Reset() { own_files_testing::set_folder_judged(nullptr); }
    } reset;
    for (const auto& swap : swaps) {
        SCOPED_TRACE(swap.name);
        for (const fs::path& folder : {data, judged, elsewhere}) fs::remove_all(folder);
        fs::create_directories(data);
        fs::create_directories(elsewhere);
        ::chmod(data.c_str(), 0700);
        own_files_testing::set_folder_judged([&](const fs::path& folder) {
            ASSERT_EQ(folder, data);
            fs::rename(data, judged);
            swap.put();
        });
        OwnLock lock = lock_own_file(data, "settings.lock");
        own_files_testing::set_folder_judged(nullptr);
        ASSERT_TRUE(lock) << lock.failure.words;
        EXPECT_TRUE(fs::is_regular_file(judged / "settings.lock"));
        EXPECT_FALSE(fs::exists(elsewhere / "settings.lock"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(data / "settings.lock")));
        // What is held is the judged folder's lock file.
        const int other = ::open((judged / "settings.lock").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(other, 0);
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
        ::close(other);
    }
}

// A process holding a lock file, started the way the case says; it holds the lock until
// the test ends it.
struct LockHolderProcess {
    pid_t pid = -1;   // the process holding the lock
    pid_t taker = -1; // the process that took it (the same, or the parent that forked and ended)
    bool child = false;

    enum class How { forked_and_exited, exec_other_program, exec_as_other_real_user };

    LockHolderProcess(const fs::path& lock_file, How how) {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return;
        taker = ::fork();
        if (taker == 0) {
            ::close(report[0]);
            // Inherited by what the holder runs next: the lock goes with the open file.
            const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
            if (how == How::forked_and_exited) {
                const pid_t grandchild = ::fork();
                if (grandchild == 0) {
                    const pid_t self = ::getpid();
                    (void)!::write(report[1], &self, sizeof self);
                    ::close(report[1]);
                    for (;;) ::pause();
                }
                ::_exit(0);
            }
            // A real user other than its effective one, as after running a set-user-ID program.
            if (how == How::exec_as_other_real_user && ::setresuid(65534, 0, 0) != 0) ::_exit(1);
            const pid_t self = ::getpid();
            (void)!::write(report[1], &self, sizeof self);
            ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
            ::_exit(1);
        }
        ::close(report[1]);
        pid_t seen = -1;
        if (::read(report[0], &seen, sizeof seen) == sizeof seen) pid = seen;
        // The end of the report comes once the holder ran its program (or its parent ended).
        char byte;
        while (::read(report[0], &byte, 1) > 0) {
        }
        ::close(report[0]);
        child = how != How::forked_and_exited;
        if (!child) ::waitpid(taker, nullptr, 0);
    }
    ~LockHolderProcess() {
        if (pid > 0) ::kill(pid, SIGKILL);
        if (child && pid > 0) ::waitpid(pid, nullptr, 0);
    }
};

// The words for a held lock name the holder as seen: the process that holds it now (not
// one that took it, forked and ended), "another launcher" only for a process running this
// launcher's own program, another program by its name, and a user by what the process
// shows (its real user, and the one it runs as). Each ends with what to do when no
// launcher of the user's runs.
TEST(OwnFiles, AHeldLockNamesItsHolderAsSeen) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path root = dir.path() / "games";
    for (const fs::path& folder : {data, root}) fs::create_directories(folder);
    ::chmod(dir.path().c_str(), 0755);
    const bool root_user = ::geteuid() == 0 && ::getpwuid(65534);
    using How = LockHolderProcess::How;
    const struct {
        const char* name;
        How how;
        std::function<std::string(pid_t)> holder;
    } holders[] = {
        {"a holder that forked and ended", How::forked_and_exited,
         [](pid_t pid) { return "another launcher (pid " + std::to_string(pid) + ")"; }},
        {"a holder that is not the launcher", How::exec_other_program,
         [](pid_t pid) { return "the program sleep (pid " + std::to_string(pid) + ")"; }},
        {"a holder whose real user is another", How::exec_as_other_real_user,
         [](pid_t pid) {
             return "the program sleep (pid " + std::to_string(pid) + ") of the user " + ::getpwuid(65534)->pw_name + ", running as root";
         }},
    };
    const auto data_words = [&] {
        FileLock::NoWait no_wait;
        OwnLock lock = lock_own_file(data, "settings.lock");
        return lock ? std::string() : lock.failure.words;
    };
    const auto root_words = [&] {
        beneath::Fd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::error_code error;
        RootLock lock = RootLock::acquire(folder.get(), error, LockWait{nullptr, std::chrono::milliseconds(0), {}});
        return lock ? std::string() : folder_error_text(error, root);
    };
    for (const auto& h : holders) {
        SCOPED_TRACE(h.name);
        if (h.how == How::exec_as_other_real_user && !root_user) continue;
        for (const fs::path& lock_file : {data / "settings.lock", root / std::string(kRootLockFile)}) {
            SCOPED_TRACE(lock_file.string());
            LockHolderProcess holder(lock_file, h.how);
            ASSERT_GT(holder.pid, 0);
            const bool launcher = h.how == How::forked_and_exited;
            const std::string held = lock_file.string() + " is held by " + h.holder(holder.pid) + "; " +
                                     (launcher ? "close it, or " : "") + "if no launcher of yours is running, remove " +
                                     lock_file.string() + ", and the launcher makes a new one";
            if (lock_file.parent_path() == data) {
                EXPECT_EQ(data_words(), held);
            } else {
                EXPECT_EQ(root_words(), "The install folder " + root.string() + " is in use: " + held);
            }
        }
    }
}

// A folder the launcher would make its own in is named for what is wrong with it: one of
// root's that everyone can write to (/tmp) for that, one of root's closed to others as
// belonging to another user. Nothing is made in either.
TEST(OwnFiles, ARefusedParentIsRefusedForWhatIsWrongWithIt) {
    if (::geteuid() != 0 || !::getpwuid(65534)) GTEST_SKIP() << "needs root and the user nobody";
    struct stat tmp {};
    if (::stat("/tmp", &tmp) != 0 || tmp.st_uid != 0 || (tmp.st_mode & 07777) != 01777) GTEST_SKIP() << "/tmp is not root's 1777";
    const std::string missing = "zv-missing-" + std::to_string(::getpid());
    const struct {
        fs::path parent;
        std::string why;
    } cases[] = {
        {"/tmp", "can be changed by other users (mode 1777)"},
        {"/usr", "belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parent.string());
        const fs::path folder = c.parent / missing / "config";
        const std::string seen = testing::run_as_user(65534, 65534, "", std::nullopt, [&] {
            OwnFolder made = open_own_folder(folder, true);
            return made ? std::string("made") : made.refusal;
        });
        EXPECT_EQ(seen, c.parent.string() + " " + c.why);
        EXPECT_FALSE(fs::exists(c.parent / missing));
    }
}

// A folder the launcher makes has its own mode (0700, 0755 on the install path) even where
// the folder it is made in has a default access list that would give it less (the owner's
// r-x here, so nothing could be kept in it).
TEST(OwnFiles, AFolderTheLauncherMakesHasItsModeWhateverTheDefaultListGives) {
    // A minimal default list: the owner r-x, the group and others nothing.
    std::string narrow;
    auto put16 = [&](std::uint16_t v) {
        narrow.push_back(static_cast<char>(v & 0xff));
        narrow.push_back(static_cast<char>(v >> 8));
    };
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) narrow.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    put32(2);
    for (const auto& [tag, perm] : {std::pair<std::uint16_t, std::uint16_t>{0x01, 5}, {0x04, 0}, {0x20, 0}}) {
        put16(tag);
        put16(perm);
        put32(0xffffffff);
    }
    const struct {
        const char* name;
        std::function<bool(const fs::path& parent)> make;  // makes parent/"a" (and beneath it)
        mode_t mode;
    } makers[] = {
        {"the missing folders of a path", [](const fs::path& parent) { return static_cast<bool>(open_own_folder(parent / "a" / "b", true)); },
         0700},
        {"a subfolder of a judged folder",
         [](const fs::path& parent) {
             OwnFolder judged = open_own_folder(parent, false);
             return judged && open_own_subfolder(judged.fd.get(), parent, "a", true);
         },
         0700},
        {"the missing folders of the install path",
         [](const fs::path& parent) { return static_cast<bool>(open_install_root(parent / "a" / "b", true)); }, 0755},
    };
    for (const auto& m : makers) {
        SCOPED_TRACE(m.name);
        TempDir dir;
        const fs::path parent = dir.path() / "parent";
        fs::create_directories(parent);
        ::chmod(parent.c_str(), 0700);
        if (::setxattr(parent.c_str(), "system.posix_acl_default", narrow.data(), narrow.size(), 0) != 0) GTEST_SKIP() << "no ACLs here";
        EXPECT_TRUE(m.make(parent));
        struct stat st {};
        ASSERT_EQ(::stat((parent / "a").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, m.mode);
    }
}

// A folder just made is judged before it is used or anything is made in it, by both
// makers (the launcher's own folders and the install path): one changed between its
// making and its judgement (swapped for a link to a folder of the user's, for another
// user's folder, or the last one opened to everyone) is refused, nothing is made in it or
// where the link leads, and another user's folder keeps its mode.
TEST(OwnFiles, AFolderChangedJustAfterItWasMadeIsRefused) {
    const struct {
        const char* name;
        std::string changed;  // "a", or the last folder made, "a/b"
        std::function<void(int parent, int made, const fs::path& elsewhere)> change;
        std::string why;
        bool needs_root;
    } cases[] = {
        {"swapped for a link", "a",
         [](int parent, int made, const fs::path& elsewhere) {
             if (made >= 0) return;
             ASSERT_EQ(::unlinkat(parent, "a", AT_REMOVEDIR), 0);
             ASSERT_EQ(::symlinkat(elsewhere.c_str(), parent, "a"), 0);
         },
         "is a symbolic link (only real folders are used)", false},
        {"swapped for another user's folder", "a",
         [](int parent, int made, const fs::path&) {
             if (made >= 0) return;
             ASSERT_EQ(::fchownat(parent, "a", 65534, 65534, AT_SYMLINK_NOFOLLOW), 0);
             ASSERT_EQ(::fchmodat(parent, "a", 0750, 0), 0);
         },
         "belongs to another user", true},
        {"the last opened to everyone", "a/b",
         [](int, int made, const fs::path&) {
             if (made >= 0) { ASSERT_EQ(::fchmod(made, 0777), 0); }
         },
         "can be changed by other users (mode 0777)", false},
    };
    const struct {
        const char* name;
        std::function<std::string(const fs::path& folder)> make;  // empty: made and used
    } makers[] = {
        {"the launcher's own folder",
         [](const fs::path& folder) {
             OwnFolder made = open_own_folder(folder, true);
             return made ? std::string() : made.refusal;
         }},
        {"the install folder",
         [](const fs::path& folder) {
             auto made = open_install_root(folder, true);
             return made ? std::string() : made.error().message;
         }},
    };
    struct Unhook {
        ~Unhook() { trust_testing::set_made_folder_hook(nullptr); }
    } unhook;
    for (const auto& c : cases) {
        if (c.needs_root && ::geteuid() != 0) continue;  // needs root to give it away
        for (const auto& m : makers) {
            SCOPED_TRACE(std::string(c.name) + ", " + m.name);
            TempDir dir;
            const fs::path parent = dir.path() / "parent";
            const fs::path elsewhere = dir.path() / "elsewhere";
            fs::create_directories(parent);
            fs::create_directories(elsewhere);
            ::chmod(parent.c_str(), 0700);
            ::chmod(elsewhere.c_str(), 0700);
            trust_testing::set_made_folder_hook([&](int at, const std::string& name, int made) {
                if (name == fs::path(c.changed).filename()) c.change(at, made, elsewhere);
            });
            const std::string refusal = m.make(parent / "a" / "b");
            trust_testing::set_made_folder_hook(nullptr);
            EXPECT_NE(refusal.find((parent / c.changed).string() + " " + c.why), std::string::npos) << refusal;
            if (c.changed == "a") { EXPECT_FALSE(fs::exists(parent / "a" / "b")); }
            EXPECT_TRUE(fs::is_empty(elsewhere));
            struct stat st {};
            ASSERT_EQ(::lstat((parent / "a").c_str(), &st), 0);
            if (st.st_uid != ::geteuid()) { EXPECT_EQ(st.st_mode & 07777, 0750u); }
        }
    }
}

// A subfolder of a judged folder (the cache's "json" and "img") is judged itself, whether
// it is opened or was there when it was to be made: one others can change or another
// user's is refused, and nothing beneath it is used.
TEST(OwnFiles, ASubfolderOfAJudgedFolderIsJudgedItself) {
    const struct {
        const char* name;
        mode_t mode;
        uid_t owner;      // 0: the user
        gid_t group;      // 0: the user's
        std::string why;  // empty: used
    } cases[] = {
        {"the user's own", 0700, 0, 0, ""},
        {"one others can change", 0777, 0, 0, "can be changed by other users (mode 0777)"},
        {"one a shared group can change", 0770, 0, 65534, "can be changed by other users (mode 0770)"},
        {"another user's", 0700, 65534, 0, "belongs to another user"},
    };
    for (const auto& c : cases) {
        if ((c.owner != 0 || c.group != 0) && ::geteuid() != 0) continue;  // needs root to give it away
        for (const bool create : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (create ? ", to be made" : ", opened"));
            TempDir dir;
            const fs::path cache = dir.path() / "cache";
            fs::create_directories(cache / "json");
            ::chmod(cache.c_str(), 0700);
            ASSERT_EQ(::chmod((cache / "json").c_str(), c.mode), 0);
            ASSERT_EQ(::chown((cache / "json").c_str(), c.owner == 0 ? ::geteuid() : c.owner, c.group == 0 ? ::getegid() : c.group), 0);
            OwnFolder judged = open_own_folder(cache, false);
            ASSERT_TRUE(judged);
            OwnFolder sub = open_own_subfolder(judged.fd.get(), cache, "json", create);
            EXPECT_EQ(static_cast<bool>(sub), c.why.empty());
            EXPECT_EQ(sub.refusal, c.why.empty() ? "" : (cache / "json").string() + " " + c.why);
        }
    }
}

// Deleting a cache folder whole (Clear cache) never enters another mount beneath it: the
// deletion stops there with EXDEV, and what is on that disk stays.
TEST(OwnFiles, ADeletedTreeNeverEntersAnotherMount) {
    TempDir dir;
    const fs::path cache = dir.path() / "cache";
    const fs::path disk = cache / "img" / "deeper" / "disk";
    fs::create_directories(disk);
    ::chmod(cache.c_str(), 0700);
    testing::SmallDisk mounted(disk, 1024 * 1024);
    if (!mounted.skipped.empty()) GTEST_SKIP() << mounted.skipped;
    write_file(disk / "kept.png", "other disk");
    OwnFolder judged = open_own_folder(cache, false);
    ASSERT_TRUE(judged);
    const OwnChange change = delete_own_tree_at(judged.fd.get(), cache, "img");
    EXPECT_EQ(change.error, std::error_code(EXDEV, std::system_category()));
    EXPECT_TRUE(fs::exists(disk / "kept.png"));
}

// A lock file another user owns is never used nor changed: whoever owns it could hold it
// or swap what it is. The failure names it and what to do.
TEST(OwnFiles, ALockFileAnotherUserOwnsIsNotUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directories(data);
    ::chmod(data.c_str(), 0700);
    const fs::path lock_file = data / "settings.lock";
    write_file(lock_file, "");
    ASSERT_EQ(::chown(lock_file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(lock_file.c_str(), 0644), 0);
    FileLock::NoWait no_wait;
    OwnLock lock = lock_own_file(data, "settings.lock");
    EXPECT_FALSE(lock);
    EXPECT_EQ(lock.failure.words, lock_file.string() + " belongs to another user; only a lock file of your own that nobody else can change is used: remove it");
    struct stat st {};
    ASSERT_EQ(::stat(lock_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 65534u);
}

}  // namespace
}  // namespace zv
