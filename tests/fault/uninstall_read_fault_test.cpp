// An uninstall whose read of the game's own record file fails (its open, its status or
// its read): nothing tells whether the folder is the game's, so nothing is removed and
// nothing is forgotten; the answer names the file. Once the disk reads again, the same
// uninstall removes the game.
#include "fault/fault_shim.h"
#include "placement/installs.h"
#include "placement/uninstall.h"
#include "state/files.h"
#include "state/records.h"
#include "support/fake_app.h"
#include "support/file_helpers.h"
#include "support/game_folders.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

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

}  // namespace
}  // namespace zv
