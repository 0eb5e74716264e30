// What a disk refuses: a mode it won't set (its modes fixed by the mount), a folder it
// won't make because a quota is met. The launcher's files go through only where nobody
// else can write them, and a folder it can't make is told in the words every disk error
// takes.
#include "fault/fault_shim.h"
#include "disk/atomic_write.h"
#include "disk/beneath.h"
#include "disk/trust.h"
#include "support/exfat_mount.h"
#include "support/fake_app.h"
#include "support/file_helpers.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A disk that keeps no modes refuses to set one: a write there goes through only while
// what it made shows no write for the group or others (a mount with umask 022), and fails
// leaving nothing behind where everyone could write it (umask 000: every entry 0777).
TEST(DiskRefusals, AWriteOnADiskThatRefusesModesGoesThroughOnlyWhereNobodyElseCanWrite) {
    const struct {
        const char* umask;
        bool accepted;
    } cases[] = {{"022", true}, {"000", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("mounted with umask ") + c.umask);
        TempDir dir;
        testing::ExfatMount disk(dir.path() / "disk.img", dir.path() / "disk", c.umask);
        if (!disk.ok()) GTEST_SKIP() << disk.skipped;
        std::error_code error;
        beneath::Fd folder = beneath::open_dir(dir.path() / "disk", error);
        ASSERT_TRUE(folder) << error.message();
        zv_fault_arm_only("fchmod", 1, EPERM, 1);
        const std::error_code written = write_atomic_at(folder.get(), "installs.json", "{}");
        const long chmods = zv_fault_disarm();
        EXPECT_GE(chmods, 1) << "no mode was set";
        if (c.accepted) {
            EXPECT_FALSE(written) << written.message();
            EXPECT_EQ(testing::read_text(dir.path() / "disk" / "installs.json"), "{}");
        } else {
            EXPECT_EQ(written, std::error_code(EPERM, std::system_category()));
            EXPECT_FALSE(fs::exists(dir.path() / "disk" / "installs.json"));
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "disk"), fs::directory_iterator()), c.accepted ? 1 : 0)
            << "a temporary file left behind";
    }
}

// A folder of the install path that can't be made says why in the one set of words for
// disk errors: a quota met is a full disk, as ENOSPC is.
TEST(DiskRefusals, AnInstallFolderThatCantBeMadeIsToldInTheDiskErrorWords) {
    const struct {
        int error;
        const char* words;
    } cases[] = {
        {EDQUOT, "the disk is full (Disk quota exceeded)"},
        {ENOSPC, "the disk is full (No space left on device)"},
        {EROFS, "its disk is mounted read-only (Read-only file system)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        TempDir dir;
        const fs::path root = dir.path() / "new" / "games";
        zv_fault_arm_only("mkdirat", 1, c.error, 1);
        auto opened = open_install_root(root, true);
        zv_fault_disarm();
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message,
                  "The folder " + (dir.path() / "new").string() + " can't be made: " + c.words + "; choose another install folder");
        EXPECT_FALSE(fs::exists(dir.path() / "new"));
    }
}

}  // namespace
}  // namespace zv
