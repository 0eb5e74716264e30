// Crash safety of placements and uninstalls: a forked child runs the real placement (or
// uninstall) and stops dead (_exit) at its n-th step, for every n; the parent then starts
// over as the launcher would (rebuild the installs, recover, sweep) and checks that the
// game is exactly one build everywhere (files, file list, record, installs.json), that the
// user's files survived and that nothing is left behind.
#include "unpack/install_build.h"
#include "placement/installs.h"
#include "placement/journal.h"
#include "placement/manifest.h"
#include "placement/placement.h"
#include "disk/root_lock.h"
#include "placement/verify.h"
#include "disk/beneath.h"
#include "placement/uninstall.h"
#include "lib/setup.h"
#include "state/files.h"
#include "state/records.h"
#include "support/fake_app.h"
#include "support/file_helpers.h"
#include "support/archive_writers.h"
#include "support/exfat_mount.h"
#include "support/game_folders.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <tuple>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_text;
using testing::write_file;
using testing::Files;
using testing::kUserFiles;
using testing::listing;

// Runs `work` in a child that ends at its `stop_at`-th step. True when the child got
// there; false when the work ended before it (so every step has been tried).
bool run_until_step(int stop_at, const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
        int seen = 0;
        journal_testing::set_step_hook([&](std::string_view) {
            if (++seen == stop_at) ::_exit(0);
        });
        work();
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "the child crashed for real";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class Crashing : public ::testing::Test, protected testing::GameFolders {
protected:
    // Unpacks `files` as build `build` into its staging folder and places it.
    void place(AppState& state, int build, const Files& files) {
        for (const auto& [path, data] : files) write_file(staging(build) / path, data);
        auto entries = collect_file_entries(staging(build));
        ASSERT_TRUE(entries);
        std::uint64_t size = 0;
        for (const auto& entry : *entries) size += entry.s;
        auto placed = place_build(root(), staging(build), game(), *entries, record_for(build, size),
                                  [&](const InstallRecord& record) { return record_install(state, record); });
        ASSERT_TRUE(placed) << placed.error().message;
    }
    // The game is exactly `files` as build `build` everywhere, with the user's files.
    void expect_build(const AppState& state, int build, const Files& files, const std::string& when, bool user_files = true,
                      const Files& also = {}) {
        SCOPED_TRACE(when);
        auto record = read_install_record(game());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->build_id, build);
        auto manifest = read_manifest(game());
        ASSERT_TRUE(manifest);
        std::set<std::string> listed;
        for (const auto& entry : manifest->files) listed.insert(entry.p);
        std::set<std::string> expected;
        for (const auto& [path, data] : files) expected.insert(path);
        EXPECT_EQ(listed, expected);

        Files on_disk = listing(game());
        on_disk.erase(kInstallRecordFile);
        on_disk.erase(kManifestFile);
        Files wanted = files;
        if (user_files) wanted.insert(kUserFiles.begin(), kUserFiles.end());
        for (const auto& [path, data] : also) wanted[path] = data;
        EXPECT_EQ(on_disk, wanted);

        auto saved = read_json_file(installs_json());
        ASSERT_TRUE(saved && saved->is_object());
        EXPECT_EQ(saved->value("game", ""), path_text(game()));
        auto in_state = state.installs.read([](const auto& m) { return m.contains("game") ? m.at("game").build_id : -1; });
        EXPECT_EQ(in_state, build);
        expect_no_leftovers();
    }
    void expect_no_leftovers() {
        for (const char* name : {".staging", ".trash", ".sweep"}) EXPECT_FALSE(fs::exists(root() / name)) << name;
    }
    // Everything of the last case gone: the install root empty, no launcher data.
    virtual void clear() {
        fs::remove_all(base());
        fs::create_directories(root());
    }
    // An update (merge and swap) and a first install, stopped dead at every step in turn
    // and followed by a start: always the new build, the user's files kept, nothing left.
    void every_step_of_an_update();
};

Files numbered(const std::string& prefix, int count, const std::string& content) {
    Files out;
    for (int i = 0; i < count; ++i) out[prefix + std::to_string(i) + ".dat"] = content + std::to_string(i);
    return out;
}

void Crashing::every_step_of_an_update() {
    Files a = numbered("data/f", 12, "A");
    a["run.sh"] = "#!/bin/sh\necho A\n";
    a["only-a/old.txt"] = "old";
    a["level"] = "a file in build A";
    Files b = numbered("data/f", 10, "B");  // two files fewer
    b["run.sh"] = "#!/bin/sh\necho B\n";
    b["only-b/new.txt"] = "new";
    b["level"] = "a file in build B";
    Files b_swap = b;  // a folder where build A has a file: the merge fails, the swap runs
    b_swap.erase("level");
    b_swap["level/map"] = "map";

    struct Case {
        const char* name;
        const Files& next;
        bool first_install;
    };
    for (const Case& c : {Case{"merge", b, false}, Case{"swap", b_swap, false}, Case{"first install", b, true}}) {
        int steps = 0;
        for (int stop = 1;; ++stop) {
            clear();
            {
                auto state = fresh_state();
                if (!c.first_install) {
                    place(*state, 1, a);
                    add_user_files();
                    // A file of the user's where the new build ships one: put back beside it.
                    write_file(game() / "only-b/new.txt", "mine");
                }
            }
            const bool stopped = run_until_step(stop, [&] {
                auto state = fresh_state();
                rebuild_installs(*state);
                place(*state, 2, c.next);
            });
            auto state = restart();
            const std::string when = std::string(c.name) + ", stopped at step " + std::to_string(stop);
            const Files kept = c.first_install ? Files{} : Files{{"only-b/new.txt.old", "mine"}};
            expect_build(*state, 2, c.next, when, !c.first_install, kept);
            // A second start changes nothing.
            state = restart();
            expect_build(*state, 2, c.next, when + ", second start", !c.first_install, kept);
            if (::testing::Test::HasFailure() || !stopped) break;
            steps = stop;
        }
        EXPECT_GE(steps, c.first_install ? 3 : 10) << c.name;  // the step hook reached every phase
    }
}

TEST_F(Crashing, EveryStepOfAnUpdateRecoversToTheNewBuild) { every_step_of_an_update(); }

TEST_F(Crashing, EveryStepOfAnUninstallLeavesTheGameWholeOrGone) {
    Files a = numbered("data/f", 30, "A");
    for (int stop = 1;; ++stop) {
        fs::remove_all(base());
        fs::create_directories(root());
        {
            auto state = fresh_state();
            place(*state, 1, a);
            add_user_files();
        }
        const bool stopped = run_until_step(stop, [&] {
            auto state = fresh_state();
            rebuild_installs(*state);
            (void)delete_install_folder(game(), [&] {
                state->installs.write([](auto& m) { m.erase("game"); });
                return save_installs(*state);
            });
        });
        auto state = restart();
        SCOPED_TRACE("stopped at step " + std::to_string(stop));
        const bool installed = state->installs.read([](const auto& m) { return m.contains("game"); });
        auto saved = read_json_file(installs_json());
        ASSERT_TRUE(saved && saved->is_object());
        EXPECT_EQ(saved->contains("game"), installed);
        if (installed) {
            expect_build(*state, 1, a, "kept");
        } else {
            EXPECT_FALSE(fs::exists(game()));
            expect_no_leftovers();
        }
        if (::testing::Test::HasFailure() || !stopped) break;
    }
}

// A merge renames each new file over its old version: at the moment of every rename into
// the game's folder, a file both builds have is still at its path (never deleted first).
std::vector<std::string> g_missing_at_rename;
int check_then_rename(int old_dir, const char* old_name, int new_dir, const char* new_name) {
    struct stat st {};
    if (std::string_view(new_name).ends_with(".dat") && ::fstatat(new_dir, new_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        g_missing_at_rename.emplace_back(new_name);
    }
    return ::renameat(old_dir, old_name, new_dir, new_name);
}

TEST_F(Crashing, ReplacedFilesAreNeverMissing) {
    const Files a = numbered("data/f", 20, "A");
    const Files b = numbered("data/f", 20, "B");
    auto state = fresh_state();
    place(*state, 1, a);
    g_missing_at_rename.clear();
    placement_testing::set_rename(&check_then_rename);
    place(*state, 2, b);
    placement_testing::set_rename(nullptr);
    EXPECT_EQ(g_missing_at_rename, std::vector<std::string>{});
    expect_build(*state, 2, b, "placed", false);
}

// A start that finishes an update killed half-way, keeping a file of the user's that the
// new build displaced as ".old", tells the page once where it is (a start-up notice in the
// shape "game://installed" gives an install's), and a later start tells nothing.
TEST_F(Crashing, ARecoveryThatKeepsTheUsersFilesTellsThePageOnce) {
    const Files a = {{"run.sh", "A"}};
    const Files b = {{"run.sh", "B"}, {"only-b/new.txt", "the build's"}};
    {
        auto state = fresh_state();
        place(*state, 1, a);
        write_file(game() / "only-b/new.txt", "mine");
    }
    const pid_t child = ::fork();
    if (child == 0) {
        journal_testing::set_step_hook([](std::string_view step) {
            if (step == "move") ::_exit(0);
        });
        auto state = fresh_state();
        rebuild_installs(*state);
        place(*state, 2, b);
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the update was not stopped half-way";
    auto state = restart();
    expect_build(*state, 2, b, "after the start", false, {{"only-b/new.txt.old", "mine"}});
    const json told = {{"kept", {{"kept", {{"count", 1}, {"first", path_text(game() / "only-b/new.txt.old")}}}}}, {"slug", "game"}, {"title", "Game"}};
    EXPECT_EQ(state->startup_notices.copy(), std::vector<json>{told});
    state = restart();
    EXPECT_TRUE(state->startup_notices.copy().empty());
}

// A journal left by a placement whose staging folder was then deleted by hand: the
// folder keeps its record (verify shows the damage) and the journal goes.
TEST_F(Crashing, JournalWithoutItsStagingFolderLeavesTheRecord) {
    Files a = numbered("f", 3, "A");
    {
        auto state = fresh_state();
        place(*state, 1, a);
        add_user_files();
    }
    run_until_step(1, [&] {
        auto state = fresh_state();
        place(*state, 2, numbered("f", 3, "B"));
    });
    ASSERT_TRUE(fs::exists(root() / ".staging" / "game.journal"));
    fs::remove_all(staging(2));
    auto state = restart();
    expect_build(*state, 1, a, "staging deleted by hand");
}

// The folders an unfinished update names are used only while they pass the trust rule: a
// staging folder that others could write into is left alone, with a line saying so, and
// the installed build stays.
TEST_F(Crashing, AJournalNamingAFolderOthersCanWriteIsLeftAlone) {
    Files a = numbered("f", 3, "A");
    {
        auto state = fresh_state();
        place(*state, 1, a);
        add_user_files();
    }
    ASSERT_TRUE(run_until_step(1, [&] {
        auto state = fresh_state();
        place(*state, 2, numbered("f", 3, "B"));
    }));
    ASSERT_TRUE(fs::exists(root() / ".staging" / "game.journal"));
    ASSERT_EQ(::chmod(staging(2).c_str(), 0777), 0);
    ::testing::internal::CaptureStderr();
    restart();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("left alone: a folder of game's unfinished update is not the launcher's own"), std::string::npos) << log;
    auto record = read_install_record(game());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->build_id, 1);
    EXPECT_TRUE(fs::exists(root() / ".staging" / "game.journal"));
    EXPECT_EQ(read_text(staging(2) / "f0.dat"), "B0");
}

// A game folder the user moved to another disk and left a link to, while an update of it
// lay unfinished, stays listed after the start settles that update: the folder the link
// leads to is judged, not the link refused.
TEST_F(Crashing, AnUnfinishedUpdateOfALinkedGameFolderKeepsItListed) {
    Files a = numbered("f", 3, "A");
    const fs::path elsewhere = base() / "other-disk" / "game";
    {
        auto state = fresh_state();
        place(*state, 1, a);
    }
    ASSERT_TRUE(run_until_step(1, [&] {
        auto state = fresh_state();
        place(*state, 2, numbered("f", 3, "B"));
    }));
    ASSERT_TRUE(fs::exists(root() / ".staging" / "game.journal"));
    fs::create_directories(elsewhere.parent_path());
    fs::rename(game(), elsewhere);
    fs::create_directory_symlink(elsewhere, game());
    auto state = restart();
    EXPECT_FALSE(fs::exists(root() / ".staging" / "game.journal"));
    auto record = read_install_record(game());
    ASSERT_TRUE(record);
    auto listed = state->installs.read([](const auto& m) { return m.contains("game") ? m.at("game").build_id : -1; });
    EXPECT_EQ(listed, record->build_id);
    auto saved = read_json_file(installs_json());
    ASSERT_TRUE(saved && saved->is_object());
    EXPECT_EQ(saved->value("game", ""), path_text(game()));
}

// What interrupted work left behind goes at the next start: only the launcher's own
// names in its own folders, links removed and never followed. A journal that cannot be
// read stays, with everything of its game; the partial downloads stay for resuming.
TEST_F(Crashing, LeftoversAreSweptWithoutFollowingLinks) {
    const fs::path outside = base() / "outside";
    write_file(outside / "keep", "keep");
    for (const char* name : {".staging", ".trash", ".sweep"}) launcher_folder(name);
    write_file(root() / ".trash" / "game-1" / "old.dat", "old");
    write_file(root() / ".trash" / "game-1" / kManifestFile, render_manifest(Manifest{{FileEntry{"old.dat", 3, "", {}}}}));
    write_file(root() / ".trash" / "game-2-removed" / "old.dat", "old");
    fs::create_directory_symlink(outside, root() / ".trash" / "game-3-old");
    write_file(root() / ".staging" / "game-7" / "f.dat", "half unpacked");
    write_file(root() / ".staging" / "game-7.files", "[]");
    fs::create_directory_symlink(outside, root() / ".staging" / "game-8");
    write_file(root() / ".staging" / "junk.journal", "{not a journal");
    write_file(root() / ".staging" / "junk-3" / "f.dat", "named by the unreadable journal");
    write_file(root() / ".downloads" / "game-9.part", "partial");
    fs::create_directories(root() / ".sweep" / "0");  // an earlier sweep that was cut short
    fs::permissions(root() / ".staging", fs::perms::owner_all);
    fs::permissions(root() / ".trash", fs::perms::owner_all);
    fs::permissions(root() / ".sweep", fs::perms::owner_all);
    restart();
    EXPECT_FALSE(fs::exists(root() / ".trash"));
    EXPECT_FALSE(fs::exists(root() / ".sweep"));
    EXPECT_EQ(listing(root() / ".staging"), (Files{{"junk.journal", "{not a journal"}, {"junk-3/f.dat", "named by the unreadable journal"}}));
    EXPECT_EQ(read_text(outside / "keep"), "keep");
    EXPECT_EQ(read_text(root() / ".downloads" / "game-9.part"), "partial");

    // Nothing to recover and nothing left: nothing is made either.
    fs::remove_all(root() / ".staging");
    restart();
    EXPECT_EQ(listing(root()), (Files{{".downloads/game-9.part", "partial"}, {".zorvane.lock", ""}}));
}

// A game folder that an uninstall moved into ".trash" but did not remove (it answered that
// nothing was removed, or was killed first) is never swept: a start puts it back when its
// place is free, and the game is listed again; else it sets it aside whole beside the
// install folder as "game.kept-<n>" and tells the page once.
TEST_F(Crashing, AFolderAnUninstallKeptIsPutBackNeverSwept) {
    const Files a = {{"run.sh", "A run"}, {"data/f0", "A0"}};
    for (const bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "its place taken" : "its place free");
        fs::remove_all(base());
        fs::create_directories(root());
        {
            auto state = fresh_state();
            place(*state, 1, a);
            add_user_files();
        }
        const Files kept = listing(game());
        launcher_folder(".trash");
        fs::rename(game(), root() / ".trash" / "game-77-uninstalling");
        write_file(root() / ".trash" / "game-5-removed" / "f", "reported removed");
        if (taken) write_file(game() / "other.txt", "something else");

        auto state = restart();
        EXPECT_FALSE(fs::exists(root() / ".trash"));
        const auto notices = state->startup_notices.with([](auto& all) { return std::exchange(all, {}); });
        if (!taken) {
            expect_build(*state, 1, a, "put back");
            EXPECT_TRUE(notices.empty());
        } else {
            EXPECT_EQ(listing(game()), (Files{{"other.txt", "something else"}}));
            EXPECT_EQ(listing(root() / "game.kept-1"), kept);
            ASSERT_EQ(notices.size(), 1u);
            const std::string text = notices[0].value("text", "");
            EXPECT_NE(text.find(game().string()), std::string::npos) << text;
            EXPECT_NE(text.find((root() / "game.kept-1").string()), std::string::npos) << text;
            // Told once: the next start has nothing to say, and keeps it.
            auto next = restart();
            EXPECT_TRUE(next->startup_notices.with([](auto& all) { return all.empty(); }));
            EXPECT_EQ(listing(root() / "game.kept-1"), kept);
        }
    }
}

// Folders of those names that are not the launcher's are never swept: the user's own
// (readable by others, holding the user's files) or another user's.
TEST_F(Crashing, FoldersThatAreNotTheLaunchersAreLeftAlone) {
    write_file(root() / ".trash" / "game-1" / "photo.jpg", "the user's");
    write_file(root() / ".trash" / "holiday.txt", "the user's");
    write_file(root() / ".sweep" / "notes.txt", "the user's");
    fs::permissions(root() / ".trash", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    fs::permissions(root() / ".sweep", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    restart();
    EXPECT_EQ(read_text(root() / ".trash" / "game-1" / "photo.jpg"), "the user's");
    EXPECT_EQ(read_text(root() / ".sweep" / "notes.txt"), "the user's");
    EXPECT_TRUE((fs::status(root() / ".trash").permissions() & fs::perms::group_read) != fs::perms::none);
}

// Only folders that hold a recorded game under its own name count as install roots: a
// record pointing anywhere else sweeps nothing there.
TEST_F(Crashing, RecordsNamingOtherFoldersSweepNothingBesideThem) {
    const fs::path elsewhere = base() / "home";
    write_file(elsewhere / ".trash" / "mine.txt", "the user's");
    write_file(elsewhere / ".staging" / "mine.txt", "the user's too");
    InstallRecord record = record_for(1, 0);
    record.dir = path_text(elsewhere / "not-the-slug");
    write_file(elsewhere / "not-the-slug" / kInstallRecordFile, serialize_install_record(record));
    write_file(installs_json(), dump_json(json{{"game", path_text(elsewhere / "not-the-slug")}}, 2));
    restart();
    EXPECT_EQ(read_text(elsewhere / ".trash" / "mine.txt"), "the user's");
    EXPECT_EQ(read_text(elsewhere / ".staging" / "mine.txt"), "the user's too");
    EXPECT_FALSE(fs::exists(elsewhere / ".sweep"));
}

TEST(PlacementJournal, RefusesWhatItWouldNotWrite) {
    InstallRecord record;
    record.slug = "game";
    PlacementJournal good{"game", ".staging/game-4", ".trash/game-77", record, ".trash/game-77-old", JournalMode::swap};
    EXPECT_EQ(parse_journal(render_journal(good)), good);
    const auto journal = [&](std::string slug, std::string staging, std::string trash, std::string backup = "",
                             JournalMode mode = JournalMode::forward) {
        return PlacementJournal{std::move(slug), std::move(staging), std::move(trash), record, std::move(backup), mode};
    };
    const std::vector<PlacementJournal> bad = {
        journal("game", "../game-4", ""),
        journal("game", ".staging/other-4", ""),
        journal("game", ".staging/game-4/x", ""),
        journal("game", ".staging/game-4", "../../etc"),
        journal("Game", ".staging/Game-4", ""),
        journal("other", ".staging/other-4", ""),
        journal("game", ".staging/game-4", ".trash/gamer-1"),
        journal("game", ".staging/game-4", "", ".trash/../game-1-old"),
        journal("game", ".staging/game-4", "", ".staging/game-1-old"),
        journal("game", ".staging/game-4", ".trash/game-1", ".trash/game-1"),
        journal("game", ".staging/game-4", "", "", JournalMode::swap),  // a swap names its trash folder
    };
    for (const auto& journal : bad) EXPECT_FALSE(parse_journal(render_journal(journal))) << render_journal(journal);
    EXPECT_FALSE(parse_journal("{"));
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

// A second launcher on the same install root (another session of the same user): while
// one holds the root's lock, unpacking or placing, the other's start neither recovers nor
// sweeps there, and the first finishes its placement whole.
TEST_F(Crashing, SecondProcessLeavesAPlacementUnderWayAlone) {
    Files a = numbered("data/f", 6, "A");
    Files b = numbered("data/f", 6, "B");
    {
        auto state = fresh_state();
        place(*state, 1, a);
        add_user_files();
    }
    int to_child[2], to_parent[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(to_parent), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The first launcher: stops in the middle of the merge until told to go on.
        journal_testing::set_step_hook([&](std::string_view step) {
            if (step != "move") return;
            journal_testing::set_step_hook(nullptr);
            char c = 'm';
            (void)!::write(to_parent[1], &c, 1);
            (void)!::read(to_child[0], &c, 1);
        });
        auto state = fresh_state();
        rebuild_installs(*state);
        place(*state, 2, b);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    char c = 0;
    ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
    const Files mid_placement = listing(root());
    restart();  // the second launcher starts meanwhile
    EXPECT_EQ(listing(root()), mid_placement);
    ASSERT_EQ(::write(to_child[1], &c, 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto state = restart();
    expect_build(*state, 2, b, "after both");
}

// A second launcher that starts while the first is between the two renames of a swap (the
// game's folder is missing for a moment) keeps the game in installs.json, and the first
// launcher's record of the new build is written whatever it saw there before.
TEST_F(Crashing, SecondProcessStartingMidSwapKeepsTheGameListed) {
    Files a = numbered("data/f", 3, "A");
    a["level"] = "a file in build A";
    Files b = numbered("data/f", 3, "B");
    b["level/map"] = "map";  // a folder where build A has a file: the swap runs
    {
        auto state = fresh_state();
        place(*state, 1, a);
        add_user_files();
    }
    int to_child[2], to_parent[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(to_parent), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        journal_testing::set_step_hook([&](std::string_view step) {
            if (step != "swap-out") return;
            journal_testing::set_step_hook(nullptr);
            char c = 's';
            (void)!::write(to_parent[1], &c, 1);
            (void)!::read(to_child[0], &c, 1);
        });
        auto state = fresh_state();
        rebuild_installs(*state);
        place(*state, 2, b);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    char c = 0;
    ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
    ASSERT_FALSE(fs::exists(game()));  // between the two renames
    auto second = restart();
    auto listed = read_json_file(installs_json());
    ASSERT_TRUE(listed && listed->is_object());
    EXPECT_EQ(listed->value("game", ""), path_text(game())) << "the second launcher dropped the game mid-swap";
    ASSERT_EQ(::write(to_child[1], &c, 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The second launcher saves a change of its own afterwards: the game stays.
    (void)save_installs(*second);
    listed = read_json_file(installs_json());
    ASSERT_TRUE(listed && listed->is_object());
    EXPECT_EQ(listed->value("game", ""), path_text(game()));
    auto state = restart();
    expect_build(*state, 2, b, "after both");
}

// Whose files recovery trusts: a journal, a staging folder or a ".trash" that another
// user planted (in a shared install root), or a link where the launcher's folder should
// be, is left alone; the installed build stays, and an install or uninstall there fails
// with a clear error instead of using them.
TEST_F(Crashing, PlantedJournalsAndLinksAreNotTrusted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant files of another user";
    constexpr uid_t kOther = 65534;
    const Files a = numbered("f", 3, "A");
    const Files planted = {{"f0.dat", "evil"}, {"run.sh", "#!/bin/sh\nevil\n"}};
    const fs::path outside = base() / "outside";
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    // A journal naming a planted build, as another user writes it.
    const auto plant_journal = [&](bool foreign_folder, bool foreign_journal, bool staging_link) {
        fs::create_directories(root() / ".staging");
        ::chmod((root() / ".staging").c_str(), foreign_folder ? 0777 : 0700);
        for (const auto& [path, data] : planted) write_file(outside / path, data);
        // Named directly: the helper would set a ".staging" others can write aside.
        const fs::path planted_staging = root() / ".staging" / "game-9";
        if (staging_link) {
            fs::create_directory_symlink(outside, planted_staging);
        } else {
            for (const auto& [path, data] : planted) write_file(planted_staging / path, data);
        }
        InstallRecord record = record_for(9, 0);
        write_file(root() / ".staging" / "game.journal", render_journal(PlacementJournal{"game", ".staging/game-9", "", record, {}}));
        if (foreign_folder) { ASSERT_EQ(::lchown((root() / ".staging").c_str(), kOther, kOther), 0); }
        if (foreign_journal) { ASSERT_EQ(::lchown((root() / ".staging" / "game.journal").c_str(), kOther, kOther), 0); }
        if (!staging_link) { ASSERT_EQ(::lchown(planted_staging.c_str(), kOther, kOther), 0); }
    };
    const std::vector<Case> cases = {
        {"another user's .staging", [&] { plant_journal(true, true, false); }},
        {"another user's journal in ours", [&] { plant_journal(false, true, false); }},
        {"our journal naming another user's staging folder", [&] { plant_journal(false, false, false); }},
        {"our journal naming a link", [&] { plant_journal(false, false, true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base());
        fs::create_directories(root());
        {
            auto state = fresh_state();
            place(*state, 1, a);
            add_user_files();
        }
        c.plant();
        auto state = restart();
        auto record = read_install_record(game());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->build_id, 1);
        Files on_disk = listing(game());
        EXPECT_EQ(on_disk["f0.dat"], "A0");
        EXPECT_FALSE(on_disk.contains("run.sh"));
        EXPECT_EQ(read_text(outside / "f0.dat"), "evil");  // nothing followed out either
    }

    // Another user's ".staging": an install there sets it aside whole, as it is, and
    // makes its own.
    fs::remove_all(base());
    write_file(root() / ".staging" / "theirs.txt", "theirs");
    ::chmod((root() / ".staging").c_str(), 0777);
    ASSERT_EQ(::lchown((root() / ".staging").c_str(), kOther, kOther), 0);
    std::error_code error;
    beneath::Fd root_fd = beneath::open_dir(root(), error);
    auto prepared = prepare_staging(root_fd.get());
    ASSERT_TRUE(prepared) << prepared.error().message;
    struct stat kept {};
    ASSERT_EQ(::lstat((root() / ".staging.kept-1").c_str(), &kept), 0);
    EXPECT_EQ(kept.st_uid, kOther);
    EXPECT_EQ(read_text(root() / ".staging.kept-1" / "theirs.txt"), "theirs");
    EXPECT_EQ(take_set_aside_notes().size(), 1u);

    // A ".trash" that is a link: the uninstall never moves the game through it; the link
    // is set aside as it is and the game goes through a ".trash" of the launcher's own.
    fs::remove_all(base());
    fs::create_directories(root());
    {
        auto state = fresh_state();
        place(*state, 1, a);
    }
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, root() / ".trash");
    auto state = fresh_state();
    rebuild_installs(*state);
    FolderRemoval removal = delete_install_folder(game(), [&] { return std::error_code(); });
    EXPECT_TRUE(removal.forgotten) << removal.message;
    EXPECT_FALSE(removal.error) << removal.error.message();
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(game()));
    EXPECT_EQ(fs::read_symlink(root() / ".trash.kept-1"), outside);
    EXPECT_EQ(take_set_aside_notes().size(), 1u);
}

// What the launcher writes it reads back: a title of 70 kB travels through the journal of
// an update that is killed half-way, and the next start finishes it.
TEST_F(Crashing, LongRecordSurvivesAKilledUpdate) {
    const Files a = numbered("f", 3, "A");
    const Files b = numbered("f", 3, "B");
    const std::string title(70 * 1024, 't');
    {
        auto state = fresh_state();
        place(*state, 1, a);
        add_user_files();
    }
    ASSERT_TRUE(run_until_step(2, [&] {
        auto state = fresh_state();
        rebuild_installs(*state);
        for (const auto& [path, data] : b) write_file(staging(2) / path, data);
        auto entries = collect_file_entries(staging(2));
        InstallRecord record = record_for(2, 0);
        record.title = title;
        (void)place_build(root(), staging(2), game(), *entries, record, [&](const InstallRecord& r) { return record_install(*state, r); });
    }));
    auto state = restart();
    auto record = read_install_record(game());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->build_id, 2);
    EXPECT_EQ(record->title, title);
    EXPECT_EQ(read_text(game() / "f0.dat"), "B0");
    EXPECT_EQ(read_text(game() / "saves/slot1"), "my save");
    expect_no_leftovers();
}

// A build may hold files with the names of the launcher's temporary files: they are
// installed and listed like any other, first install and update alike.
TEST_F(Crashing, BuildFilesNamedLikeTemporaryFilesAreKept) {
    Files build = {{".zorvane.tmp~", "game data"}, {".zorvane-files.tmp~", "more"}, {"game.journal.tmp~", "x"}, {"run.sh", "run"}};
    for (int install = 1; install <= 2; ++install) {
        SCOPED_TRACE(install == 1 ? "first install" : "update");
        auto state = fresh_state();
        rebuild_installs(*state);
        place(*state, install, build);
        for (const auto& [path, data] : build) EXPECT_EQ(read_text(game() / path), data) << path;
        auto manifest = read_manifest(game());
        ASSERT_TRUE(manifest);
        EXPECT_EQ(manifest->files.size(), build.size());
        build["run.sh"] = "run 2";
    }
}

// ---- disks without extended attributes ---------------------------------------------------

// Acts as a file system without extended attributes while it lives.
struct NoXattrs {
    NoXattrs() { work_folder_testing::pretend_no_xattrs(true); }
    ~NoXattrs() { work_folder_testing::pretend_no_xattrs(false); }
};

// Where no folder can carry the launcher's mark, its work folders are still its own: a
// killed placement never blocks the install folder, and every placement finishes.
TEST_F(Crashing, WithoutExtendedAttributesEveryStepStillRecovers) {
    NoXattrs no_xattrs;
    every_step_of_an_update();
}

// The install root on a real exFAT disk (through FUSE, as gamers mount shared drives):
// no extended attributes, no links, modes fixed by the mount.
class ExfatDisk : public Crashing {
protected:
    void SetUp() override {
        fs::create_directories(root());
        disk_ = std::make_unique<testing::ExfatMount>(base() / "exfat.img", root());
        if (!disk_->ok()) GTEST_SKIP() << "no exFAT disk: " << disk_->skipped;
    }
    void TearDown() override { disk_.reset(); }
    void clear() override {
        fs::remove_all(base() / "data");
        for (const auto& entry : fs::directory_iterator(root())) fs::remove_all(entry.path());
    }
    Result<InstallRecord> install(AppState& state, int build, const fs::path& archive) {
        auto opened = open_downloaded_file(archive);
        if (!opened) return opened.error();
        return install_build(root(), "game", "Game", std::to_string(build) + ".0", json{{"id", build}, {"kind", "tar.gz"}},
                             opened->get(), nullptr, [&](const InstallRecord& record) { return record_install(state, record); });
    }
    fs::path archive(int build, const Files& files) {
        const fs::path path = base() / ("build-" + std::to_string(build) + ".tar.gz");
        testing::TarGz tar(path);
        for (const auto& [name, data] : files) tar.file(name, data, name == "run.sh" ? 0755 : 0644);
        return path;
    }
    std::unique_ptr<testing::ExfatMount> disk_;
};

TEST_F(ExfatDisk, EveryStepOfAnUpdateRecoversToTheNewBuild) { every_step_of_an_update(); }

TEST_F(ExfatDisk, InstallUpdateVerifyAndUninstall) {
    Files a = numbered("data/f", 4, "A");
    a["run.sh"] = "#!/bin/sh\necho A\n";
    a["level"] = "a file in build A";
    Files b = numbered("data/f", 3, "B");
    b["run.sh"] = "#!/bin/sh\necho B\n";
    b["level"] = "a file in build B";
    Files c = b;  // a folder where build B has a file: the merge fails, the swap runs
    c.erase("level");
    c["level/map"] = "map";

    auto state = fresh_state();
    auto first = install(*state, 1, archive(1, a));
    ASSERT_TRUE(first) << first.error().message;
    expect_build(*state, 1, a, "first install", false);
    add_user_files();
    for (const auto& [build, files, how] : {std::tuple{2, &b, "merge"}, std::tuple{3, &c, "swap"}}) {
        auto updated = install(*state, build, archive(build, *files));
        ASSERT_TRUE(updated) << how << ": " << updated.error().message;
        expect_build(*state, build, *files, how);
    }

    json verified = verify_install_files(*read_install_record(game()));
    EXPECT_EQ(verified.value("ok", false), true) << verified.dump();
    write_file(game() / "data/f0.dat", "damaged");
    verified = verify_install_files(*read_install_record(game()));
    EXPECT_EQ(verified.value("ok", true), false) << verified.dump();

    FolderRemoval removal = delete_install_folder(game(), [&] {
        state->installs.write([](auto& m) { m.erase("game"); });
        return save_installs(*state);
    });
    EXPECT_TRUE(removal.forgotten) << removal.message;
    EXPECT_FALSE(removal.error) << removal.error.message();
    EXPECT_FALSE(fs::exists(game()));
    expect_no_leftovers();
}

// Every file reads as executable on exFAT (the mount gives them all 0755): a build that
// names no program chooses it by the modes its archive gave, as it does on a Linux disk,
// never a README, and the file chosen runs.
TEST_F(ExfatDisk, ABuildNamingNoProgramChoosesAsOnALinuxDisk) {
    const fs::path zip = base() / "g.zip";
    testing::RawZip().file("README.txt", "read me\n", 0644).file("game.sh", "#!/bin/sh\nexit 7\n", 0755).write(zip);
    const fs::path tar = base() / "g.tar.gz";
    {
        testing::TarGz writer(tar);
        writer.file("README.txt", "read me\n", 0644).file("data/level.pak", "level", 0644).file("start", "#!/bin/sh\nexit 7\n", 0755);
    }
    const fs::path linux_root = base() / "linux";
    for (const auto& [archive, kind, program] : {std::tuple{zip, "zip", "game.sh"}, std::tuple{tar, "tar.gz", "start"}}) {
        SCOPED_TRACE(kind);
        clear();
        for (const fs::path& at : {root(), linux_root}) {
            auto opened = open_downloaded_file(archive);
            ASSERT_TRUE(opened);
            auto record = install_build(at, "game", "Game", "1.0", json{{"id", 1}, {"kind", kind}}, opened->get());
            ASSERT_TRUE(record) << record.error().message;
            EXPECT_EQ(record->exec, program) << at;
        }
        struct stat st {};
        ASSERT_EQ(::stat((game() / "README.txt").c_str(), &st), 0);
        EXPECT_NE(st.st_mode & 0111, 0u);  // the disk's word, which says nothing here
        const int status = std::system((game() / program).c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 7);
    }
}

// A file system without links can't hold such a build: it fails saying so, with no
// game folder made, and an update of that kind leaves the installed build as it was.
TEST_F(ExfatDisk, ABuildHoldingALinkFailsWithAClearError) {
    const Files a = {{"run.sh", "#!/bin/sh\n"}, {"lib/real.so", "code"}};
    auto state = fresh_state();
    for (const bool symbolic : {true, false}) {
        SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
        clear();
        const fs::path linked = base() / "linked.tar.gz";
        {
            testing::TarGz tar(linked);
            tar.file("run.sh", "#!/bin/sh\n", 0755).file("lib/real.so", "code");
            if (symbolic) tar.symlink("lib/alias.so", "real.so");
            else tar.hardlink("lib/alias.so", "lib/real.so");
        }
        auto failed = install(*state, 1, linked);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, "bad_archive");
        EXPECT_NE(failed.error().message.find("lib/alias.so) and the install folder's file system can't store links"),
                  std::string::npos)
            << failed.error().message;
        EXPECT_FALSE(fs::exists(game()));

        auto first = install(*state, 1, archive(1, a));
        ASSERT_TRUE(first) << first.error().message;
        add_user_files();
        EXPECT_FALSE(install(*state, 2, linked));
        auto record = read_install_record(game());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->build_id, 1);
        Files kept = a;
        kept.insert(kUserFiles.begin(), kUserFiles.end());
        Files on_disk = listing(game());
        on_disk.erase(kInstallRecordFile);
        on_disk.erase(kManifestFile);
        EXPECT_EQ(on_disk, kept);
    }
}

}  // namespace
}  // namespace zv
