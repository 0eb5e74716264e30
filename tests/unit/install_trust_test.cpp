// Install folders shared with other users: what the launcher trusts (the user's own, that
// nobody else can write), what it refuses, and its lock between launchers. The launcher's
// side runs as a throwaway ordinary user where the machine allows (root and useradd); the
// other user's files are planted as root and given to "nobody".
#include "commands/settings_commands.h"
#include "placement/installs.h"
#include "placement/journal.h"
#include "placement/manifest.h"
#include "placement/placement.h"
#include "disk/root_lock.h"
#include "placement/sweep.h"
#include "disk/trust.h"
#include "placement/uninstall.h"
#include "launch/play_native.h"
#include "lib/setup.h"
#include "state/files.h"
#include "state/records.h"
#include "support/run_as.h"
#include "support/fake_app.h"
#include "support/game_folders.h"
#include "support/other_launcher.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::Files;
using testing::listing;
using testing::OtherLauncher;
using testing::read_text;
using testing::TempDir;
using testing::write_file;

constexpr uid_t kNobody = 65534;
constexpr gid_t kUsers = 100;  // Debian's "users": a group that is nobody's private group

// A throwaway ordinary user with its own private group, made for the suite and removed
// after it; none when the machine does not allow it.
struct Victim {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

std::optional<Victim>& victim_slot() {
    static std::optional<Victim> slot;
    return slot;
}

std::string g_no_victim = "not started";

class TrustEnvironment : public ::testing::Environment {
public:
    void SetUp() override {}
    void TearDown() override {
        if (auto& victim = victim_slot()) {
            (void)!std::system(("userdel " + victim->name + " >/dev/null 2>&1").c_str());
            victim.reset();
        }
    }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new TrustEnvironment);

const Victim* victim() {
    if (victim_slot()) return &*victim_slot();
    if (g_no_victim != "not started") return nullptr;
    if (::geteuid() != 0) {
        g_no_victim = "needs root to make a second user";
        return nullptr;
    }
    const std::string name = "zvtrust" + std::to_string(::getpid() % 100000);
    (void)!std::system(("userdel " + name + " >/dev/null 2>&1").c_str());
    if (std::system(("useradd -M -U -s /usr/sbin/nologin " + name + " >/dev/null 2>&1").c_str()) != 0) {
        g_no_victim = "useradd failed";
        return nullptr;
    }
    const passwd* entry = ::getpwnam(name.c_str());
    if (!entry) {
        g_no_victim = "the new user can't be looked up";
        return nullptr;
    }
    victim_slot() = Victim{name, entry->pw_uid, entry->pw_gid};
    return &*victim_slot();
}

#define NEED_VICTIM()                                                       \
    const Victim* user = victim();                                          \
    if (!user) GTEST_SKIP() << "no second user: " << g_no_victim;

// Runs `work` in a child process as `user` (with `mask` as its umask) and gives its text.
std::string run_as(const Victim& user, const std::function<std::string()>& work, mode_t mask = 022) {
    return testing::run_as_user(user.uid, user.gid, "", mask, work);
}

void own(const fs::path& path, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A folder where the victim can work: the temporary folder opened to everyone's reading.
class SharedFolder : public ::testing::Test {
protected:
    SharedFolder() { ::chmod(dir.path().c_str(), 0755); }
    fs::path base() const { return dir.path(); }
    TempDir dir;
};

std::string record_text(const std::string& slug, const fs::path& folder) {
    InstallRecord record;
    record.slug = slug;
    record.title = slug;
    record.build_id = 1;
    record.exec = "run-game.sh";
    record.dir = path_text(folder);
    return serialize_install_record(record);
}

// ---- the install root ------------------------------------------------------------------

// A root of the user's own at 0755, or at 0775 with the user's private group, takes work;
// one that another user owns or others can change is refused, saying why and what to do,
// by the settings, the installation and the lock.
TEST_F(SharedFolder, InstallRootsAreTheUsersOwnOrRefused) {
    NEED_VICTIM();
    struct Case {
        const char* name;
        bool victims;     // else nobody's
        bool own_group;   // else "users"
        mode_t mode;
        const char* why;  // empty: accepted
    };
    const Case cases[] = {
        {"own 0755", true, true, 0755, ""},
        {"own 0775, private group", true, true, 0775, ""},
        {"own 0775, shared group", true, false, 0775, "can be changed by other users (mode 0775)"},
        {"own 2775, shared group", true, false, 02775, "can be changed by other users (mode 2775)"},
        {"own 1777", true, true, 01777, "can be changed by other users (mode 1777)"},
        {"another user's 1777", false, true, 01777, "belongs to another user"},
        {"another user's 0755", false, true, 0755, "belongs to another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = base() / (std::string("root-") + std::to_string(&c - cases));
        fs::create_directories(root);
        own(root, c.victims ? user->uid : kNobody, c.own_group ? user->gid : kUsers, c.mode);
        const std::string expected =
            *c.why ? "The install folder " + root.string() + " " + c.why + "; choose a folder of your own" : "";
        const std::string seen = run_as(*user, [&] {
            std::string out;
            auto opened = open_install_root(root, false);
            out += "open:" + (opened ? std::string() : opened.error().message) + "\n";
            Settings settings;
            auto patched = commands::apply_settings_patch(settings, json{{"install_dir", root.string()}});
            out += "settings:" + (patched.error ? patched.error->message : std::string()) + "\n";
            beneath::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            auto staged = prepare_staging(fd.get());
            out += "staging:" + (staged ? std::string() : staged.error().message) + "\n";
            std::error_code error;
            RootLock lock = RootLock::acquire(fd.get(), error);
            out += std::string("lock:") + (lock ? "" : "refused") + "\n";
            return out;
        });
        EXPECT_EQ(seen, "open:" + expected + "\nsettings:" + expected + "\nstaging:" + expected + "\nlock:" +
                            (*c.why ? "refused" : "") + "\n");
    }
}

// What the launcher makes passes its own rule whatever the umask: a new install root, the
// game folder and what it holds, ".downloads" and the work folders, in a folder whose
// group (inherited through the set-group-ID bit) is not the user's private group.
TEST_F(SharedFolder, WhatTheLauncherMakesPassesItsOwnRule) {
    NEED_VICTIM();
    const fs::path parent = base() / "shared";
    fs::create_directories(parent);
    own(parent, user->uid, kUsers, 02755);
    // Under any umask: the game's record and file list get the modes the launcher sets.
    for (const mode_t mask : {mode_t{002}, mode_t{000}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const fs::path root = parent / ("new-" + std::to_string(mask)) / "games";
        const std::string seen = run_as(
            *user,
            [&]() -> std::string {
                auto opened = open_install_root(root, true);
                if (!opened) return "root refused: " + opened.error().message;
                std::error_code error;
                if (!open_downloads_dir(opened->get(), true, error)) return "downloads: " + error.message();
                if (auto staged = prepare_staging(opened->get()); !staged) return "staging: " + staged.error().message;
                const fs::path staging = root / ".staging" / "game-1";
                fs::create_directories(staging / "bin");
                write_file(staging / "bin" / "run-game.sh", "#!/bin/sh\n");
                write_file(staging / "data.pak", "data");
                // What the build itself gives, as an unpacking would set it.
                ::chmod(staging.c_str(), 0755);
                ::chmod((staging / "bin").c_str(), 0755);
                ::chmod((staging / "bin" / "run-game.sh").c_str(), 0777);
                ::chmod((staging / "data.pak").c_str(), 0644);
                auto entries = collect_file_entries(staging);
                if (!entries) return "entries: " + entries.error().message;
                InstallRecord record;
                record.slug = "game";
                record.build_id = 1;
                record.exec = "bin/run-game.sh";
                record.dir = path_text(root / "game");
                auto placed = place_build(root, staging, root / "game", *entries, record, {});
                if (!placed) return "placed: " + placed.error().message;
                std::string out;
                for (const fs::path& made :
                     {root.parent_path(), root, root / ".downloads", root / "game", root / "game" / "bin",
                      root / "game" / "bin" / "run-game.sh", root / "game" / "data.pak", root / "game" / kInstallRecordFile,
                      root / "game" / kManifestFile}) {
                    struct stat st {};
                    if (::lstat(made.c_str(), &st) != 0 || !is_trusted_entry(st)) out += made.string() + " fails its rule\n";
                }
                if (!read_trusted_install_record(root / "game")) out += "the game's record is not trusted\n";
                return out;
            },
            mask);
        EXPECT_EQ(seen, "");
    }
}

// ---- game folders ----------------------------------------------------------------------

// Game folders and records that another user owns or can change are never listed as
// installed, whether installs.json names them or the start finds them.
TEST_F(SharedFolder, OnlyTheUsersOwnGameFoldersAreListed) {
    NEED_VICTIM();
    const fs::path data = base() / "data";
    const fs::path root = base() / "games";
    fs::create_directories(data);
    own(data, user->uid, user->gid, 0700);
    fs::create_directories(root);
    own(root, user->uid, user->gid, 0755);
    struct Plant {
        const char* slug;
        uid_t folder_owner;
        mode_t folder_mode;
        uid_t record_owner;
        mode_t record_mode;
    };
    const Plant plants[] = {
        {"mine", user->uid, 0755, user->uid, 0644},    // the user's own: listed
        {"zz", kNobody, 0755, kNobody, 0644},          // another user's folder and record
        {"open", user->uid, 0777, user->uid, 0644},    // the user's folder, writable by all
        {"planted", user->uid, 0755, kNobody, 0644},   // another user's record in it
        {"shared", user->uid, 0755, user->uid, 0666},  // a record others can change
    };
    json table = json::object();
    for (const Plant& plant : plants) {
        const fs::path folder = root / plant.slug;
        write_file(folder / kInstallRecordFile, record_text(plant.slug, folder));
        write_file(folder / "run-game.sh", "#!/bin/sh\n");
        own(folder, plant.folder_owner, plant.folder_owner == kNobody ? kNobody : user->gid, plant.folder_mode);
        own(folder / kInstallRecordFile, plant.record_owner, plant.record_owner == kNobody ? kNobody : user->gid, plant.record_mode);
        table[plant.slug] = folder.string();
    }
    for (bool listed_in_json : {false, true}) {
        SCOPED_TRACE(listed_in_json ? "named by installs.json" : "found in the install root");
        fs::remove(data / "installs.json");
        if (listed_in_json) {
            write_file(data / "installs.json", table.dump());
            own(data / "installs.json", user->uid, user->gid, 0644);
        }
        const std::string seen = run_as(*user, [&] {
            AppState state;
            state.data_dir = data;
            state.default_install_root = listed_in_json ? base() / "elsewhere" : root;
            rebuild_installs(state);
            std::string out;
            state.installs.read([&](const auto& installs) {
                for (const auto& [slug, record] : installs) out += slug + " ";
            });
            return out;
        });
        EXPECT_EQ(seen, "mine ");
    }
}

// A game whose folder or program another user owns or can change is never run (as root:
// the running user is root, the other user "nobody").
TEST(GameFolderTrust, PlayRefusesWhatOthersCanChange) {
    TempDir dir;
    testing::FakeApp app;
    app.manage_state(testing::FakeApp::make_state(dir.path()));
    const fs::path root = dir.path() / "games";
    const fs::path ran = dir.path() / "ran";
    struct Case {
        const char* name;
        uid_t folder_owner;
        mode_t folder_mode;
        mode_t program_mode;
    };
    const Case cases[] = {
        {"another user's folder", kNobody, 0755, 0755},
        {"a folder everyone can write", ::geteuid(), 0777, 0755},
        {"a program everyone can write", ::geteuid(), 0755, 0777},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.folder_owner != ::geteuid() && ::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's folder";
        const std::string slug = "g" + std::to_string(&c - cases);
        const fs::path folder = root / slug;
        write_file(folder / "run-game.sh", "#!/bin/sh\ntouch '" + ran.string() + "'\n");
        ::chmod((folder / "run-game.sh").c_str(), c.program_mode);
        own(folder, c.folder_owner, c.folder_owner, c.folder_mode);
        InstallRecord record;
        record.slug = slug;
        record.exec = "run-game.sh";
        record.dir = path_text(folder);
        app.state().installs.write([&](auto& installs) { installs[slug] = record; });
        auto played = play_game(app, slug);
        ASSERT_FALSE(played);
        EXPECT_EQ(played.error().code, "untrusted") << played.error().message;
    }
    EXPECT_FALSE(fs::exists(ran));
}

// An update makes nothing in a game folder another user owns, closed to others as it may
// be (as root, who could write there: the other user "nobody"), nor in a folder of the
// user's own inside it: it is refused, and the folder stays as it was.
TEST(GameFolderTrust, AnUpdateMakesNothingInAnotherUsersGameFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's folder";
    const struct {
        const char* name;
        mode_t mode;
        bool own_levels;  // "levels" in it is the user's, the update only adds to it
    } cases[] = {
        {"another user's folder", 0755, false},
        {"another user's folder only its owner may enter", 0700, false},
        {"another user's folder holding one of the user's", 0755, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path root = dir.path() / "games";
        const fs::path game = root / "game";
        write_file(game / "run-game.sh", "planted");
        if (c.own_levels) fs::create_directories(game / "levels");
        own(game, kNobody, kNobody, c.mode);
        const Files before = listing(game);
        beneath::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(prepare_staging(fd.get()));
        const fs::path staging = root / ".staging" / "game-2";
        write_file(staging / "run-game.sh", "real");
        write_file(staging / "levels" / "one.dat", "level");
        auto entries = collect_file_entries(staging);
        ASSERT_TRUE(entries);
        InstallRecord record;
        record.slug = "game";
        record.build_id = 2;
        record.dir = path_text(game);
        auto placed = place_build(root, staging, game, *entries, record, {});
        EXPECT_FALSE(placed);
        if (!placed) {
            EXPECT_EQ(placed.error().message, "The game's folder " + game.string() +
                                                  " is not a folder of your own that only you can change; move it away, or choose another install folder");
        }
        EXPECT_EQ(listing(game), before);
        EXPECT_EQ(read_text(game / "run-game.sh"), "planted");
    }
}

// An update never goes into a game folder another user made (it could replace the program
// afterwards): it fails saying so, and the folder stays as it was.
TEST_F(SharedFolder, UpdateRefusesAGameFolderAnotherUserMade) {
    NEED_VICTIM();
    const fs::path root = base() / "games";
    fs::create_directories(root);
    own(root, user->uid, user->gid, 0755);
    write_file(root / "game" / "run-game.sh", "planted");
    own(root / "game", kNobody, kNobody, 0777);
    const std::string seen = run_as(*user, [&]() -> std::string {
        beneath::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (auto staged = prepare_staging(fd.get()); !staged) return "staging: " + staged.error().message;
        const fs::path staging = root / ".staging" / "game-2";
        write_file(staging / "run-game.sh", "real");
        auto entries = collect_file_entries(staging);
        if (!entries) return "entries: " + entries.error().message;
        InstallRecord record;
        record.slug = "game";
        record.build_id = 2;
        record.dir = path_text(root / "game");
        auto placed = place_build(root, staging, root / "game", *entries, record, {});
        return placed ? std::string("placed") : placed.error().message;
    });
    EXPECT_EQ(seen, "The game's folder " + (root / "game").string() +
                        " is not a folder of your own that only you can change; move it away, or choose another install folder");
    EXPECT_EQ(read_text(root / "game" / "run-game.sh"), "planted");
}

// An update of a game whose folder is the user's link to another folder is refused in
// words that say so; nothing on either side of the link changes. A link that leads nowhere
// now (its disk not there) is kept, and the words say how to go on.
TEST_F(SharedFolder, UpdateThroughALinkedGameFolderIsRefusedSayingSo) {
    const fs::path root = base() / "games";
    const fs::path elsewhere = base() / "other-disk" / "game";
    write_file(elsewhere / "run-game.sh", "build 1");
    struct Case {
        const char* name;
        fs::path target;
        std::string words;  // after "The game's folder <root>/game "
    };
    const Case cases[] = {
        {"a folder elsewhere", elsewhere,
         "is a link to another folder, and an update is never placed through a link; uninstall the game and install it again"},
        {"nowhere now", base() / "unplugged" / "game",
         "is a link to " + (base() / "unplugged" / "game").string() +
             ", which is not there; connect the disk it leads to, or remove the link to install the game here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::create_directories(root);
        fs::create_directory_symlink(c.target, root / "game");
        beneath::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(prepare_staging(fd.get()));
        const fs::path staging = root / ".staging" / "game-2";
        write_file(staging / "run-game.sh", "build 2");
        auto entries = collect_file_entries(staging);
        ASSERT_TRUE(entries);
        InstallRecord record;
        record.slug = "game";
        record.build_id = 2;
        record.dir = path_text(root / "game");
        auto placed = place_build(root, staging, root / "game", *entries, record, {});
        ASSERT_FALSE(placed);
        EXPECT_EQ(placed.error(), (AppError{"install_dir", "The game's folder " + (root / "game").string() + " " + c.words, 0}));
        EXPECT_TRUE(fs::is_symlink(root / "game"));
        EXPECT_EQ(fs::read_symlink(root / "game"), c.target);
        EXPECT_EQ(read_text(elsewhere / "run-game.sh"), "build 1");
    }
}

// ---- the lock --------------------------------------------------------------------------

// A lock file that is not the user's own regular file fails at once with an error that
// names it; a FIFO never blocks.
TEST_F(SharedFolder, LockFilesThatAreNotTheUsersOwnAreRefused) {
    NEED_VICTIM();
    const auto plant_file = [](const fs::path& at, uid_t owner, mode_t mode) {
        write_file(at, "");
        own(at, owner, owner, mode);
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        const char* message;
    };
    const std::string foreign =
        "The install folder's lock file .zorvane.lock belongs to another user or can be changed by other users; remove it, or "
        "choose another install folder";
    const std::string wrong_type =
        "The install folder's lock file .zorvane.lock is not a regular file; remove it, or choose another install folder";
    const Case cases[] = {
        {"another user's file", [&](const fs::path& at) { plant_file(at, kNobody, 0666); }, foreign.c_str()},
        {"the user's own, writable by all", [&](const fs::path& at) { plant_file(at, user->uid, 0666); }, foreign.c_str()},
        {"a FIFO", [&](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); own(at, user->uid, user->gid, 0600); }, wrong_type.c_str()},
        {"a folder", [&](const fs::path& at) { fs::create_directory(at); own(at, user->uid, user->gid, 0700); }, wrong_type.c_str()},
        {"a link", [&](const fs::path& at) { fs::create_symlink(at.parent_path() / "elsewhere", at); }, wrong_type.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = base() / (std::string("root-") + std::to_string(&c - cases));
        fs::create_directories(root);
        own(root, user->uid, user->gid, 0755);
        c.plant(root / ".zorvane.lock");
        const std::string seen = run_as(*user, [&] {
            beneath::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            std::error_code error;
            RootLock lock = RootLock::acquire(fd.get(), error);
            return lock ? std::string("taken") : io_error_text(error);
        });
        EXPECT_EQ(seen, c.message);
    }
}

// While another launcher holds one install root, a wait for it holds up nothing else: an
// uninstall in another root answers, letting go of that root never waits, an uninstall
// in the held root says within its time that it must wait, and the wait ends on cancel.
TEST(RootLockWait, WaitingForOneRootHoldsUpNoOther) {
    testing::GameFolders a;
    testing::GameFolders b;
    for (const testing::GameFolders* folders : {&a, &b}) {
        write_file(folders->game() / kInstallRecordFile, record_text("game", folders->game()));
        write_file(folders->game() / "f.dat", "f");
    }
    OtherLauncher other(a.root());
    ASSERT_TRUE(other.held());
    beneath::Fd root_a(::open(a.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    beneath::Fd root_b(::open(b.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

    std::atomic<bool> cancel{false};
    std::promise<void> waiting;
    std::error_code waited_error;
    std::thread waiter([&] {
        LockWait wait;
        wait.cancel = &cancel;
        wait.on_wait = [&] { waiting.set_value(); };
        RootLock lock = RootLock::acquire(root_a.get(), waited_error, wait);
        EXPECT_FALSE(lock);
    });
    waiting.get_future().wait();

    {
        std::error_code error;
        RootLock lock = RootLock::acquire(root_b.get(), error);
        ASSERT_TRUE(lock) << error.message();
    }  // let go while the other root is waited for
    FolderRemoval removed = delete_install_folder(b.game(), [] { return std::error_code(); });
    EXPECT_TRUE(removed.forgotten) << removed.message;
    EXPECT_FALSE(removed.error) << removed.message;
    EXPECT_FALSE(fs::exists(b.game()));

    FolderRemoval held = delete_install_folder(a.game(), [] { return std::error_code(); });
    EXPECT_FALSE(held.forgotten);
    const std::string lock_file = (a.root() / ".zorvane.lock").string();
    EXPECT_EQ(held.message, "The install folder " + a.root().string() + " is in use: " + lock_file + " is held by another launcher (pid " +
                                std::to_string(other.pid()) + "); close it, or if no launcher of yours is running, remove " + lock_file +
                                ", and the launcher makes a new one");
    EXPECT_EQ(read_text(a.game() / "f.dat"), "f");

    cancel = true;
    waiter.join();
    EXPECT_EQ(waited_error, make_error_code(install_folder_errc::cancelled));

    other.let_go();
    std::error_code error;
    EXPECT_TRUE(RootLock::acquire(root_a.get(), error)) << error.message();
}

// Two launchers that each hold one root while another thread of each waits for the other
// root never deadlock: each lets go of its root without waiting, and each waiter then
// gets its root.
TEST(RootLockWait, TwoLaunchersWaitingForEachOthersRootsBothGoOn) {
    TempDir dir;
    const fs::path a = dir.path() / "a";
    const fs::path b = dir.path() / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    const auto take = [](const fs::path& root, LockWait wait = {}) {
        beneath::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::error_code error;
        return RootLock::acquire(fd.get(), error, std::move(wait));
    };
    // A wait with a bound, so that a deadlock fails the test instead of hanging it.
    const auto bounded = [](std::promise<void>* waiting) {
        LockWait wait;
        wait.limit = std::chrono::minutes(2);
        wait.on_wait = [waiting] { waiting->set_value(); };
        return wait;
    };
    int to_child[2], to_parent[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        char byte = 0;
        RootLock held = take(b);
        if (!held) ::_exit(2);
        (void)!::write(to_parent[1], "h", 1);       // holds b
        (void)!::read(to_child[0], &byte, 1);       // the parent holds a
        std::promise<void> waiting;
        bool got = false;
        std::thread waiter([&] { got = static_cast<bool>(take(a, bounded(&waiting))); });
        waiting.get_future().wait();
        (void)!::write(to_parent[1], "w", 1);       // waits for a
        (void)!::read(to_child[0], &byte, 1);       // the parent waits for b
        held = RootLock();                          // lets go of b while waiting for a
        waiter.join();
        ::_exit(got ? 0 : 3);
    }
    char byte = 0;
    ASSERT_EQ(::read(to_parent[0], &byte, 1), 1);
    RootLock held = take(a);
    ASSERT_TRUE(held);
    ASSERT_EQ(::write(to_child[1], "h", 1), 1);
    ASSERT_EQ(::read(to_parent[0], &byte, 1), 1);
    std::promise<void> waiting;
    bool got = false;
    std::thread waiter([&] { got = static_cast<bool>(take(b, bounded(&waiting))); });
    waiting.get_future().wait();
    ASSERT_EQ(::write(to_child[1], "w", 1), 1);
    held = RootLock();  // lets go of a while waiting for b
    waiter.join();
    EXPECT_TRUE(got);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

// ---- the launcher's work folders -------------------------------------------------------

// Folders named like the launcher's that it did not make keep everything in them, at any
// mode and whatever the names in them. The installation or the uninstall that needs one
// sets it aside whole under a new name beside it, says so once, and goes on. An empty one
// of the user's is taken over (nothing to lose).
class WorkFolders : public ::testing::Test, protected testing::GameFolders {};

TEST_F(WorkFolders, TheUsersOwnFoldersOfThoseNamesAreSetAsideWholeAndTheWorkGoesOn) {
    const Files users = {{"photos-2019/a.jpg", "photo"}, {"notes-7", "notes"}, {"draft-3", "draft"}, {"2024/b.txt", "b"}};
    for (const char* name : {".staging", ".trash", ".sweep"}) {
        for (mode_t mode : {mode_t{0700}, mode_t{0755}}) {
            SCOPED_TRACE(std::string(name) + " at " + std::to_string(mode));
            (void)take_set_aside_notes();
            fs::remove_all(root());
            fs::create_directories(root());
            for (const auto& [path, data] : users) write_file(root() / name / path, data);
            ASSERT_EQ(::chmod((root() / name).c_str(), mode), 0);
            // Leftovers the launcher made beside them, which the sweep would take.
            if (std::string_view(name) != ".trash") write_file(launcher_folder(".trash") / "game-1-removed" / "x", "x");
            write_file(game() / kInstallRecordFile, serialize_install_record(record_for(1)));
            write_file(game() / "run.sh", "#!/bin/sh\n");
            write_file(installs_json(), dump_json(json{{"game", path_text(game())}}, 2));

            ::testing::internal::CaptureStderr();
            restart();
            std::string log = ::testing::internal::GetCapturedStderr();
            const fs::path kept = root() / (std::string(name) + ".kept-1");
            if (std::string_view(name) == ".staging") {
                // Said at start, since no unfinished update there can be looked at.
                EXPECT_NE(log.find(root().string() + ": The install folder's .staging was not made by the launcher"), std::string::npos) << log;
            }

            ::testing::internal::CaptureStderr();
            beneath::Fd fd(::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (std::string_view(name) == ".staging") {
                auto staged = prepare_staging(fd.get());
                ASSERT_TRUE(staged) << staged.error().message;
            } else if (std::string_view(name) == ".trash") {
                FolderRemoval removal = delete_install_folder(game(), [] { return std::error_code(); });
                EXPECT_TRUE(removal.forgotten) << removal.message;
                EXPECT_FALSE(fs::exists(game()));
            }
            // (A ".sweep" of the user's was set aside by the start's sweep, which needed one.)
            log += ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(listing(kept), users);
            EXPECT_EQ((fs::status(kept).permissions() & fs::perms::all), static_cast<fs::perms>(mode));
            EXPECT_FALSE(fs::exists(root() / (std::string(name) + ".kept-2")));
            EXPECT_NE(log.find(root().string() + "/" + name + ": The install folder's " + name +
                               " was not made by the launcher and holds files; set aside whole as " + kept.string() +
                               ", nothing in it deleted"),
                      std::string::npos)
                << log;
            const std::vector<std::string> notes = take_set_aside_notes();
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_EQ(notes[0], "The install folder's " + std::string(name) +
                                    " was not made by the launcher and holds files, so it was set aside whole as " +
                                    kept.string() + "; nothing in it was deleted");
            EXPECT_FALSE(fs::exists(root() / ".trash" / "game-1-removed"));
        }
    }

    // An update that keeps what it replaces in ".trash" goes on the same way.
    fs::remove_all(root());
    write_file(root() / ".trash" / "mine.txt", "mine");
    write_file(game() / kInstallRecordFile, serialize_install_record(record_for(1)));
    write_file(staging(2) / "f.dat", "new");
    auto entries = collect_file_entries(staging(2));
    ASSERT_TRUE(entries);
    auto placed = place_build(root(), staging(2), game(), *entries, record_for(2), {});
    ASSERT_TRUE(placed) << placed.error().message;
    EXPECT_EQ(read_install_record(game())->build_id, 2);
    EXPECT_EQ(listing(root() / ".trash.kept-1"), (Files{{"mine.txt", "mine"}}));
    (void)take_set_aside_notes();

    // An empty one is the launcher's to use: made private and used.
    fs::remove_all(root());
    fs::create_directories(root() / ".staging");
    ::chmod((root() / ".staging").c_str(), 0755);
    beneath::Fd fd(::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(prepare_staging(fd.get()));
    EXPECT_EQ((fs::status(root() / ".staging").permissions() & fs::perms::all), fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(root() / ".staging.kept-1"));
    EXPECT_TRUE(take_set_aside_notes().empty());
}

// Where no folder can carry an extended attribute (exFAT, vfat, NFS), the launcher's own
// work folders are known by the marker file in them: a filled ".staging" is used again,
// the marker is never taken for a leftover, and an emptied folder goes with its marker.
TEST_F(WorkFolders, WithoutExtendedAttributesTheLaunchersFoldersAreStillItsOwn) {
    work_folder_testing::pretend_no_xattrs(true);
    struct Restore {
        ~Restore() { work_folder_testing::pretend_no_xattrs(false); }
    } restore;
    fs::create_directories(root());
    beneath::Fd fd(::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(prepare_staging(fd.get()));
    EXPECT_TRUE(fs::is_regular_file(root() / ".staging" / ".zorvane-made"));
    write_file(root() / ".staging" / "game-2" / "f.dat", "unpacked");
    std::error_code error;
    EXPECT_TRUE(open_private_dir(fd.get(), ".staging", true, error)) << error.message();
    EXPECT_TRUE(open_private_dir(fd.get(), ".staging", false, error)) << error.message();
    EXPECT_FALSE(fs::exists(root() / ".staging.kept-1"));

    // A folder of the user's with a marker file that is not a regular file is no mark.
    write_file(root() / ".trash" / "mine.txt", "mine");
    fs::create_directories(root() / ".trash" / ".zorvane-made");
    ::chmod((root() / ".trash").c_str(), 0700);
    EXPECT_FALSE(open_private_dir(fd.get(), ".trash", false, error));
    EXPECT_EQ(error, folder_error(install_folder_errc::not_ours, ".trash"));

    // The start sweeps the leftover and removes the emptied ".staging" with its marker.
    fs::remove_all(root() / ".trash");
    restart();
    EXPECT_FALSE(fs::exists(root() / ".staging"));
    EXPECT_FALSE(fs::exists(root() / ".sweep"));
    EXPECT_TRUE(take_set_aside_notes().empty());
}

// On a disk that keeps extended attributes the marker file proves nothing: a ".sweep" of
// the user's holding a file of that name is not the launcher's, and nothing in it is
// deleted at start, whether the start needs a ".sweep" or not; nor is a folder holding
// only such a file removed with it.
TEST_F(WorkFolders, TheMarkerFileIsNoMarkWhereTheDiskKeepsAttributes) {
    for (const bool leftover : {false, true}) {
        SCOPED_TRACE(leftover ? "a leftover to sweep" : "nothing to sweep");
        fs::remove_all(root());
        write_file(root() / ".sweep" / ".zorvane-made", "1");
        write_file(root() / ".sweep" / "0" / "precious.txt", "precious");
        ::chmod((root() / ".sweep").c_str(), 0700);
        ::chmod((root() / ".sweep" / ".zorvane-made").c_str(), 0600);
        if (leftover) write_file(launcher_folder(".trash") / "game-1-removed" / "x", "x");
        restart();
        const fs::path kept = root() / (leftover ? ".sweep.kept-1" : ".sweep");
        EXPECT_EQ(listing(kept), (Files{{".zorvane-made", "1"}, {"0/precious.txt", "precious"}}));
        EXPECT_FALSE(fs::exists(root() / ".trash" / "game-1-removed"));
        (void)take_set_aside_notes();
    }
    // Only the marker file in it: no mark, and not removed as an emptied work folder.
    fs::remove_all(root());
    write_file(root() / ".sweep" / ".zorvane-made", "1");
    ::chmod((root() / ".sweep").c_str(), 0700);
    restart();
    EXPECT_EQ(listing(root() / ".sweep"), (Files{{".zorvane-made", "1"}}));
}

// Where the disk keeps no attributes, a marker file proves the folder the launcher's only
// when it is the running user's own regular file: another user's is no mark, and the
// folder with the user's files in it is not used.
TEST_F(WorkFolders, AMarkerFileOfAnotherUserIsNoMark) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's file";
    work_folder_testing::pretend_no_xattrs(true);
    struct Restore {
        ~Restore() { work_folder_testing::pretend_no_xattrs(false); }
    } restore;
    write_file(root() / ".trash" / "mine.txt", "mine");
    write_file(root() / ".trash" / ".zorvane-made", "1");
    ::chmod((root() / ".trash").c_str(), 0700);
    own(root() / ".trash" / ".zorvane-made", kNobody, kNobody, 0600);
    beneath::Fd fd(::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::error_code error;
    EXPECT_FALSE(open_private_dir(fd.get(), ".trash", false, error));
    EXPECT_EQ(error, folder_error(install_folder_errc::not_ours, ".trash"));
    // The user's own marker file is the mark.
    own(root() / ".trash" / ".zorvane-made", ::geteuid(), ::getegid(), 0600);
    EXPECT_TRUE(open_private_dir(fd.get(), ".trash", false, error)) << error.message();
}

// Root's launcher never takes over another user's ".staging", empty as it may be: it is
// set aside whole, still that user's, and a fresh one of root's own is made.
TEST_F(WorkFolders, AnotherUsersEmptyStagingIsSetAsideNotAdopted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's folder";
    fs::create_directories(root() / ".staging");
    own(root() / ".staging", kNobody, kNobody, 0700);
    beneath::Fd fd(::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto staged = prepare_staging(fd.get());
    ASSERT_TRUE(staged) << staged.error().message;
    struct stat kept {}, fresh {};
    ASSERT_EQ(::lstat((root() / ".staging.kept-1").c_str(), &kept), 0);
    EXPECT_EQ(kept.st_uid, kNobody);
    ASSERT_EQ(::lstat((root() / ".staging").c_str(), &fresh), 0);
    EXPECT_EQ(fresh.st_uid, ::geteuid());
    const std::vector<std::string> notes = take_set_aside_notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], "The install folder's .staging belongs to another user or can be changed by other users, so it was "
                        "set aside whole as " + (root() / ".staging.kept-1").string() + "; nothing in it was deleted");
}

// The user's own ".staging" that others could write into (made 2775 under a laxer umask
// by an earlier version) is not trusted for what is in it: another user's folder planted
// there is never placed as the game, and nothing in it is deleted; it is set aside whole.
TEST_F(WorkFolders, AStagingFolderOthersCouldWriteIsNotAdoptedByItsContents) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's files";
    write_file(root() / ".staging" / "game-5" / "keep" / "x", "planted");
    own(root() / ".staging" / "game-5" / "keep", kNobody, kNobody, 0555);
    own(root() / ".staging" / "game-5", kNobody, kNobody, 0777);
    own(root() / ".staging", ::geteuid(), kUsers, 02775);
    restart();
    EXPECT_EQ(read_text(root() / ".staging" / "game-5" / "keep" / "x"), "planted");
    beneath::Fd fd(::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto staged = prepare_staging(fd.get());
    ASSERT_TRUE(staged) << staged.error().message;
    const std::vector<std::string> notes = take_set_aside_notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], "The install folder's .staging belongs to another user or can be changed by other users, so it was "
                        "set aside whole as " + (root() / ".staging.kept-1").string() + "; nothing in it was deleted");
    EXPECT_EQ(read_text(root() / ".staging.kept-1" / "game-5" / "keep" / "x"), "planted");
    EXPECT_EQ((fs::status(root() / ".staging").permissions() & fs::perms::all), fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(game()));
}

// What a game left read-only (a 0500 or 0000 folder of the user's) in a leftover is
// opened up and deleted by the sweep, not left in ".sweep" start after start. Run as an
// ordinary user (root's writes ignore the modes).
TEST_F(WorkFolders, ReadOnlyFoldersInLeftoversAreOpenedUpAndDeleted) {
    write_file(launcher_folder(".trash") / "game-1-removed" / "saves" / "locked" / "slot", "x");
    write_file(root() / ".trash" / "game-1-removed" / "sealed" / "f", "x");
    write_file(launcher_folder(".sweep") / "0" / "data" / "ro" / "f", "x");
    auto as_user = [&]() -> int {
        for (const fs::path& folder : {root() / ".trash" / "game-1-removed" / "saves" / "locked", root() / ".sweep" / "0" / "data" / "ro"}) {
            if (::chmod(folder.c_str(), 0500) != 0) return 10;
        }
        if (::chmod((root() / ".trash" / "game-1-removed" / "sealed").c_str(), 0) != 0) return 11;
        if (set_aside_leftovers(root())) delete_set_aside(root());
        for (const char* name : {".trash", ".sweep"}) {
            if (::access((root() / name).c_str(), F_OK) == 0) return 12;
        }
        return 0;
    };
    if (::geteuid() != 0) {
        EXPECT_EQ(as_user(), 0);
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        for (auto it = fs::recursive_directory_iterator(base()); it != fs::recursive_directory_iterator(); ++it) {
            (void)::lchown(it->path().c_str(), kNobody, kNobody);
        }
        (void)::lchown(base().c_str(), kNobody, kNobody);
        if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(20);
        ::_exit(as_user());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10-11: setup, 12: something left, 20: can't become an ordinary user";
}

// A ".staging" the start cannot open (here: closed even to its owner; on a failing disk:
// EIO) may hold journals naming what is in ".trash": nothing is swept then. Run as an
// ordinary user (root opens any folder).
TEST_F(WorkFolders, AStagingFolderThatCannotBeOpenedSweepsNothing) {
    PlacementJournal journal{"game", ".staging/game-5", "", record_for(5), ".trash/game-77-old", JournalMode::forward};
    write_file(launcher_folder(".staging") / "game.journal", render_journal(journal));
    write_file(launcher_folder(".trash") / "game-77-old" / "old.dat", "the backup");
    auto as_user = [&]() -> int {
        if (::chmod((root() / ".staging").c_str(), 0) != 0) return 10;
        (void)set_aside_leftovers(root());
        (void)::chmod((root() / ".staging").c_str(), 0700);
        return ::access((root() / ".trash" / "game-77-old" / "old.dat").c_str(), F_OK) == 0 ? 0 : 12;
    };
    if (::geteuid() != 0) {
        EXPECT_EQ(as_user(), 0);
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        for (auto it = fs::recursive_directory_iterator(base()); it != fs::recursive_directory_iterator(); ++it) {
            (void)::lchown(it->path().c_str(), kNobody, kNobody);
        }
        (void)::lchown(base().c_str(), kNobody, kNobody);
        if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(20);
        ::_exit(as_user());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: setup, 12: the backup was swept, 20: can't become an ordinary user";
}

// The start-up sweep spares what a journal still names (its recovery failed and the next
// start tries again), and takes the other leftovers.
TEST_F(WorkFolders, TheSweepSparesWhatAJournalNames) {
    InstallRecord record = record_for(5);
    PlacementJournal journal{"game", ".staging/game-5", "", record, ".trash/game-77-old", JournalMode::forward};
    write_file(launcher_folder(".staging") / "game.journal", render_journal(journal));
    ::chmod((root() / ".staging" / "game.journal").c_str(), 0600);
    write_file(root() / ".staging" / "game-5" / "new.dat", "new");
    write_file(root() / ".staging" / "game-5.files", "[]");
    write_file(launcher_folder(".trash") / "game-77-old" / "old.dat", "old");
    write_file(root() / ".staging" / "other-3" / "f.dat", "left over");
    write_file(root() / ".trash" / "other-8-removed" / "f.dat", "left over");

    if (set_aside_leftovers(root())) delete_set_aside(root());
    EXPECT_EQ(read_text(root() / ".staging" / "game-5" / "new.dat"), "new");
    EXPECT_EQ(read_text(root() / ".staging" / "game-5.files"), "[]");
    EXPECT_EQ(read_text(root() / ".trash" / "game-77-old" / "old.dat"), "old");
    EXPECT_FALSE(fs::exists(root() / ".staging" / "other-3"));
    EXPECT_FALSE(fs::exists(root() / ".trash" / "other-8-removed"));
    EXPECT_FALSE(fs::exists(root() / ".sweep"));
}

// A leftover holding a file marked immutable or append-only can't be deleted: the sweep
// leaves it where it is, says so once per start, and takes the other leftovers.
TEST_F(WorkFolders, LeftoversNobodyCanDeleteAreLeftInPlaceAndSaidOncePerStart) {
    struct Case {
        const char* folder;  // where the leftover lies
        const char* leftover;
        int flag;
    };
    const std::vector<Case> cases = {
        {".trash", "game-77-old", FS_IMMUTABLE_FL},
        {".trash", "game-77-old", FS_APPEND_FL},
        {".staging", "game-5", FS_IMMUTABLE_FL},
        {".sweep", "0", FS_IMMUTABLE_FL},  // set aside by an earlier version
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + "/" + c.leftover + " flag " + std::to_string(c.flag));
        fs::remove_all(root());
        const fs::path pinned = launcher_folder(c.folder) / c.leftover / "data" / "keep.dat";
        write_file(pinned, "stuck");
        write_file(root() / c.folder / c.leftover / "other.dat", "other");
        write_file(launcher_folder(".trash") / "other-8-removed" / "f.dat", "left over");
        const int fd = ::open(pinned.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
            const int failed = errno;
            ::close(fd);
            GTEST_SKIP() << "the temporary folder's file system keeps no file flags: " << std::strerror(failed);
        }
        // Lifted again however the case ends, so that the temporary folder can go.
        struct Unpin {
            int fd;
            int flags;
            ~Unpin() {
                (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
                ::close(fd);
            }
        } unpin{fd, flags};
        flags |= c.flag;
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
            const int failed = errno;
            GTEST_SKIP() << "can't mark a file immutable or append-only here (needs root and a file system that keeps the "
                            "flags): "
                         << std::strerror(failed);
        }
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE("start " + std::to_string(start));
            ::testing::internal::CaptureStderr();
            if (set_aside_leftovers(root())) delete_set_aside(root());
            const std::string log = ::testing::internal::GetCapturedStderr();
            std::size_t said = 0;
            for (std::size_t at = log.find("immutable or append-only"); at != std::string::npos;
                 at = log.find("immutable or append-only", at + 1)) {
                ++said;
            }
            EXPECT_EQ(said, 1u) << log;
            EXPECT_NE(log.find(std::string(c.folder) + "/" + c.leftover + "/data/keep.dat"), std::string::npos) << log;
            EXPECT_EQ(read_text(pinned), "stuck");
            EXPECT_FALSE(fs::exists(root() / ".trash" / "other-8-removed"));
            // Not moved anywhere: nothing is left to retry in ".sweep".
            if (std::string_view(c.folder) != ".sweep") { EXPECT_FALSE(fs::exists(root() / ".sweep")); }
        }
    }
}

// A folder named like a work folder that was empty when first looked at is adopted only
// if it is still empty once closed to others: what came in meanwhile is never taken for
// the launcher's. The folder is set aside with it, its mode as it was, and a fresh one
// is used.
TEST_F(WorkFolders, AFolderFilledWhileBeingClosedIsNotAdopted) {
    struct Case {
        mode_t mode;
        const char* why;
    };
    for (const Case& c : {Case{0755, "the user's own, unmarked"}, Case{0777, "open to others"}}) {
        SCOPED_TRACE(c.why);
        (void)take_set_aside_notes();
        fs::remove_all(root());
        fs::create_directories(root() / ".trash");
        ASSERT_EQ(::chmod((root() / ".trash").c_str(), c.mode), 0);
        int calls = 0;
        work_folder_testing::set_closed_hook([&](int folder) {
            if (calls++ > 0) return;
            beneath::Fd file(::openat(folder, "dropped.sav", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            ASSERT_TRUE(file);
            ASSERT_EQ(::write(file.get(), "in between", 10), 10);
        });
        struct Unhook {
            ~Unhook() { work_folder_testing::set_closed_hook(nullptr); }
        } unhook;

        beneath::Fd at(::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::error_code error;
        beneath::Fd trash = open_private_dir(at.get(), ".trash", true, error);
        ASSERT_TRUE(trash) << error.message();
        EXPECT_EQ(calls, 1);
        struct stat st {};
        EXPECT_NE(::fstatat(trash.get(), "dropped.sav", &st, AT_SYMLINK_NOFOLLOW), 0) << "the filled folder was adopted";
        const fs::path kept = root() / ".trash.kept-1";
        EXPECT_EQ(listing(kept), (Files{{"dropped.sav", "in between"}}));
        EXPECT_EQ((fs::status(kept).permissions() & fs::perms::all), static_cast<fs::perms>(c.mode));
        EXPECT_EQ(take_set_aside_notes().size(), 1u);
    }
}

// A folder mounted from the same disk (a bind mount keeps the device number) is another
// file system to the deletion however the path reaches it: through its mount point, or
// past it to a folder inside that is no mount point itself. Nothing of it is deleted.
TEST_F(WorkFolders, ABindMountOfTheSameDiskIsNeverEntered) {
    if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
    const fs::path canary = base() / "canary";
    write_file(canary / "deeper" / "keep.sav", "kept");
    const fs::path leftover = launcher_folder(".trash") / "game-1-removed";
    write_file(leftover / "old.dat", "old");
    fs::create_directories(leftover / "sub");
    if (::mount(canary.c_str(), (leftover / "sub").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "bind mounts are not allowed here: " << std::strerror(errno);
    }
    struct Unmount {
        fs::path at;
        ~Unmount() { (void)::umount2(at.c_str(), MNT_DETACH); }
    } unmount{leftover / "sub"};
    struct stat outer {}, inner {};
    ASSERT_EQ(::stat(leftover.c_str(), &outer), 0);
    ASSERT_EQ(::stat((leftover / "sub" / "deeper").c_str(), &inner), 0);
    ASSERT_EQ(outer.st_dev, inner.st_dev) << "the bind mount should keep the device number";

    beneath::Fd trash(::open((root() / ".trash").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(trash);
    struct Case {
        const char* rel;
        const char* where;
    };
    for (const Case& c : {Case{"game-1-removed", "sub"}, Case{"game-1-removed/sub", "."}, Case{"game-1-removed/sub/deeper", "."}}) {
        SCOPED_TRACE(c.rel);
        std::string where;
        EXPECT_EQ(beneath::find_other_mount(trash.get(), c.rel, where).value(), EXDEV);
        EXPECT_EQ(where, c.where);
    }
    EXPECT_EQ(beneath::remove_entry(trash.get(), "game-1-removed").value(), EXDEV);
    EXPECT_EQ(listing(canary), (Files{{"deeper/keep.sav", "kept"}}));
}

}  // namespace
}  // namespace zv
