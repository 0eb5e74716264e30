// An uninstall whose read of the game's own record file fails (its open, its status or
// its read): nothing tells whether the folder is the game's, so nothing is removed and
// nothing is forgotten; the answer names the file. Once the disk reads again, the same
// uninstall removes the game. The same for the look at the folder once it is moved out of
// sight, on tmpfs and on exFAT: the folder goes back, and no start deletes it.
#include "fault/fault_shim.h"
#include "placement/installs.h"
#include "placement/placement.h"
#include "placement/uninstall.h"
#include "state/files.h"
#include "state/records.h"
#include "support/fake_app.h"
#include "support/file_helpers.h"
#include "support/exfat_mount.h"
#include "support/game_folders.h"
#include "support/small_disk.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::write_file;

class UninstallRecordRead : public ::testing::Test, public testing::GameFolders {
protected:
    void install_game(FakeApp& app) {
        app.manage_state(fresh_state());
        const InstallRecord record = record_for(1);
        write_file(game() / kInstallRecordFile, serialize_install_record(record));
        write_file(game() / "run.sh", "run");
        add_user_files();
        ASSERT_FALSE(record_install(app.state(), record));
        app.state().updates.with([](auto& updates) { updates["game"] = json{{"slug", "game"}}; });
    }
    bool listed(AppState& state) {
        auto saved = read_json_file(installs_json());
        return state.installs.read([](const auto& m) { return m.contains("game"); }) && saved && saved->contains("game");
    }
};

TEST_F(UninstallRecordRead, AFailedReadRemovesNothingAndSaysWhere) {
    struct Case {
        const char* call;  // the reading call that fails; nullptr for the first one of any kind
        int error;
    };
    for (const Case& c : {Case{nullptr, EIO}, Case{nullptr, EACCES}, Case{nullptr, EMFILE}, Case{"fstat", EIO},
                          Case{"fstat", EOVERFLOW}, Case{"read", EIO}}) {
        SCOPED_TRACE(std::string(c.call ? c.call : "first read") + " fails with " + strerrorname_np(c.error));
        fs::remove_all(base() / "data");
        fs::remove_all(root());
        FakeApp app;
        install_game(app);
        const auto before = testing::listing(game());

        if (c.call) zv_fault_arm_reads_only(c.call, 1, c.error, 0);
        else zv_fault_arm_reads(1, c.error, 0);
        auto result = remove_install(app, "game");
        const long calls = zv_fault_disarm();
        ASSERT_GE(calls, 1) << "the call was never made";

        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, "uninstall_failed");
        const std::string& message = result.error().message;
        EXPECT_TRUE(message.starts_with("Couldn't remove files: " + (game() / kInstallRecordFile).string() + ", ")) << message;
        EXPECT_NE(message.find(std::strerror(c.error)), std::string::npos) << message;
        EXPECT_EQ(testing::listing(game()), before);
        EXPECT_TRUE(listed(app.state()));
        EXPECT_TRUE(app.state().updates.with([](auto& u) { return u.contains("game"); }));
        EXPECT_TRUE(app.events_named("game://uninstalled").empty());

        // The disk reads again: the game goes, and only then is it forgotten.
        ASSERT_TRUE(remove_install(app, "game"));
        EXPECT_FALSE(fs::exists(game()));
        EXPECT_FALSE(listed(app.state()));
        EXPECT_EQ(app.events_named("game://uninstalled").size(), 1u);
    }
}

// Moves the game's folder into ".trash" (the uninstall's one move from the install root
// there), then fails the reading calls that follow as armed.
int g_look_error = 0;
bool g_look_persistent = false;
bool g_look_armed = false;
int move_then_fail_the_look(int from_dir, const char* from, int to_dir, const char* to) {
    const int moved = ::renameat(from_dir, from, to_dir, to);
    if (moved == 0 && !g_look_armed && std::string_view(from) == "game") {
        g_look_armed = true;
        zv_fault_arm_reads_only("fstatat", 1, g_look_error, g_look_persistent ? 1 : 0);
    }
    return moved;
}

// The look at the folder just moved into ".trash" failing, once or from then on, with each
// error a disk or the system gives: that is the answer, in words (never "replaced"); the
// folder goes back (on exFAT, whose driver refuses a rename that must not replace, too) or,
// where it can't, stays kept in ".trash" until the next start puts it back. The game stays
// installed with the user's files, also after a start.
TEST_F(UninstallRecordRead, AFailedLookAfterTheMoveKeepsTheGameWithTheUsersFiles) {
    for (const bool exfat : {false, true}) {
        SCOPED_TRACE(exfat ? "exFAT" : "tmpfs");
        fs::remove_all(base() / "data");
        fs::remove_all(root());
        std::unique_ptr<testing::ExfatMount> exfat_disk;
        std::unique_ptr<testing::SmallDisk> tmpfs_disk;
        std::string skipped;
        if (exfat) {
            exfat_disk = std::make_unique<testing::ExfatMount>(base() / "exfat.img", root());
            if (!exfat_disk->ok()) skipped = exfat_disk->skipped;
        } else {
            tmpfs_disk = std::make_unique<testing::SmallDisk>(root(), 64 << 20);
            if (!tmpfs_disk->ok()) skipped = tmpfs_disk->skipped;
        }
        if (!skipped.empty()) {
            std::printf("[skipped] %s: %s\n", exfat ? "exFAT" : "tmpfs", skipped.c_str());
            continue;
        }
        for (const int error : {EIO, EINTR, ENOMEM, EPERM, EMFILE, EACCES, ENOSPC}) {
            for (const bool persistent : {false, true}) {
                SCOPED_TRACE(std::string(strerrorname_np(error)) + (persistent ? " from then on" : " once"));
                fs::remove_all(base() / "data");
                for (const auto& entry : fs::directory_iterator(root())) fs::remove_all(entry.path());
                FakeApp app;
                install_game(app);
                const auto before = testing::listing(game());

                g_look_error = error;
                g_look_persistent = persistent;
                g_look_armed = false;
                placement_testing::set_rename(&move_then_fail_the_look);
                auto result = remove_install(app, "game");
                zv_fault_disarm();
                placement_testing::set_rename(nullptr);
                ASSERT_TRUE(g_look_armed) << "the folder was never moved";

                ASSERT_FALSE(result);
                EXPECT_EQ(result.error().code, "uninstall_failed");
                const std::string& message = result.error().message;
                EXPECT_NE(message.find(std::strerror(error)), std::string::npos) << message;
                EXPECT_EQ(message.find("replaced"), std::string::npos) << message;
                EXPECT_TRUE(message.starts_with("Couldn't remove files: ")) << message;
                EXPECT_TRUE(listed(app.state()));
                EXPECT_TRUE(app.events_named("game://uninstalled").empty());

                // A start (twice: the second finds nothing more to do) keeps it all.
                for (int start = 0; start < 2; ++start) {
                    auto state = restart();
                    EXPECT_EQ(testing::listing(game()), before);
                    EXPECT_TRUE(listed(*state));
                }
                EXPECT_FALSE(fs::exists(root() / ".trash"));
                EXPECT_FALSE(fs::exists(root() / ".sweep"));
                if (HasFailure()) return;
            }
        }
    }
}

}  // namespace
}  // namespace zv
