// A sync that fails fails the save: the kernel may already have dropped the pages it could
// not write, so the old file must stay in place and the caller must hear of it.
#include "disk/atomic_write.h"
#include "fault/fault_shim.h"
#include "disk/beneath.h"
#include "placement/installs.h"
#include "state/files.h"
#include "support/fake_app.h"
#include "support/file_helpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_file;

TEST(FailedSync, FailsTheSaveAndKeepsTheOldContent) {
    TempDir dir;
    const fs::path target = dir.path() / "settings.json";
    struct Case {
        const char* what;
        std::function<std::error_code()> save;
        long fsync_n;  // the fsync that fails: 1 the file's, 2 its folder's
        bool replaced;
    };
    std::error_code opened;
    beneath::Fd folder = beneath::open_dir(dir.path(), opened);
    const std::vector<Case> cases = {
        {"write_atomic, the file's sync", [&] { return write_atomic(target, "new"); }, 1, false},
        {"write_atomic, the folder's sync", [&] { return write_atomic(target, "new"); }, 2, true},
        {"write_atomic_at, the file's sync", [&] { return write_atomic_at(folder.get(), "settings.json", "new"); }, 1, false},
        {"write_atomic_at, the folder's sync", [&] { return write_atomic_at(folder.get(), "settings.json", "new"); }, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(target, "old");
        zv_fault_arm_only("fsync", c.fsync_n, EIO, 0);
        const std::error_code error = c.save();
        zv_fault_disarm();
        EXPECT_EQ(error.value(), EIO);
        // Renamed only after the file itself is on disk; a folder that did not sync leaves
        // the new file in place but the save reported as failed.
        EXPECT_EQ(read_text(target), c.replaced ? "new" : "old");
    }
}

// installs.json that cannot be written is reported, and written again by the next
// record even when that changes nothing.
TEST(FailedSync, InstallsListIsWrittenAgainAfterAFailure) {
    TempDir dir;
    AppState state;
    state.data_dir = dir.path();
    InstallRecord record;
    record.slug = "game";
    record.dir = (dir.path() / "game").string();
    zv_fault_arm_only("fsync", 1, ENOSPC, 0);
    const std::error_code failed = record_install(state, record);
    zv_fault_disarm();
    EXPECT_EQ(failed.value(), ENOSPC);
    EXPECT_FALSE(fs::exists(dir.path() / "installs.json"));
    EXPECT_FALSE(record_install(state, record));  // unchanged, but written this time
    auto saved = read_json_file(dir.path() / "installs.json");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->value("game", ""), record.dir);
}

// Each status read on the way to the data folder failing while installs.json is saved:
// the save fails with that error, never as a refusal (EACCES) of a folder nobody judged.
TEST(FailedSync, AFailedLookAtTheDataFolderKeepsItsOwnError) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    AppState state;
    state.data_dir = dir.path();
    InstallRecord record;
    record.slug = "game";
    record.dir = (dir.path() / "game").string();
    long n = 1;
    for (;; ++n) {
        SCOPED_TRACE("status read " + std::to_string(n) + " fails");
        zv_fault_arm_reads_only("fstat", n, EIO, 0);
        const std::error_code failed = record_install(state, record);
        if (zv_fault_disarm() < n) {
            EXPECT_FALSE(failed) << failed.message();
            break;
        }
        if (failed) { EXPECT_EQ(failed.value(), EIO) << failed.message(); }
    }
    EXPECT_GT(n, 3);
}

}  // namespace
}  // namespace zv
