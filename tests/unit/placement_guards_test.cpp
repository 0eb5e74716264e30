// What keeps an update or an uninstall from losing the user's files or blocking the game:
// entries of the user's of the other type, mounts inside the game's folder, a journal
// that outlives its folder or its way back, and the recovery's own checks. Each case fails
// when the guard it names is taken out.
#include "placement/installs.h"
#include "placement/journal.h"
#include "placement/manifest.h"
#include "placement/placement.h"
#include "placement/uninstall.h"
#include "lib/setup.h"
#include "state/files.h"
#include "state/records.h"
#include "support/fake_app.h"
#include "support/file_helpers.h"
#include "support/game_folders.h"
#include "support/run_as.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <set>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::Files;
using testing::kUserFiles;
using testing::listing;
using testing::read_text;
using testing::write_file;

const Files kBuildA = {{"run.sh", "A run"}, {"data/f0", "A0"}, {"data2/x", "A x"}, {"level", "A level"}};

// Runs `work` in a child that stops dead at the `nth` step named `name`. True when it got
// there.
bool stop_at_step(const char* name, int nth, const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
        int seen = 0;
        journal_testing::set_step_hook([&](std::string_view step) {
            if (step == name && ++seen == nth) ::_exit(0);
        });
        work();
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The steps a placement or an uninstall of this process reaches while it lives.
class StepLog {
public:
    StepLog() {
        journal_testing::set_step_hook([this](std::string_view step) { steps_.emplace_back(step); });
    }
    ~StepLog() { journal_testing::set_step_hook(nullptr); }
    const std::vector<std::string>& steps() const { return steps_; }
    bool saw(std::string_view step) const { return std::find(steps_.begin(), steps_.end(), step) != steps_.end(); }

private:
    std::vector<std::string> steps_;
};

// A bind mount of `from` on `onto`, undone when it goes; `mounted` false where the machine
// does not allow it.
class BindMount {
public:
    BindMount(const fs::path& from, const fs::path& onto) : onto_(onto) {
        mounted_ = ::geteuid() == 0 && ::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount() {
        if (mounted_) ::umount2(onto_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    void release() {
        if (mounted_) ::umount2(onto_.c_str(), MNT_DETACH);
        mounted_ = false;
    }

private:
    fs::path onto_;
    bool mounted_ = false;
};

std::atomic<int> g_renames_allowed{INT_MAX};
int limited_rename(int a, const char* an, int b, const char* bn) {
    if (g_renames_allowed.fetch_sub(1) <= 0) {
        errno = EIO;
        return -1;
    }
    return ::renameat(a, an, b, bn);
}
// Renames out of a staging folder fail: the new build can't move in, but what moved can
// go back.
int no_rename_from_staging(int a, const char* an, int b, const char* bn) {
    char target[PATH_MAX] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(a);
    const std::string_view dir = ::readlink(link.c_str(), target, sizeof target - 1) > 0 ? target : "";
    if (dir.find("/.staging/") != std::string_view::npos || dir.ends_with("/.staging")) {
        errno = EIO;
        return -1;
    }
    return ::renameat(a, an, b, bn);
}

class Guarding : public ::testing::Test, protected testing::GameFolders {
protected:
    void TearDown() override { placement_testing::set_rename(nullptr); }

    Result<void> place(AppState& state, int build, const Files& files, CommitInstall commit = {}) {
        for (const auto& [path, data] : files) write_file(staging(build) / path, data);
        auto entries = collect_file_entries(staging(build));
        EXPECT_TRUE(entries);
        if (!entries) return AppError{"io", "no list", 0};
        if (!commit) commit = [&](const InstallRecord& record) { return record_install(state, record); };
        return place_build(root(), staging(build), game(), *entries, record_for(build), commit);
    }
    // Build A placed, with the user's files.
    std::unique_ptr<AppState> installed_a() {
        fs::remove_all(base());
        fs::create_directories(root());
        auto state = fresh_state();
        auto placed = place(*state, 1, kBuildA);
        EXPECT_TRUE(placed) << placed.error().message;
        add_user_files();
        return state;
    }
    FolderRemoval uninstall(AppState& state) {
        return delete_install_folder(game(), [&] {
            state.installs.write([](auto& m) { m.erase("game"); });
            return save_installs(state);
        });
    }
    // The game is `files` as build `build` on disk and in installs.json, with `extra`
    // besides (the user's files by default).
    void expect_build(int build, const Files& files, const Files& extra = kUserFiles) {
        auto record = read_install_record(game());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->build_id, build);
        Files on_disk = listing(game());
        on_disk.erase(kInstallRecordFile);
        on_disk.erase(kManifestFile);
        Files wanted = files;
        wanted.insert(extra.begin(), extra.end());
        EXPECT_EQ(on_disk, wanted);
        auto manifest = read_manifest(game());
        ASSERT_TRUE(manifest);
        EXPECT_EQ(manifest->files.size(), files.size());
        auto saved = read_json_file(installs_json());
        EXPECT_TRUE(saved && saved->contains("game"));
    }
    void expect_no_leftovers() {
        for (const char* name : {".staging", ".trash", ".sweep"}) EXPECT_FALSE(fs::exists(root() / name)) << name;
    }
    bool journal_there() const { return fs::exists(root() / ".staging" / "game.journal"); }
};

// A user's entry where the new build needs the other type: the update fails naming it,
// before anything moves, whether it would have merged or swapped. A user's file where the
// new build has a file of its own is not lost either: it is kept under a new name.
TEST_F(Guarding, EntriesOfTheOtherTypeFailTheUpdateWithNothingChanged) {
    struct Case {
        const char* name;
        Files user;     // besides kUserFiles
        Files build_b;  // besides run.sh
        const char* clash;
    };
    const std::vector<Case> cases = {
        {"a user's file where the new build needs a folder", {{"mods", "my mod list"}}, {{"mods/readme.txt", "r"}}, "mods"},
        {"a save in the old build's folder that the new build makes a file", {{"data2/save.dat", "my save"}}, {{"data2", "now a file"}}, "data2"},
        {"a user's folder where the new build adds a file", {{"screenshots/a.png", "png"}}, {{"screenshots", "a file"}}, "screenshots"},
    };
    for (const Case& c : cases) {
        for (const bool swap : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (swap ? ", through the swap" : ", through the merge"));
            auto state = installed_a();
            for (const auto& [path, data] : c.user) write_file(game() / path, data);
            Files b = c.build_b;
            b["run.sh"] = "B run";
            if (swap) b["level/map"] = "B map";  // where build A has a file: the merge fails, the swap runs
            StepLog steps;
            auto placed = place(*state, 2, b);
            ASSERT_FALSE(placed);
            EXPECT_NE(placed.error().message.find((game() / c.clash).string()), std::string::npos) << placed.error().message;
            EXPECT_TRUE(steps.steps().empty()) << "something moved";
            Files extra = kUserFiles;
            extra.insert(c.user.begin(), c.user.end());
            expect_build(1, kBuildA, extra);
            EXPECT_FALSE(journal_there());
            EXPECT_FALSE(fs::exists(root() / ".trash"));
        }
    }
}

TEST_F(Guarding, AUsersFileTheNewBuildReplacesIsKeptUnderANewName) {
    for (const bool swap : {false, true}) {
        SCOPED_TRACE(swap ? "through the swap" : "through the merge");
        auto state = installed_a();
        Files b = {{"run.sh", "B run"}, {"notes.txt", "the build's notes"}};
        if (swap) b["level/map"] = "B map";
        auto placed = place(*state, 2, b);
        ASSERT_TRUE(placed) << placed.error().message;
        Files extra = kUserFiles;
        extra.erase("notes.txt");
        extra["notes.txt.old"] = "mine";
        expect_build(2, b, extra);
        expect_no_leftovers();
    }
}

// An update whose installs.json can't be saved keeps its journal; an uninstall then settles
// it before the folder goes, and the game installs again at once.
TEST_F(Guarding, StuckJournalIsSettledByTheUninstall) {
    auto state = installed_a();
    const Files b = {{"run.sh", "B run"}, {"data/f0", "B0"}};
    auto placed = place(*state, 2, b, [](const InstallRecord&) { return std::make_error_code(std::errc::io_error); });
    ASSERT_FALSE(placed);
    ASSERT_TRUE(journal_there());
    FolderRemoval removal = uninstall(*state);
    EXPECT_FALSE(removal.error) << removal.error.message() << " " << removal.message;
    EXPECT_FALSE(journal_there());
    EXPECT_FALSE(fs::exists(game()));
    expect_no_leftovers();

    auto again = place(*state, 3, b);
    ASSERT_TRUE(again) << again.error().message;
    auto next = restart();
    expect_build(3, b, {});
    expect_no_leftovers();
}

// A start that finds an update's journal with the game folder's record not the new
// build's writes the journalled record again only where the folder holds the new build's
// file list; under any other list the record is left as it is.
TEST_F(Guarding, TheJournalledRecordIsWrittenAgainOnlyUnderTheNewBuildsList) {
    const Files b = {{"run.sh", "B run"}, {"data/f0", "B0"}};
    for (const bool new_list : {true, false}) {
        SCOPED_TRACE(new_list ? "the new build's list" : "another list");
        auto state = installed_a();
        const std::string old_record = read_text(game() / kInstallRecordFile);
        ASSERT_FALSE(place(*state, 2, b, [](const InstallRecord&) { return std::make_error_code(std::errc::io_error); }));
        ASSERT_TRUE(journal_there());
        // The folder's record is the old build's again; its list the new build's, or not.
        write_file(game() / kInstallRecordFile, old_record);
        if (!new_list) { ASSERT_TRUE(write_manifest(game(), Manifest{{FileEntry{"run.sh", 5, "", {}}}})); }
        // What killed writes of the record and of the list left, by a process no longer
        // running (an id above any the kernel hands out).
        const std::vector<fs::path> dead = {game() / ".zorvane.1073741800-3.tmp~", game() / ".zorvane-files.1073741800-4.tmp~"};
        for (const fs::path& temp : dead) write_file(temp, "half a write");
        auto next = restart();
        const auto record = read_install_record(game());
        ASSERT_TRUE(record);
        if (new_list) {
            EXPECT_EQ(record->build_id, 2);
            EXPECT_FALSE(journal_there());
            for (const fs::path& temp : dead) EXPECT_FALSE(fs::exists(temp)) << temp;
        } else {
            EXPECT_EQ(read_text(game() / kInstallRecordFile), old_record);
        }
    }
}

// A journal whose game folder was deleted by hand, or replaced by a link, is settled at the
// next start: no later install is refused for it.
TEST_F(Guarding, JournalWithoutItsFolderIsSettledAtTheNextStart) {
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "the folder replaced by a link" : "the folder deleted");
        auto state = installed_a();
        const Files b = {{"run.sh", "B run"}};
        ASSERT_FALSE(place(*state, 2, b, [](const InstallRecord&) { return std::make_error_code(std::errc::io_error); }));
        ASSERT_TRUE(journal_there());
        fs::remove_all(game());
        if (link) {
            fs::create_directories(base() / "elsewhere");
            write_file(base() / "elsewhere" / "keep", "theirs");
            fs::create_directory_symlink(base() / "elsewhere", game());
        }
        auto next = restart();
        EXPECT_FALSE(journal_there());
        if (link) {
            EXPECT_EQ(read_text(base() / "elsewhere" / "keep"), "theirs");
            fs::remove(game());
        }
        auto again = place(*next, 3, b);
        ASSERT_TRUE(again) << again.error().message;
        expect_build(3, b, {});
    }
}

// A way back that fails too keeps the journal, so that the next start ends the update as
// one build.
TEST_F(Guarding, FailedWayBackKeepsTheJournal) {
    const Files b = {{"run.sh", "B run"}, {"data/f0", "B0"}, {"data/f1", "B1"}, {"only-b/x", "x"}};
    for (int allowed = 1; allowed <= 4; ++allowed) {
        SCOPED_TRACE("renames allowed: " + std::to_string(allowed));
        auto state = installed_a();
        g_renames_allowed = allowed;
        placement_testing::set_rename(limited_rename);
        auto placed = place(*state, 2, b);
        placement_testing::set_rename(nullptr);
        ASSERT_FALSE(placed);
        EXPECT_TRUE(journal_there());
        auto next = restart();
        auto record = read_install_record(game());
        ASSERT_TRUE(record);
        expect_build(static_cast<int>(record->build_id), record->build_id == 1 ? kBuildA : b);
        expect_no_leftovers();
    }
}

// The check before the first move: a folder of the game that can't be changed ends the
// update at once with a clear error, instead of a swap that takes the folder apart.
TEST_F(Guarding, UnwritableFolderEndsTheUpdateBeforeAnythingMoves) {
    auto state = installed_a();
    if (std::system(("chattr +i '" + (game() / "data").string() + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "chattr +i is not available here";
    }
    StepLog steps;
    auto placed = place(*state, 2, {{"run.sh", "B run"}, {"data/f0", "B0"}, {"data/new", "n"}});
    std::system(("chattr -i '" + (game() / "data").string() + "' 2>/dev/null").c_str());
    ASSERT_FALSE(placed);
    EXPECT_NE(placed.error().message.find("can't be changed"), std::string::npos) << placed.error().message;
    EXPECT_NE(placed.error().message.find((game() / "data").string()), std::string::npos) << placed.error().message;
    EXPECT_TRUE(steps.steps().empty());
    expect_build(1, kBuildA);
}

// A file the update must replace or remove that nothing can move (chattr +i): the update
// fails before anything moves, instead of leaving it where no later start can delete it.
TEST_F(Guarding, UnchangeableFileEndsTheUpdateBeforeAnythingMoves) {
    for (const char* locked : {"data/f0", "data2/x"}) {  // replaced by build B; only build A's
        SCOPED_TRACE(locked);
        auto state = installed_a();
        const fs::path target = game() / locked;
        if (std::system(("chattr +i '" + target.string() + "' 2>/dev/null").c_str()) != 0) {
            GTEST_SKIP() << "chattr +i is not available here";
        }
        StepLog steps;
        auto placed = place(*state, 2, {{"run.sh", "B run"}, {"data/f0", "B0"}});
        std::system(("chattr -i '" + target.string() + "' 2>/dev/null").c_str());
        ASSERT_FALSE(placed);
        EXPECT_NE(placed.error().message.find(target.string() + ": it is marked unchangeable"), std::string::npos)
            << placed.error().message;
        EXPECT_TRUE(steps.steps().empty());
        expect_build(1, kBuildA);
    }
}

// A folder mounted inside the game's folder: the swap does not begin, and an uninstall
// changes nothing (what lies outside stays whole) until it is unmounted.
TEST_F(Guarding, MountInsideTheGameFolderStopsTheSwapAndTheUninstall) {
    if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
    auto state = installed_a();
    const fs::path outside = base() / "outside";
    write_file(outside / "keep.sav", "kept");
    fs::create_directories(game() / "mounted");
    BindMount mount(outside, game() / "mounted");
    if (!mount.mounted()) GTEST_SKIP() << "bind mounts are not allowed here";
    {
        StepLog steps;
        auto placed = place(*state, 2, {{"run.sh", "B run"}, {"level/map", "B map"}});
        ASSERT_FALSE(placed);
        EXPECT_NE(placed.error().message.find("another file system"), std::string::npos) << placed.error().message;
        EXPECT_FALSE(steps.saw("swap-out"));
        EXPECT_EQ(read_text(outside / "keep.sav"), "kept");
    }
    FolderRemoval removal = uninstall(*state);
    EXPECT_TRUE(removal.error);
    EXPECT_FALSE(removal.forgotten);
    EXPECT_NE(removal.message.find((game() / "mounted").string()), std::string::npos) << removal.message;
    EXPECT_EQ(read_text(outside / "keep.sav"), "kept");
    EXPECT_TRUE(read_install_record(game()));
    auto next = restart();
    EXPECT_EQ(read_text(outside / "keep.sav"), "kept");

    mount.release();
    removal = uninstall(*next);
    EXPECT_FALSE(removal.error) << removal.message;
    EXPECT_FALSE(fs::exists(game()));
    EXPECT_EQ(read_text(outside / "keep.sav"), "kept");
}

// The recovery trusts only the user's own journal and staging folder: another's is left
// as it is, the game's folder untouched.
TEST_F(Guarding, RecoveryLeavesAnotherUsersJournalOrStagingAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
    constexpr uid_t kOther = 65534;
    const Files b = {{"run.sh", "B run"}, {"data/f0", "B0"}, {"only-b/x", "x"}};
    for (const bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "another user's journal" : "another user's staging folder");
        installed_a();
        ASSERT_TRUE(stop_at_step("move", 2, [&] {
            auto state = fresh_state();
            rebuild_installs(*state);
            (void)place(*state, 2, b);
        }));
        const fs::path foreign = journal ? root() / ".staging" / "game.journal" : staging(2);
        ASSERT_EQ(::lchown(foreign.c_str(), kOther, kOther), 0);
        const Files before = listing(game());
        const Files staged = listing(staging(2));
        auto next = restart();
        EXPECT_TRUE(journal_there());
        EXPECT_EQ(listing(game()), before);
        EXPECT_EQ(listing(staging(2)), staged);
        ASSERT_EQ(::lchown(foreign.c_str(), ::geteuid(), ::getegid()), 0);
        next = restart();
        EXPECT_FALSE(journal_there());
        auto record = read_install_record(game());
        ASSERT_TRUE(record);
        expect_build(static_cast<int>(record->build_id), record->build_id == 1 ? kBuildA : b);
    }
}

// A swap stopped dead at "swap-in" (the new build in place, the old folder whole in the
// trash) is finished by the next start, which carries and puts back the user's files by
// the exact bytes of their names: a name in another Unicode form than the old build's
// (NFD, where the build listed NFC), a Latin-1 name where the build listed U+FFFD, a
// backslash where it listed a "/" are the user's, never the old build's.
TEST_F(Guarding, KilledAtSwapInTheUsersFilesAreToldApartByTheirExactNames) {
    const std::string nfc = "caf\xC3\xA9.txt", nfd = "cafe\xCC\x81.txt";
    const std::string replacement = "save-\xEF\xBF\xBD.dat", latin1 = "save-\xE9.dat";
    const Files a = {{"run.sh", "A run"}, {"level", "A level"}, {nfc, "A's cafe"}, {replacement, "A's save"}, {"only-a/old.txt", "A old"}};
    const Files user = {{nfd, "my cafe"}, {latin1, "my save"}, {"only-a\\old.txt", "my backslash file"}};
    struct Case {
        const char* name;
        Files b;     // besides run.sh and level/map (a folder where build A has a file: the swap)
        Files kept;  // what the user's files are afterwards
    };
    Files kept_all = user;
    Files kept_beside = user;
    kept_beside.erase(nfd);
    kept_beside[nfd + ".old"] = "my cafe";
    const std::vector<Case> cases = {
        {"the new build ships the old build's name", {{nfc, "B's cafe"}}, kept_all},
        {"the new build ships the user's name", {{nfd, "B's cafe"}}, kept_beside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base());
        fs::create_directories(root());
        {
            auto state = fresh_state();
            ASSERT_TRUE(place(*state, 1, a));
        }
        for (const auto& [path, data] : user) write_file(game() / path, data);
        Files b = c.b;
        b["run.sh"] = "B run";
        b["level/map"] = "B map";
        ASSERT_TRUE(stop_at_step("swap-in", 1, [&] {
            auto state = fresh_state();
            rebuild_installs(*state);
            (void)place(*state, 2, b);
        }));
        ASSERT_TRUE(journal_there());
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE("start " + std::to_string(start));
            auto next = restart();
            EXPECT_FALSE(journal_there());
            expect_build(2, b, c.kept);
            expect_no_leftovers();
        }
    }
}

// An interrupted update that can't go on forward is taken back at the next start.
TEST_F(Guarding, RecoveryGoesBackWhenForwardFails) {
    const Files b = {{"run.sh", "B run"}, {"data/f0", "B0"}, {"only-b/x", "x"}};
    installed_a();
    ASSERT_TRUE(stop_at_step("move", 2, [&] {
        auto state = fresh_state();
        rebuild_installs(*state);
        (void)place(*state, 2, b);
    }));
    placement_testing::set_rename(no_rename_from_staging);
    auto next = restart();
    placement_testing::set_rename(nullptr);
    EXPECT_FALSE(journal_there());
    expect_build(1, kBuildA);
}

// An interrupted update of the game is finished before the next one begins.
TEST_F(Guarding, EarlierUnfinishedUpdateGoesFirst) {
    const Files b = {{"run.sh", "B run"}, {"data/f0", "B0"}, {"only-b/x", "x"}};
    const Files c = {{"run.sh", "C run"}, {"data/f0", "C0"}};
    installed_a();
    ASSERT_TRUE(stop_at_step("move", 2, [&] {
        auto state = fresh_state();
        rebuild_installs(*state);
        (void)place(*state, 2, b);
    }));
    auto state = fresh_state();
    rebuild_installs(*state);
    auto placed = place(*state, 3, c);
    ASSERT_TRUE(placed) << placed.error().message;
    expect_build(3, c);
    expect_no_leftovers();
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

// An update refused before its journal is written leaves no staging folder behind (nor its
// list's copy): refused because an earlier update of the game can be neither finished nor
// undone (installs.json can't be saved while its lock file is a FIFO), and refused because
// the game folder is the user's link to another folder. A staging folder the earlier
// update's journal names stays for it.
TEST_F(Guarding, AnUpdateRefusedAtItsStartLeavesNoStaging) {
    const Files b = {{"run.sh", "B run"}, {"data/f0", "B0"}};
    const Files c = {{"run.sh", "C run"}, {"data/f0", "C0"}};
    {
        auto state = installed_a();
        fs::remove(base() / "data" / kInstallsLockFile);
        ASSERT_EQ(::mkfifo((base() / "data" / kInstallsLockFile).c_str(), 0600), 0);
        auto placed = place(*state, 2, b);
        ASSERT_FALSE(placed);
        ASSERT_TRUE(journal_there());
        placed = place(*state, 3, c);
        ASSERT_FALSE(placed);
        EXPECT_TRUE(placed.error().message.starts_with("An earlier update of this game could neither be finished nor undone"))
            << placed.error().message;
        EXPECT_FALSE(fs::exists(root() / ".staging" / "game-3"));
        EXPECT_FALSE(fs::exists(root() / ".staging" / "game-3.files"));
        EXPECT_TRUE(journal_there());
        EXPECT_TRUE(fs::exists(root() / ".staging" / "game-2.files"));
        // The same build again: its staging folder is the one the journal names, and stays.
        ASSERT_TRUE(fs::is_directory(staging(2)));
        auto left = collect_file_entries(staging(2));
        ASSERT_TRUE(left);
        placed = place_build(root(), staging(2), game(), *left, record_for(2),
                             [&](const InstallRecord& record) { return record_install(*state, record); });
        ASSERT_FALSE(placed);
        EXPECT_TRUE(fs::is_directory(root() / ".staging" / "game-2"));
        fs::remove(base() / "data" / kInstallsLockFile);
    }
    auto state = restart();
    expect_build(2, b, Files{{"notes.txt", "mine"}, {"saves/slot1", "my save"}});
    expect_no_leftovers();

    // The game folder a link to another folder.
    const fs::path elsewhere = base() / "other-disk" / "game";
    fs::create_directories(elsewhere.parent_path());
    fs::rename(game(), elsewhere);
    fs::create_directory_symlink(elsewhere, game());
    auto placed = place(*state, 3, c);
    ASSERT_FALSE(placed);
    EXPECT_NE(placed.error().message.find("is a link to another folder"), std::string::npos) << placed.error().message;
    EXPECT_TRUE(fs::is_symlink(game()));
    expect_no_leftovers();
}

// An earlier update of the game held up by something in its way (a FIFO at the installs
// list's lock file; a folder put in place of the game's record mid-update) blocks the next
// update, whose answer names that file or folder, as the log does, and says what to do;
// with it out of the way the next update goes through.
TEST_F(Guarding, AnUpdateHeldUpByAnEarlierOneNamesWhatIsInTheWay) {
    const Files b = {{"run.sh", "B run"}, {"data/f0", "B0"}};
    const Files c = {{"run.sh", "C run"}, {"data/f0", "C0"}};
    const struct {
        const char* name;
        fs::path in_the_way;
        std::function<void(AppState&)> interrupt;  // leaves build 2's update unfinished, with it in the way
    } cases[] = {
        {"a FIFO at the installs list's lock file", base() / "data" / kInstallsLockFile,
         [&](AppState& state) {
             fs::remove(base() / "data" / kInstallsLockFile);
             ASSERT_EQ(::mkfifo((base() / "data" / kInstallsLockFile).c_str(), 0600), 0);
             ASSERT_FALSE(place(state, 2, b));
         }},
        {"a folder in place of the game's record", game() / kInstallRecordFile,
         [&](AppState&) {
             ASSERT_TRUE(stop_at_step("installs", 1, [&] {
                 auto state = fresh_state();
                 rebuild_installs(*state);
                 (void)place(*state, 2, b);
             }));
             fs::remove(game() / kInstallRecordFile);
             write_file(game() / kInstallRecordFile / "mine.txt", "the user's");
         }},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        auto state = installed_a();
        t.interrupt(*state);
        ASSERT_TRUE(journal_there());
        auto placed = place(*state, 3, c);
        ASSERT_FALSE(placed);
        const std::string& words = placed.error().message;
        EXPECT_TRUE(words.starts_with("An earlier update of this game could neither be finished nor undone: ")) << words;
        EXPECT_NE(words.find(path_text(t.in_the_way)), std::string::npos) << words;
        EXPECT_TRUE(words.ends_with(". Once that is out of the way (or the disk is fixed), install or update the game again: the earlier "
                                    "update is finished first"))
            << words;
        EXPECT_EQ(words.find("log"), std::string::npos) << words;
        // Out of the way, the next update finishes the earlier one first, then goes through.
        fs::remove_all(t.in_the_way);
        auto again = place(*state, 3, c);
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_FALSE(journal_there());
    }
}


// The old build's file list there but unusable (a folder, a FIFO, a link, a file larger
// than any list) fails the update naming it, with the old build in place: it is never
// taken for no list, which would leave the old build's files behind.
TEST_F(Guarding, AnUnusableOldFileListFailsTheUpdate) {
    const Files b = {{"run.sh", "B run"}, {"data/f0", "B0"}};
    const struct {
        const char* name;
        std::function<void(const fs::path&)> put;  // puts it at the list's name
    } cases[] = {
        {"a folder", [](const fs::path& at) { write_file(at / "inside", "x"); }},
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"a link", [&](const fs::path& at) { fs::create_symlink(game() / "notes.txt", at); }},
        {"a file larger than any list",
         [](const fs::path& at) {
             write_file(at, "{");
             fs::resize_file(at, kManifestCap + 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = installed_a();
        const fs::path list = game() / kManifestFile;
        fs::remove(list);
        c.put(list);
        auto placed = place(*state, 2, b);
        ASSERT_FALSE(placed);
        EXPECT_NE(placed.error().message.find(path_text(list)), std::string::npos) << placed.error().message;
        const auto record = read_install_record(game());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->build_id, 1);
        EXPECT_EQ(read_text(game() / "data2" / "x"), "A x");
        EXPECT_EQ(read_text(game() / "level"), "A level");
        EXPECT_FALSE(journal_there());
    }
}

// An uninstall held up by an earlier update of the game (a folder put in place of the
// game's record mid-update) names that folder, not a bare system error, and removes nothing.
TEST_F(Guarding, AnUninstallHeldUpByAnEarlierUpdateNamesWhatIsInTheWay) {
    const Files b = {{"run.sh", "B run"}, {"data/f0", "B0"}};
    auto state = installed_a();
    ASSERT_TRUE(stop_at_step("installs", 1, [&] {
        auto other = fresh_state();
        rebuild_installs(*other);
        (void)place(*other, 2, b);
    }));
    const fs::path in_the_way = game() / kInstallRecordFile;
    fs::remove(in_the_way);
    write_file(in_the_way / "mine.txt", "the user's");
    FolderRemoval removal = uninstall(*state);
    ASSERT_TRUE(removal.error);
    EXPECT_FALSE(removal.forgotten);
    EXPECT_NE(removal.message.find(path_text(in_the_way)), std::string::npos) << removal.message;
    EXPECT_EQ(read_text(game() / "notes.txt"), "mine");
    EXPECT_TRUE(journal_there());
}

// An earlier update whose journal can't be read (here: this user may not read it) blocks
// the next update, whose answer names the journal and why. Run as another user: root
// reads any file.
TEST_F(Guarding, AnUpdateHeldUpByAJournalThatCantBeReadNamesIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the install folder to another user";
    const Files b = {{"run.sh", "B run"}, {"data/f0", "B0"}};
    const Files c = {{"run.sh", "C run"}, {"data/f0", "C0"}};
    auto state = installed_a();
    ASSERT_FALSE(place(*state, 2, b, [](const InstallRecord&) { return std::make_error_code(std::errc::io_error); }));
    ASSERT_TRUE(journal_there());
    for (const auto& [path, data] : c) write_file(staging(3) / path, data);
    auto entries = collect_file_entries(staging(3));
    ASSERT_TRUE(entries);
    const fs::path journal = root() / ".staging" / "game.journal";
    ASSERT_EQ(::chmod(journal.c_str(), 0), 0);
    // Everything the other user works in is its own.
    constexpr uid_t kOther = 65534;
    ASSERT_EQ(::chmod(base().c_str(), 0755), 0);
    for (auto it = fs::recursive_directory_iterator(root()); it != fs::recursive_directory_iterator(); ++it) {
        ASSERT_EQ(::lchown(it->path().c_str(), kOther, kOther), 0) << it->path();
    }
    ASSERT_EQ(::lchown(root().c_str(), kOther, kOther), 0);
    const std::string words = testing::run_as_user(kOther, kOther, "", std::nullopt, [&] {
        auto placed = place_build(root(), staging(3), game(), *entries, record_for(3),
                                  [](const InstallRecord&) { return std::make_error_code(std::errc::io_error); });
        return placed ? std::string("placed") : placed.error().message;
    });
    EXPECT_TRUE(words.starts_with("An earlier update of this game could neither be finished nor undone: its journal " +
                                  path_text(journal) + " can't be read: "))
        << words;
    EXPECT_NE(words.find("Permission denied"), std::string::npos) << words;
    EXPECT_TRUE(words.ends_with("install or update the game again: the earlier update is finished first")) << words;
}

}  // namespace
}  // namespace zv
