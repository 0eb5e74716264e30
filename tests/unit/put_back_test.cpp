// The user's files that an update displaces: put back into the game's folder (beside the
// new build's file as ".old" where its place is taken) before the update's journal goes,
// matched against the old build's list by their exact bytes of name, never deleted when
// they can't be put back, and not kept twice when they hold the new build's own bytes.
#include "placement/installs.h"
#include "placement/journal.h"
#include "placement/manifest.h"
#include "placement/placement.h"
#include "placement/uninstall.h"
#include "lib/setup.h"
#include "state/files.h"
#include "state/records.h"
#include "support/file_helpers.h"
#include "support/game_folders.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::Files;
using testing::listing;
using testing::read_text;
using testing::write_file;

class PuttingBack : public ::testing::Test, protected testing::GameFolders {
protected:
    Result<void> place(AppState& state, int build, const Files& files, PutBackReport* report = nullptr) {
        for (const auto& [path, data] : files) write_file(staging(build) / path, data);
        auto entries = collect_file_entries(staging(build));
        EXPECT_TRUE(entries);
        if (!entries) return AppError{"io", "no list", 0};
        return place_build(root(), staging(build), game(), *entries, record_for(build),
                           [&](const InstallRecord& record) { return record_install(state, record); }, -1, report);
    }
    // Build `a` placed, then `user` written into its folder.
    std::unique_ptr<AppState> installed(const Files& a, const Files& user) {
        fs::remove_all(base());
        fs::create_directories(root());
        auto state = fresh_state();
        auto placed = place(*state, 1, a);
        EXPECT_TRUE(placed) << placed.error().message;
        for (const auto& [path, data] : user) write_file(game() / path, data);
        return state;
    }
    // The game's folder apart from its two record files.
    Files game_files() const {
        Files out = listing(game());
        out.erase(kInstallRecordFile);
        out.erase(kManifestFile);
        return out;
    }
};

// Names that a rewritten form would take for the old build's: a backslash where the build
// has a "/", a byte that is not UTF-8 where the build has U+FFFD. The old build's own
// files go; the user's stay, through the merge and the swap, and across later starts.
TEST_F(PuttingBack, OldBuildsFilesAreMatchedByTheirExactNames) {
    const std::string replacement = "caf\xEF\xBF\xBD.txt";  // "café" shown with U+FFFD
    const std::string latin1 = "caf\xE9.txt";
    const Files a = {{"run.sh", "A run"}, {"only-a/old.txt", "A old"}, {replacement, "A cafe"}, {"level", "A level"}};
    const Files user = {{"only-a\\old.txt", "my backslash file"}, {latin1, "my latin-1 file"}};
    for (const bool swap : {false, true}) {
        SCOPED_TRACE(swap ? "swap" : "merge");
        auto state = installed(a, user);
        Files b = {{"run.sh", "B run"}};
        b[swap ? "level/map" : "level"] = "B level";
        ASSERT_TRUE(place(*state, 2, b));
        Files wanted = b;
        wanted.insert(user.begin(), user.end());
        EXPECT_EQ(game_files(), wanted);
        for (int start = 1; start <= 2; ++start) {
            restart();
            EXPECT_EQ(game_files(), wanted) << "start " << start;
        }
        EXPECT_FALSE(fs::exists(root() / ".trash"));
    }
}

// A displaced file that holds the new build's own bytes is not kept a second time; one
// that differs is kept as ".old". With the old build's list missing (as after a damaged
// install) every file of the old build at a path the new build ships is displaced; through
// the swap, the user's files are. The report names what was kept.
TEST_F(PuttingBack, OnlyFilesThatDifferFromTheNewBuildAreKept) {
    struct Case {
        const char* name;
        Files a, user, b;
        bool drop_list;
        Files kept;  // beside the new build's files afterwards
    };
    const std::vector<Case> cases = {
        {"merge without the old list",
         {{"run.sh", "same run"}, {"data/f0", "A0"}, {"data/f1", "same f1"}},
         {},
         {{"run.sh", "same run"}, {"data/f0", "B0"}, {"data/f1", "same f1"}},
         true,
         {{"data/f0.old", "A0"}}},
        {"swap",
         {{"run.sh", "A run"}, {"level", "A level"}},
         {{"notes.txt", "same notes"}, {"extra.txt", "mine"}},
         {{"run.sh", "B run"}, {"level/map", "B map"}, {"notes.txt", "same notes"}, {"extra.txt", "the build's"}},
         false,
         {{"extra.txt.old", "mine"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = installed(c.a, c.user);
        if (c.drop_list) fs::remove(game() / kManifestFile);
        PutBackReport report;
        ASSERT_TRUE(place(*state, 2, c.b, &report));
        Files wanted = c.b;
        wanted.insert(c.kept.begin(), c.kept.end());
        EXPECT_EQ(game_files(), wanted);
        ASSERT_EQ(report.kept.size(), 1u);
        EXPECT_EQ(report.kept.front(), (game() / c.kept.begin()->first).string());
        EXPECT_TRUE(report.left.empty());
        EXPECT_FALSE(fs::exists(root() / ".trash"));
    }
}

// What can't be put back beside the new build's file (its ".old" name is too long, every
// ".old" name is taken) stays whole in the install folder's ".trash", is named in the
// report, and no later start deletes it; once its place is free, a start puts it back.
TEST_F(PuttingBack, FilesThatCantBePutBackStayAndAreNamed) {
    const std::string long_name(253, 'n');
    struct Case {
        const char* name;
        std::string path;
        Files taken;
    };
    Files all_taken;
    all_taken["notes.txt.old"] = "taken 1";
    for (int n = 2; n < 100; ++n) all_taken["notes.txt.old-" + std::to_string(n)] = "taken " + std::to_string(n);
    const std::vector<Case> cases = {{"a name too long for \".old\"", long_name, {}}, {"every \".old\" name taken", "notes.txt", all_taken}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Files user = c.taken;
        user[c.path] = "mine";
        auto state = installed({{"run.sh", "A run"}}, user);
        const Files b = {{"run.sh", "B run"}, {c.path, "the build's"}};
        PutBackReport report;
        ASSERT_TRUE(place(*state, 2, b, &report));
        ASSERT_EQ(report.left.size(), 1u);
        EXPECT_TRUE(report.kept.empty());
        const fs::path left = report.left.front();
        EXPECT_EQ(left.filename(), c.path);
        EXPECT_TRUE(left.string().starts_with((root() / ".trash").string() + "/")) << left;
        EXPECT_FALSE(fs::exists(root() / ".staging" / "game.journal"));
        for (int start = 1; start <= 2; ++start) {
            restart();
            EXPECT_EQ(read_text(left), "mine") << "start " << start;
        }
        Files wanted = b;
        wanted.insert(c.taken.begin(), c.taken.end());
        EXPECT_EQ(game_files(), wanted);
        // Its place made free by the user: the next start puts it back and the trash goes.
        fs::remove(game() / c.path);
        restart();
        EXPECT_EQ(read_text(game() / c.path), "mine");
        EXPECT_FALSE(fs::exists(root() / ".trash"));
    }
}

// The names beside the new build's file are tried in order up to ".old-99": with ".old"
// to ".old-98" taken, the user's file is kept as ".old-99" (with every one taken it stays
// in the trash, above).
TEST_F(PuttingBack, TheLastOldNameIsUsedWhenEveryOtherIsTaken) {
    Files user;
    user["notes.txt.old"] = "taken 1";
    for (int n = 2; n < 99; ++n) user["notes.txt.old-" + std::to_string(n)] = "taken " + std::to_string(n);
    const Files taken = user;
    user["notes.txt"] = "mine";
    auto state = installed({{"run.sh", "A run"}}, user);
    const Files b = {{"run.sh", "B run"}, {"notes.txt", "the build's"}};
    PutBackReport report;
    ASSERT_TRUE(place(*state, 2, b, &report));
    EXPECT_EQ(report.kept, std::vector<std::string>{(game() / "notes.txt.old-99").string()});
    EXPECT_TRUE(report.left.empty());
    Files wanted = b;
    wanted.insert(taken.begin(), taken.end());
    wanted["notes.txt.old-99"] = "mine";
    EXPECT_EQ(game_files(), wanted);
    EXPECT_FALSE(fs::exists(root() / ".trash"));
}

// A file of the user's in an update's backup whose journal is gone (a kill after it went)
// is disposed of by the backup's list at the next start: the user's file goes back, the
// old build's files go; a backup without a list deletes nothing.
TEST_F(PuttingBack, BackupsWithoutJournalAreDisposedOfByTheirLists) {
    auto state = installed({{"run.sh", "A run"}}, {});
    const fs::path backup = launcher_folder(".trash") / "game-999999-old";
    write_file(backup / "run.sh", "A run");
    write_file(backup / kManifestFile, render_manifest(Manifest{{FileEntry{"run.sh", 5, "", {}}}}));
    write_file(backup / "saves/slot1", "my save");
    const fs::path unlisted = root() / ".trash" / "game-999998";
    write_file(unlisted / "mods/mine.pak", "my mod");
    write_file(unlisted / "run.sh", "whose?");
    fs::remove_all(game() / "saves");
    fs::remove_all(game() / "mods");
    restart();
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_EQ(read_text(game() / "saves/slot1"), "my save");
    EXPECT_EQ(read_text(game() / "mods/mine.pak"), "my mod");
    // Listed by nothing: its run.sh is kept beside the game's, not deleted.
    EXPECT_EQ(read_text(game() / "run.sh.old"), "whose?");
    EXPECT_EQ(read_text(game() / "run.sh"), "A run");
}

// An install records its game in installs.json even when this process saw the same
// folder there last (another launcher may have taken the entry out meanwhile).
TEST_F(PuttingBack, EveryPlacementWritesItsRecord) {
    auto state = installed({{"run.sh", "A run"}}, {});
    write_file(installs_json(), "{}");
    ASSERT_TRUE(place(*state, 2, {{"run.sh", "B run"}}));
    auto saved = read_json_file(installs_json());
    ASSERT_TRUE(saved && saved->is_object());
    EXPECT_EQ(saved->value("game", ""), path_text(game()));
}

// A journal that is no journal of the launcher's can never be finished: an uninstall takes
// it away with the game, and an install is not refused for it. A damaged file goes; a
// folder, a FIFO or a link at the journal's name is set aside whole beside it (nothing in
// it is lost, a link's target is never touched), and the log names both paths.
TEST_F(PuttingBack, JournalNothingCanFinishBlocksNoInstall) {
    const Files b = {{"run.sh", "B run"}};
    const fs::path journal = root() / ".staging" / "game.journal";
    const fs::path kept = root() / ".staging" / "game.journal.kept-1";
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::function<void()> check_kept;  // null: removed
    };
    const Case cases[] = {
        {"a damaged file", [&] { write_file(launcher_folder(".staging") / "game.journal", "{damaged"); }, nullptr},
        {"a folder",
         [&] { write_file(launcher_folder(".staging") / "game.journal" / "inside.txt", "kept"); },
         [&] { EXPECT_EQ(listing(kept), (Files{{"inside.txt", "kept"}})); }},
        {"a FIFO",
         [&] { ASSERT_EQ(::mkfifo((launcher_folder(".staging") / "game.journal").c_str(), 0600), 0); },
         [&] { EXPECT_EQ(fs::symlink_status(kept).type(), fs::file_type::fifo); }},
        {"a link",
         [&] {
             write_file(base() / "target.txt", "target");
             fs::create_symlink(base() / "target.txt", launcher_folder(".staging") / "game.journal");
         },
         [&] {
             EXPECT_TRUE(fs::is_symlink(kept));
             EXPECT_EQ(read_text(base() / "target.txt"), "target");
         }},
    };
    for (const Case& c : cases) {
        for (const bool uninstall_first : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (uninstall_first ? ", uninstall, then install" : ", install over it"));
            auto state = installed({{"run.sh", "A run"}}, {{"saves/slot1", "my save"}});
            c.plant();
            ::testing::internal::CaptureStderr();
            if (uninstall_first) {
                FolderRemoval removal = delete_install_folder(game(), [&] {
                    state->installs.write([](auto& m) { m.erase("game"); });
                    return save_installs(*state);
                });
                EXPECT_FALSE(removal.error) << removal.message;
                EXPECT_FALSE(fs::exists(game()));
                EXPECT_FALSE(fs::exists(fs::symlink_status(journal)));
            }
            auto placed = place(*state, 2, b);
            const std::string log = ::testing::internal::GetCapturedStderr();
            ASSERT_TRUE(placed) << placed.error().message;
            EXPECT_FALSE(fs::exists(fs::symlink_status(journal)));
            Files wanted = b;
            if (!uninstall_first) wanted["saves/slot1"] = "my save";
            EXPECT_EQ(game_files(), wanted);
            if (c.check_kept) {
                c.check_kept();
                EXPECT_NE(log.find("set aside " + journal.string() + " whole as " + kept.string() +
                                   ": it is no journal of the launcher's"),
                          std::string::npos)
                    << log;
            } else {
                EXPECT_FALSE(fs::exists(fs::symlink_status(kept)));
            }
        }
    }
}

}  // namespace
}  // namespace zv
