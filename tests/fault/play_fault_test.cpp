// Play on a failing disk: each read of an access list on the way to the game's program
// failing in turn. A failed look is never told as something others can change: the
// program's own list failing says that it couldn't be examined, with the system's error.
#include "fault/fault_shim.h"
#include "launch/play_native.h"
#include "state/app_state.h"
#include "state/records.h"
#include "support/fake_app.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::TempDir;

TEST(PlayFaults, AFailedReadOfTheProgramsAccessListIsNoRefusal) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    FakeApp app;
    app.manage_state(FakeApp::make_state(dir.path()));
    const fs::path folder = dir.path() / "games" / "game";
    fs::create_directories(folder);
    std::ofstream(folder / "start.sh") << "#!/bin/sh\nexit 0\n";
    fs::permissions(folder / "start.sh", fs::perms(0755));
    InstallRecord record;
    record.slug = "game";
    record.title = "Game";
    record.exec = "start.sh";
    record.dir = folder.string();
    app.state().installs.write([&](auto& installs) { installs["game"] = record; });

    std::optional<AppError> last;
    for (long n = 1;; ++n) {
        SCOPED_TRACE("access list read " + std::to_string(n) + " fails");
        zv_fault_arm_reads_only("fgetxattr", n, EIO, 0);
        auto played = play_game(app, "game");
        if (zv_fault_disarm() < n) {
            ASSERT_TRUE(played) << played.error().message;
            break;
        }
        if (played) break;  // the look that failed was not needed
        EXPECT_EQ(played.error().message.find("other users"), std::string::npos) << played.error().message;
        last = played.error();
    }
    // The last list read is the program's own.
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, (AppError{"launch_failed",
                               "Couldn't start the game: " + (folder / "start.sh").string() + " couldn't be examined: the disk reported an error (Input/output error)", 0}));
    // The game that started ends its session.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (is_game_running(app.state(), "game") && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(is_game_running(app.state(), "game"));
}

}  // namespace
}  // namespace zv
