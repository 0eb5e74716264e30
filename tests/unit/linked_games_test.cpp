// Game folders that are links to folders elsewhere (the user's other disk), and plain game
// folders replaced while an uninstall runs: the folder is judged where it leads, opened
// once, and everything done to it goes through that one descriptor.
#include "commands/install_commands.h"
#include "disk/trust.h"
#include "launch/play_native.h"
#include "placement/installs.h"
#include "placement/journal.h"
#include "placement/manifest.h"
#include "placement/placement.h"
#include "placement/uninstall.h"
#include "placement/verify.h"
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
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::Files;
using testing::listing;
using testing::write_file;

class LinkedGames : public ::testing::Test {
protected:
    LinkedGames() {
        app_.manage_state(testing::FakeApp::make_state(base() / "state"));
        state().settings.write([&](Settings& s) { s.install_dir = root().string(); });
        fs::create_directories(root());
        fs::create_directories(disk());
    }
    ~LinkedGames() override { journal_testing::set_step_hook(nullptr); }

    const fs::path& base() const { return dir_.path(); }
    fs::path root() const { return base() / "games"; }
    fs::path disk() const { return base() / "disk"; }  // the user's other disk
    fs::path folder(const std::string& slug) const { return root() / slug; }
    AppState& state() { return app_.state(); }

    // A game whose folder in the install root is a link to `target`: its record, its file
    // list (run.sh, data/level), and a file of the user's beside them.
    void install_linked(const std::string& slug, const fs::path& target) {
        fs::create_directories(target);
        write_file(target / "run.sh", "#!/bin/sh\nexit 0\n" + slug);
        write_file(target / "data" / "level", "level of " + slug);
        write_file(target / "saves" / "slot1", "the user's save of " + slug);
        fs::permissions(target / "run.sh", fs::perms::owner_all);
        Manifest list;
        for (const char* p : {"run.sh", "data/level"}) list.files.push_back(FileEntry{p, 1, "", {}});
        ASSERT_TRUE(write_manifest(target, list));
        InstallRecord record;
        record.slug = slug;
        record.title = slug;
        record.build_id = 1;
        record.exec = "run.sh";
        record.dir = path_text(folder(slug));
        write_file(target / kInstallRecordFile, serialize_install_record(record));
        fs::create_directory_symlink(target, folder(slug));
        ASSERT_FALSE(record_install(state(), record));
    }
    bool listed(const std::string& slug) {
        auto saved = read_json_file(state().data_dir / "installs.json");
        return state().installs.read([&](const auto& m) { return m.contains(slug); }) && saved && saved->contains(slug);
    }
    bool forgotten(const std::string& slug) {
        auto saved = read_json_file(state().data_dir / "installs.json");
        return !state().installs.read([&](const auto& m) { return m.contains(slug); }) && saved && !saved->contains(slug);
    }
    bool is_link(const fs::path& path) { return fs::is_symlink(fs::symlink_status(path)); }

    testing::TempDir dir_;
    testing::FakeApp app_;
};

// Two linked games whose target folders are swapped with each other over and over while
// one of them is uninstalled: the other game's files stay byte for byte, and an ok means
// the game asked for is gone (its files from whichever folder holds them now).
TEST_F(LinkedGames, ATargetSwappedDuringTheUninstallNeverCostsTheOtherGame) {
    for (int attempt = 0; attempt < 40; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        fs::remove_all(root());
        fs::remove_all(disk());
        fs::create_directories(root());
        install_linked("a", disk() / "a");
        install_linked("b", disk() / "b");
        const Files b_files = listing(disk() / "b");
        // The swap happens at the check (every other try) or at any moment (a thread).
        std::atomic<bool> stop{false};
        std::atomic<int> swaps{0};
        const auto swap = [&] {
            if (::renameat2(AT_FDCWD, (disk() / "a").c_str(), AT_FDCWD, (disk() / "b").c_str(), RENAME_EXCHANGE) == 0) ++swaps;
        };
        std::thread racer;
        if (attempt % 2 == 0) {
            journal_testing::set_step_hook([&](std::string_view step) {
                if (step == "uninstall-checked") swap();
            });
        } else {
            racer = std::thread([&] {
                while (!stop) swap();
            });
            while (swaps.load() == 0) std::this_thread::yield();
        }
        auto result = remove_install(app_, "a");
        stop = true;
        if (racer.joinable()) racer.join();
        journal_testing::set_step_hook(nullptr);
        EXPECT_GE(swaps.load(), 1);

        // B's folder object, wherever it is now, holds exactly what it held.
        const auto in_b = read_trusted_install_record(disk() / "b");
        const auto in_a = read_trusted_install_record(disk() / "a");
        const fs::path b_now = (in_b && in_b->slug == "b") || (in_a && in_a->slug == "a") ? disk() / "b" : disk() / "a";
        const fs::path a_now = b_now == disk() / "b" ? disk() / "a" : disk() / "b";
        EXPECT_EQ(listing(b_now), b_files);
        EXPECT_TRUE(listed("b"));
        if (result) {
            EXPECT_TRUE(forgotten("a"));
            EXPECT_FALSE(is_link(folder("a")));
            EXPECT_EQ(listing(a_now), (Files{{"saves/slot1", "the user's save of a"}}));
        } else {
            // Either still installed, or told that the folder held the other game (and then
            // forgotten without a link left to refuse a new install).
            EXPECT_TRUE(listed("a") || (forgotten("a") && !is_link(folder("a")) &&
                                        result.error().message.find("holds another game (b)") != std::string::npos))
                << result.error().message;
        }
    }
}

// A link whose target lies in a folder others can write (a shared disk folder, group
// writable for a group that is not the user's own, not sticky) is refused for Play,
// verify and uninstall in words naming that folder; nothing is run or removed.
TEST_F(LinkedGames, ATargetInAFolderOthersCanWriteIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder another group";
    const fs::path shared = disk() / "shared";
    fs::create_directories(shared);
    install_linked("game", shared / "game");
    ASSERT_EQ(::chown(shared.c_str(), 0, 65534), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0775), 0);
    const Files before = listing(shared / "game");
    const std::string why = "The game's folder " + folder("game").string() + " is a link to " + (shared / "game").string() +
                            ", which can't be trusted: the folder " + shared.string() +
                            " can be changed by other users (mode 0775), so other users could replace the game";

    auto played = play_game(app_, "game");
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error().code, "untrusted");
    EXPECT_TRUE(played.error().message.starts_with(why)) << played.error().message;

    auto record = find_install(state(), "game");
    ASSERT_TRUE(record);
    auto verified = verify_game_files(*record);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), (AppError{"untrusted", why + "; reinstall it in a folder of your own", 0}));

    auto removed = remove_install(app_, "game");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), (AppError{"uninstall_failed", "Couldn't remove files: " + why +
                                                                 ". Nothing was removed and the game stays installed", 0}));
    EXPECT_EQ(listing(shared / "game"), before);
    EXPECT_TRUE(is_link(folder("game")));
    EXPECT_TRUE(listed("game"));

    // The start neither shows it nor forgets it.
    testing::FakeApp next;
    next.manage_state(testing::FakeApp::make_state(base() / "state"));
    next.state().settings.write([&](Settings& s) { s.install_dir = root().string(); });
    rebuild_installs(next.state());
    EXPECT_FALSE(next.state().installs.read([](const auto& m) { return m.contains("game"); }));
    auto saved = read_json_file(next.state().data_dir / "installs.json");
    EXPECT_TRUE(saved && saved->contains("game"));

    // Closed again, the same uninstall goes through.
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    ASSERT_TRUE(remove_install(app_, "game"));
    EXPECT_FALSE(is_link(folder("game")));
    EXPECT_EQ(listing(shared / "game"), (Files{{"saves/slot1", "the user's save of game"}}));
}

// What stops a real folder's uninstall before anything moves stops a linked one the same
// way: an unchangeable entry (a listed file, a folder holding one, the target folder) and
// a file system mounted inside. Once lifted, the uninstall goes through.
TEST_F(LinkedGames, AnUnchangeableEntryOrAMountStopsItBeforeAnythingMoves) {
    const fs::path target = disk() / "game";
    struct Case {
        const char* pinned;  // relative to the target; "." for the target itself; nullptr: a mount
        const char* flag;
        bool link_holder = false;  // the folder holding the link is pinned instead
    };
    for (const Case& c : {Case{"run.sh", "+i"}, Case{"data", "+i"}, Case{"data/level", "+a"}, Case{".", "+i"},
                          Case{nullptr, ""}, Case{"", "+i", true}}) {
        SCOPED_TRACE(c.link_holder ? std::string("the folder holding the link")
                     : c.pinned    ? std::string(c.pinned) + " " + c.flag
                                   : std::string("a mount"));
        install_linked("game", target);
        const fs::path shown = c.link_holder ? root() : c.pinned ? (target / c.pinned).lexically_normal() : target / "data";
        std::string expected;
        bool mounted = false;
        if (c.pinned) {
            if (std::system(("chattr " + std::string(c.flag) + " '" + shown.string() + "' 2>/dev/null").c_str()) != 0) {
                GTEST_SKIP() << "chattr is not available here";
            }
            expected = "Couldn't remove files: " + (fs::path(shown).filename().empty() ? target.string() : shown.string()) +
                       " is marked unchangeable (chattr +i or +a), so it can't be deleted; chattr -ia lifts the mark. Nothing was removed";
        } else {
            fs::create_directories(base() / "elsewhere");
            write_file(base() / "elsewhere" / "keep", "keep");
            mounted = ::geteuid() == 0 && ::mount((base() / "elsewhere").c_str(), shown.c_str(), nullptr, MS_BIND, nullptr) == 0;
            if (!mounted) GTEST_SKIP() << "a bind mount can't be made here";
            expected = "Couldn't remove files: " + shown.string() +
                       " is another file system mounted in the game's folder; unmount it first. Nothing was removed";
        }
        const Files before = listing(target);
        auto result = remove_install(app_, "game");
        const Files during = listing(target);
        if (mounted) (void)::umount2(shown.c_str(), MNT_DETACH);
        else std::system(("chattr -R -ia '" + target.string() + "' '" + root().string() + "' 2>/dev/null").c_str());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), (AppError{"uninstall_failed", expected, 0}));
        EXPECT_EQ(during, before);
        EXPECT_TRUE(is_link(folder("game")));
        EXPECT_TRUE(listed("game"));
        ASSERT_TRUE(remove_install(app_, "game"));
        EXPECT_FALSE(is_link(folder("game")));
        EXPECT_TRUE(forgotten("game"));
        fs::remove_all(target);
    }
}

// A game listed with the folder another listed game was installed through (a link,
// leading to the other game's files or nowhere now) is forgotten alone: the link stays for
// the other game, and nothing it leads to is touched.
TEST_F(LinkedGames, ALinkAnotherListedGameUsesIsKept) {
    for (const bool leads_nowhere : {false, true}) {
        SCOPED_TRACE(leads_nowhere ? "a link that leads nowhere" : "a link to the other game's files");
        fs::remove_all(root());
        fs::remove_all(disk());
        fs::create_directories(root());
        install_linked("b", disk() / "b");
        if (leads_nowhere) fs::rename(disk() / "b", disk() / "b-unplugged");
        const Files b_files = listing(leads_nowhere ? disk() / "b-unplugged" : disk() / "b");
        InstallRecord other;
        other.slug = "a";
        other.title = "a";
        other.build_id = 1;
        other.dir = path_text(folder("b"));
        ASSERT_FALSE(record_install(state(), other));

        auto result = remove_install(app_, "a");
        if (leads_nowhere) {
            EXPECT_TRUE(result) << result.error().message;
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, "The game is no longer listed, but " + folder("b").string() +
                                                  " holds another game (b), so nothing in it was removed");
        }
        EXPECT_TRUE(is_link(folder("b")));
        EXPECT_EQ(listing(leads_nowhere ? disk() / "b-unplugged" : disk() / "b"), b_files);
        EXPECT_TRUE(forgotten("a"));
        EXPECT_TRUE(listed("b"));
    }
}

// A folder put in the link's place while the game's files are deleted is not the game's:
// it stays whole, the game stays installed (its record kept beside the folder it led to),
// and a later uninstall finishes.
TEST_F(LinkedGames, AFolderThatReplacedTheLinkStays) {
    const fs::path target = disk() / "game";
    install_linked("game", target);
    journal_testing::set_step_hook([&](std::string_view step) {
        if (step != "uninstall-link") return;
        fs::remove(folder("game"));
        write_file(folder("game") / "mine", "the user's own");
    });
    auto result = remove_install(app_, "game");
    journal_testing::set_step_hook(nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "The game's files were removed, but " + folder("game").string() +
                  " is no longer a link: something else was put in its place, and it was left alone. The game stays "
                  "installed; uninstall it again once that is fixed");
    EXPECT_EQ(listing(folder("game")), (Files{{"mine", "the user's own"}}));
    EXPECT_TRUE(fs::exists(target / kInstallRecordFile));
    EXPECT_TRUE(listed("game"));
}

// The plain game folder the uninstall's test hooks replace: renamed away, another put in
// its place with the same game's record and a file of the user's.
fs::path g_replaced_folder;
std::string g_replaced_record;
void replace_game_folder() {
    fs::rename(g_replaced_folder, g_replaced_folder.parent_path() / "game-moved");
    write_file(g_replaced_folder / kInstallRecordFile, g_replaced_record);
    write_file(g_replaced_folder / "saves" / "mine", "the user's own");
}
// The folder is replaced just before it is moved out of sight.
int replace_then_rename(int a, const char* an, int b, const char* bn) {
    if (std::string_view(bn).ends_with("-uninstalling") && !g_replaced_folder.empty()) {
        replace_game_folder();
        g_replaced_folder.clear();
    }
    return ::renameat(a, an, b, bn);
}

// A plain game folder replaced after the uninstall's check, or just before it is moved
// out of sight (then it is put back), changes nothing: neither folder loses a file, and
// the game stays installed.
TEST_F(LinkedGames, APlainFolderReplacedAfterTheCheckChangesNothing) {
    for (const bool at_the_move : {false, true}) {
        SCOPED_TRACE(at_the_move ? "just before the move out of sight" : "after the check");
        fs::remove_all(root());
        const fs::path game = folder("game");
        InstallRecord record;
        record.slug = "game";
        record.title = "Game";
        record.build_id = 1;
        record.dir = path_text(game);
        write_file(game / kInstallRecordFile, serialize_install_record(record));
        write_file(game / "run.sh", "run");
        ASSERT_FALSE(record_install(state(), record));
        const fs::path moved = root() / "game-moved";
        g_replaced_folder = game;
        g_replaced_record = serialize_install_record(record);
        if (at_the_move) {
            placement_testing::set_rename(&replace_then_rename);
        } else {
            journal_testing::set_step_hook([&](std::string_view step) {
                if (step == "uninstall-checked") replace_game_folder();
            });
        }
        const Files old_files = listing(game);
        auto result = remove_install(app_, "game");
        journal_testing::set_step_hook(nullptr);
        placement_testing::set_rename(nullptr);
        g_replaced_folder.clear();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "Couldn't remove files: the game's folder " + game.string() +
                                              " was replaced after it was checked; nothing was removed. Try again");
        EXPECT_EQ(listing(moved), old_files);
        EXPECT_EQ(listing(game), (Files{{kInstallRecordFile, serialize_install_record(record)}, {"saves/mine", "the user's own"}}));
        EXPECT_TRUE(listed("game"));
    }
}

// A folder in the game of another user's, which this user may not change, stops the
// uninstall before anything moves and says to ask its owner. Run as an ordinary user.
TEST_F(LinkedGames, AnotherUsersFolderInTheGameSaysToAskItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the folders of two users";
    const uid_t user = 65534;
    const fs::path game = folder("game");
    write_file(game / "data" / "level", "x");
    write_file(game / "theirs" / "file", "theirs");
    InstallRecord record;
    record.slug = "game";
    record.dir = path_text(game);
    write_file(game / kInstallRecordFile, serialize_install_record(record));
    for (const fs::path& p : {base(), root(), game, game / "data", game / "data" / "level", game / fs::path(kInstallRecordFile)}) {
        ASSERT_EQ(::chown(p.c_str(), p == base() ? 0 : user, p == base() ? 0 : user), 0);
    }
    ASSERT_EQ(::chmod(base().c_str(), 0755), 0);
    for (fs::path at = base().parent_path(); at != at.root_path(); at = at.parent_path()) {
        struct stat st {};
        if (::stat(at.c_str(), &st) != 0 || (st.st_mode & 0005) != 0005) GTEST_SKIP() << at << " can't be entered by another user";
    }
    ASSERT_EQ(::chmod((game / "theirs").c_str(), 0755), 0);  // root's, not the user's
    const std::string seen = testing::run_as_user(user, user, "", std::nullopt, [&] {
        FolderRemoval removal = delete_install_folder(game, [] { return std::error_code(); });
        return removal.error ? removal.message : std::string("removed");
    });
    EXPECT_EQ(seen, "Couldn't remove files: " + (game / "theirs").string() +
                        " may not be changed by this user (its permissions are 0755) and it belongs to another user, so what "
                        "it holds can't be deleted; ask its owner. Nothing was removed");
    EXPECT_TRUE(fs::exists(game / "data" / "level"));
    EXPECT_TRUE(fs::exists(game / "theirs" / "file"));
}

// A game listed in installs.json in a folder other than the install folder the settings
// name stays listed through clean starts.
// A listed game whose folder is not there is forgotten at the start, unless it may come
// back: a link to a disk that is not connected, or an update of it that is journalled.
TEST_F(LinkedGames, AStartKeepsAMissingGameOnlyWhenItMayComeBack) {
    struct Case {
        const char* name;
        std::function<void()> plant;
        bool kept;
    };
    const Case cases[] = {
        {"a link to a disk that is not connected",
         [&] { fs::create_directory_symlink(disk() / "unplugged" / "game", folder("game")); }, true},
        {"its update journalled", [&] { write_file(root() / ".staging" / "game.journal", "{}"); }, true},
        {"gone", [] {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        fs::remove_all(base() / "state");
        // The install folder shows something: an empty one may be a disk not mounted.
        write_file(root() / "other" / "file", "not a game");
        InstallRecord record;
        record.slug = "game";
        record.build_id = 1;
        record.dir = path_text(folder("game"));
        {
            testing::FakeApp before;
            before.manage_state(testing::FakeApp::make_state(base() / "state"));
            ASSERT_FALSE(record_install(before.state(), record));
        }
        c.plant();
        testing::FakeApp next;
        next.manage_state(testing::FakeApp::make_state(base() / "state"));
        next.state().settings.write([&](Settings& s) { s.install_dir = root().string(); });
        rebuild_installs(next.state());
        auto saved = read_json_file(next.state().data_dir / "installs.json");
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->contains("game"), c.kept);
        if (c.kept) { EXPECT_EQ((*saved)["game"], path_text(folder("game"))); }
    }
}

// A game folder that the settling of its unfinished update puts in place is judged and
// read again at the uninstall, and must be the game's: another game's folder put there
// meanwhile is left whole, and the game stays installed.
TEST_F(LinkedGames, AFolderPutInPlaceWhileAnUpdateIsSettledMustNameTheGame) {
    const auto place = [&](int build, const std::string& data, CommitInstall commit) {
        // ".staging" made and marked as the launcher makes it.
        std::error_code error;
        beneath::Fd at = beneath::open_dir(root(), error);
        if (at) (void)open_private_dir(at.get(), ".staging", true, error);
        const fs::path staging = root() / ".staging" / ("game-" + std::to_string(build));
        write_file(staging / "run.sh", data);
        auto entries = collect_file_entries(staging);
        EXPECT_TRUE(entries);
        InstallRecord record;
        record.slug = "game";
        record.title = "Game";
        record.build_id = build;
        record.exec = "run.sh";
        record.dir = path_text(folder("game"));
        return place_build(root(), staging, folder("game"), *entries, record, commit);
    };
    {
        auto first = place(1, "build 1", [&](const InstallRecord& r) { return record_install(state(), r); });
        ASSERT_TRUE(first) << first.error().message;
    }
    // The update's list can't be saved: its journal stays for the uninstall to settle.
    ASSERT_FALSE(place(2, "build 2", [](const InstallRecord&) { return std::make_error_code(std::errc::io_error); }));
    ASSERT_TRUE(fs::exists(root() / ".staging" / "game.journal"));

    InstallRecord other;
    other.slug = "other";
    other.title = "Other";
    other.build_id = 1;
    other.dir = path_text(folder("game"));
    // Once the update is settled, before the uninstall looks at the folder again.
    bool swapped = false;
    journal_testing::set_step_hook([&](std::string_view step) {
        if (step == "journal-removed" && !swapped) {
            swapped = true;
            fs::rename(folder("game"), root() / "game-moved");
            write_file(folder("game") / kInstallRecordFile, serialize_install_record(other));
            write_file(folder("game") / "other.sh", "the other game");
        }
    });
    auto result = remove_install(app_, "game");
    journal_testing::set_step_hook(nullptr);
    ASSERT_TRUE(swapped);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Couldn't remove files: the game's folder " + folder("game").string() +
                                          " was replaced after it was checked; nothing was removed. Try again");
    EXPECT_EQ(listing(folder("game")),
              (Files{{kInstallRecordFile, serialize_install_record(other)}, {"other.sh", "the other game"}}));
    EXPECT_TRUE(listed("game"));
}

TEST_F(LinkedGames, AGameOutsideTheCurrentInstallFolderStaysListedAcrossStarts) {
    const fs::path other_root = base() / "old-games";
    const fs::path game = other_root / "game";
    InstallRecord record;
    record.slug = "game";
    record.build_id = 1;
    record.dir = path_text(game);
    write_file(game / kInstallRecordFile, serialize_install_record(record));
    ASSERT_FALSE(record_install(state(), record));
    for (int start = 0; start < 2; ++start) {
        testing::FakeApp next;
        next.manage_state(testing::FakeApp::make_state(base() / "state"));
        next.state().settings.write([&](Settings& s) { s.install_dir = root().string(); });
        rebuild_installs(next.state());
        EXPECT_TRUE(next.state().installs.read([](const auto& m) { return m.contains("game"); })) << "start " << start;
        auto saved = read_json_file(next.state().data_dir / "installs.json");
        ASSERT_TRUE(saved && saved->contains("game"));
        EXPECT_EQ((*saved)["game"], path_text(game));
    }
}

}  // namespace
}  // namespace zv
