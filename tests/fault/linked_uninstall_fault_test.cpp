// Every call of a linked game's uninstall failing in turn (once, and from then on), and
// every reading call of a start failing in turn: the game is either whole (its link, its
// record and its listing) or gone whole, never forgotten with its link left behind; and a
// start that can't read a game's record keeps its entry as it was.
#include "fault/fault_shim.h"
#include "lib/setup.h"
#include "placement/installs.h"
#include "placement/journal.h"
#include "placement/manifest.h"
#include "placement/uninstall.h"
#include "state/files.h"
#include "state/records.h"
#include "support/fake_app.h"
#include "support/file_helpers.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::TempDir;
using testing::write_file;

class LinkedUninstallFaults : public ::testing::Test {
protected:
    LinkedUninstallFaults() { ::chmod(dir_.path().c_str(), 0755); }
    fs::path root() const { return dir_.path() / "games"; }
    fs::path target() const { return dir_.path() / "disk" / "game"; }
    fs::path link() const { return root() / "game"; }
    fs::path state_dir() const { return dir_.path() / "state"; }

    void install(FakeApp& app) {
        fs::remove_all(root());
        fs::remove_all(target());
        fs::remove_all(state_dir());
        app.manage_state(FakeApp::make_state(state_dir()));
        app.state().settings.write([&](Settings& s) { s.install_dir = root().string(); });
        fs::create_directories(root());
        InstallRecord record;
        record.slug = "game";
        record.build_id = 1;
        record.dir = path_text(link());
        write_file(target() / kInstallRecordFile, serialize_install_record(record));
        write_file(target() / "run.sh", "run");
        write_file(target() / "data" / "level", "level");
        write_file(target() / "saves" / "slot1", "mine");
        ASSERT_TRUE(write_manifest(target(), Manifest{{FileEntry{"run.sh", 1, "", {}}, FileEntry{"data/level", 1, "", {}}}}));
        fs::create_directory_symlink(target(), link());
        ASSERT_FALSE(record_install(app.state(), record));
    }
    bool is_link() const { return fs::is_symlink(fs::symlink_status(link())); }
    bool in_memory(FakeApp& app) { return app.state().installs.read([](const auto& m) { return m.contains("game"); }); }
    bool on_disk(FakeApp& app) {
        auto saved = read_json_file(app.state().data_dir / "installs.json");
        return saved && saved->contains("game");
    }
    // Whole: link, record and listing; or gone whole: no link, not listed. Never the link
    // (or the record) without the listing.
    void expect_whole_or_gone(FakeApp& app, const Result<void>& result) {
        const bool record = fs::exists(target() / kInstallRecordFile);
        if (in_memory(app)) {
            EXPECT_TRUE(is_link()) << "listed without its link";
            EXPECT_TRUE(record) << "listed without its record";
            EXPECT_FALSE(result) << "ok, and still installed";
        } else {
            EXPECT_FALSE(is_link()) << "forgotten with its link left: can't install, isn't installed";
            EXPECT_FALSE(fs::exists(target() / "run.sh")) << "forgotten with its files left";
        }
        if (!result) { EXPECT_FALSE(result.error().message.empty()); }
        EXPECT_TRUE(fs::exists(target() / "saves" / "slot1")) << "a file of the user's went";
    }

    TempDir dir_;
};

TEST_F(LinkedUninstallFaults, EveryCallFailingLeavesTheGameWholeOrGone) {
    zv_fault_skip_syncs(1);
    struct Mode {
        const char* name;
        bool reads;
        bool persistent;
    };
    for (const Mode& mode : {Mode{"changing, once", false, false}, Mode{"changing, lasting", false, true},
                             Mode{"reading, once", true, false}, Mode{"reading, lasting", true, true}}) {
        long n = 1;
        for (;; ++n) {
            SCOPED_TRACE(std::string(mode.name) + ": call " + std::to_string(n) + " fails");
            FakeApp app;
            install(app);
            if (mode.reads) zv_fault_arm_reads(n, EIO, mode.persistent);
            else zv_fault_arm(n, EIO, mode.persistent);
            auto result = remove_install(app, "game");
            const long calls = zv_fault_disarm();
            expect_whole_or_gone(app, result);
            // A failed save of installs.json catches up with the next save.
            if (in_memory(app)) { EXPECT_TRUE(on_disk(app)) << "installed, but dropped from installs.json"; }
            if (calls < n) {
                EXPECT_TRUE(result) << result.error().message;
                break;
            }
            // The disk works again: a later uninstall finishes the job.
            const bool finished = in_memory(app);
            if (finished) {
                auto again = remove_install(app, "game");
                ASSERT_TRUE(again) << again.error().message;
            }
            EXPECT_FALSE(is_link());
            EXPECT_FALSE(in_memory(app));
            EXPECT_FALSE(fs::exists(target() / "run.sh"));
            // Once the link is gone the game is; a record there that could not be deleted
            // after it was never answered ok.
            if (fs::exists(target() / kInstallRecordFile)) {
                EXPECT_FALSE(finished);
                EXPECT_FALSE(result);
            }
            if (::testing::Test::HasFailure()) break;
        }
        EXPECT_GT(n, 5) << mode.name;
    }
    zv_fault_skip_syncs(0);
}

// A link whose removal does not reach the disk is put back: the game stays installed,
// its link, record and listing whole, and a later uninstall finishes.
TEST_F(LinkedUninstallFaults, ALinkRemovalThatDoesntReachTheDiskIsUndone) {
    FakeApp app;
    install(app);
    // The first sync after the files are gone is the link's folder's.
    journal_testing::set_step_hook([](std::string_view step) {
        if (step == "uninstall-link") zv_fault_arm_only("fsync", 1, EIO, 0);
    });
    auto result = remove_install(app, "game");
    journal_testing::set_step_hook(nullptr);
    EXPECT_EQ(zv_fault_disarm(), 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "The game's files were removed, but the removal of the link " + link().string() +
                                          " couldn't be made sure on disk: the disk reported an error (Input/output error). "
                                          "The game stays installed; "
                                          "uninstall it again once that is fixed");
    EXPECT_TRUE(is_link());
    EXPECT_TRUE(fs::exists(target() / kInstallRecordFile));
    EXPECT_TRUE(in_memory(app));
    EXPECT_TRUE(on_disk(app));
    ASSERT_TRUE(remove_install(app, "game"));
    EXPECT_FALSE(is_link());
    EXPECT_FALSE(in_memory(app));
}

// A start whose every open, status or read fails in turn (once) never forgets a game whose record
// it could not read: installs.json keeps the entry, and the next clean start lists it. The
// game lies in a folder other than the install folder the settings name, so that the
// listing of the install folder can't find it again.
TEST_F(LinkedUninstallFaults, AStartThatCantReadARecordKeepsItsEntry) {
    const fs::path elsewhere = dir_.path() / "old-games" / "game";
    InstallRecord record;
    record.slug = "game";
    record.build_id = 1;
    record.dir = path_text(elsewhere);
    write_file(elsewhere / kInstallRecordFile, serialize_install_record(record));
    const auto started = [&] {
        auto state = FakeApp::make_state(state_dir());
        state->settings.write([&](Settings& s) { s.install_dir = root().string(); });
        return state;
    };
    {
        auto state = started();
        ASSERT_FALSE(record_install(*state, record));
    }
    struct Case {
        const char* call;  // each call of this name in turn
        int error;
    };
    for (const Case& c : {Case{"openat", EIO}, Case{"openat", EACCES}, Case{"openat", EMFILE}, Case{"fstat", EIO}, Case{"read", EIO}}) {
        long n = 1;
        for (;; ++n) {
            SCOPED_TRACE(std::string(c.call ? c.call : "reading call") + " " + std::to_string(n) + " fails with " +
                         strerrorname_np(c.error));
            auto state = started();
            if (c.call) zv_fault_arm_reads_only(c.call, n, c.error, 0);
            else zv_fault_arm_reads(n, c.error, 0);
            rebuild_installs(*state);
            const long calls = zv_fault_disarm();
            auto saved = read_json_file(state->data_dir / "installs.json");
            ASSERT_TRUE(saved && saved->contains("game")) << "the entry was dropped";
            EXPECT_EQ((*saved)["game"], path_text(elsewhere));
            // Two clean starts later it is still listed.
            for (int start = 0; start < 2; ++start) {
                auto clean = started();
                rebuild_installs(*clean);
                ASSERT_TRUE(clean->installs.read([](const auto& m) { return m.contains("game"); })) << "clean start " << start;
            }
            if (calls < n) break;
        }
        EXPECT_GT(n, 1);
    }
}

}  // namespace
}  // namespace zv
