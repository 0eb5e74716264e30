// The install root's work folders on a failing disk: a look that fails (the mark's read,
// the marker file's status, the folder's status, its listing) is a failure that names the
// folder and the system's error, and nothing is set aside for it (the install root's and
// its lock file's access lists too, when its lock is taken); and a set-aside, where
// the file system knows no RENAME_NOREPLACE, still never takes a name that is in use.
#include "disk/root_lock.h"
#include "fault/fault_shim.h"
#include "support/file_helpers.h"
#include "support/game_folders.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::Files;
using testing::listing;
using testing::write_file;

class FailingWorkFolderLook : public ::testing::Test, protected testing::GameFolders {
protected:
    void TearDown() override { work_folder_testing::pretend_no_xattrs(false); }
};

TEST_F(FailingWorkFolderLook, AFailedLookFailsNamingTheFolderAndMovesNothing) {
    struct Case {
        const char* name;
        bool no_xattrs;  // as on a disk that keeps no extended attributes
        bool marked;     // ".staging" made by the launcher (else the user's own, unmarked)
        const char* call;
        int error;
        long nth = 1;        // which call of that name fails
        bool empty = false;  // the unmarked folder holds nothing
    };
    // A marked folder's mark is read first, then its access list; an empty unmarked folder
    // is listed once, closed to others, and listed again (each listing three readdir calls).
    const Case cases[] = {
        {"the mark's read", false, true, "fgetxattr", EIO},
        {"the access list's read", false, true, "fgetxattr", EIO, 2},
        {"the access list's read, out of memory", false, true, "fgetxattr", ENOMEM, 2},
        {"the access list's read, no attributes", true, true, "fgetxattr", EIO, 1},
        {"the second listing of an empty unmarked folder", false, false, "readdir", EIO, 4, true},
        {"the mark's read, out of memory", false, true, "fgetxattr", ENOMEM},
        {"the marker file's status", true, true, "fstatat", EIO},
        {"the marker file's status, out of memory", true, true, "fstatat", ENOMEM},
        {"the folder's status", false, true, "fstat", EIO},
        {"the listing of an unmarked folder", false, false, "readdir", EIO},
        {"the listing of an unmarked folder, no attributes", true, false, "readdir", EIO},
    };
    for (const Case& c : cases) {
        for (const bool persistent : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (persistent ? ", from then on" : ", once"));
            fs::remove_all(root());
            work_folder_testing::pretend_no_xattrs(c.no_xattrs);
            if (c.marked) {
                write_file(launcher_folder(".staging") / "game-2" / "f.dat", "unpacked");
            } else {
                fs::create_directories(root() / ".staging");
                ::chmod((root() / ".staging").c_str(), 0700);
                if (!c.empty) write_file(root() / ".staging" / "mine.txt", "mine");
            }
            const Files before = listing(root());
            (void)take_set_aside_notes();
            std::error_code error;
            beneath::Fd at = beneath::open_dir(root(), error);
            ASSERT_TRUE(at);
            zv_fault_arm_reads_only(c.call, c.nth, c.error, persistent ? 1 : 0);
            beneath::Fd opened = open_private_dir(at.get(), ".staging", true, error);
            const long calls = zv_fault_disarm();
            EXPECT_GE(calls, c.nth);
            ASSERT_FALSE(opened);
            EXPECT_FALSE(is_folder_refusal(error));
            EXPECT_EQ(error.value(), c.error);
            EXPECT_EQ(error.message(), (root() / ".staging").string() + " couldn't be examined: " + disk_error_words(errno_code(c.error)));
            EXPECT_EQ(listing(root()), before);
            EXPECT_FALSE(fs::exists(root() / ".staging.kept-1"));
            EXPECT_TRUE(take_set_aside_notes().empty());
            // The disk answers again: the launcher's folder is its own, the user's set aside.
            opened = open_private_dir(at.get(), ".staging", true, error);
            EXPECT_TRUE(opened) << error.message();
            EXPECT_EQ(fs::exists(root() / ".staging.kept-1"), !c.marked && !c.empty);
        }
    }
}

// The install root's and its lock file's access lists read when the root's lock is taken:
// a read that failed is no list that lets others write, and no foreign folder either. The
// lock fails naming what couldn't be examined; the disk answering again, it is taken.
TEST_F(FailingWorkFolderLook, AFailedReadOfAnAccessListAtTheLockNamesWhatCouldntBeExamined) {
    struct Case {
        const char* name;
        long call;  // the access lists are read root first, then the lock file
        fs::path where;
    };
    const Case cases[] = {
        {"the install root's access list", 1, root()},
        {"the lock file's access list", 2, root() / kRootLockFile},
    };
    for (const Case& c : cases) {
        for (const int code : {EIO, ENOMEM}) {
            SCOPED_TRACE(std::string(c.name) + ", " + strerrorname_np(code));
            fs::remove_all(root());
            fs::create_directories(root());
            std::error_code error;
            beneath::Fd at = beneath::open_dir(root(), error);
            ASSERT_TRUE(at);
            zv_fault_arm_reads_only("fgetxattr", c.call, code, 0);
            RootLock lock = RootLock::acquire(at.get(), error);
            const long calls = zv_fault_disarm();
            EXPECT_GE(calls, c.call);
            ASSERT_FALSE(lock);
            EXPECT_FALSE(is_folder_refusal(error));
            EXPECT_EQ(error.value(), code);
            EXPECT_EQ(folder_error_text(error, root()), c.where.string() + " couldn't be examined: " + disk_error_words(errno_code(code)));
            lock = RootLock::acquire(at.get(), error);
            EXPECT_TRUE(lock) << error.message();
        }
    }
}

// A failed look at the mark of an emptied work folder (".staging", ".trash") removes
// nothing: the folder stays (with its marker file where the disk keeps no attributes), and
// goes once the look answers.
TEST_F(FailingWorkFolderLook, AFailedLookAtTheMarkRemovesNoWorkFolder) {
    struct Case {
        const char* name;
        bool no_xattrs;
        const char* call;
    };
    const Case cases[] = {
        {"the mark's read", false, "fgetxattr"},
        {"the marker file's status", true, "fstatat"},
    };
    for (const Case& c : cases) {
        for (const int code : {EIO, ENOMEM}) {
            SCOPED_TRACE(std::string(c.name) + ", " + strerrorname_np(code));
            fs::remove_all(root());
            work_folder_testing::pretend_no_xattrs(c.no_xattrs);
            for (const char* name : {".staging", ".trash"}) {
                const fs::path folder = launcher_folder(name);
                const Files before = listing(folder);
                std::error_code error;
                beneath::Fd at = beneath::open_dir(root(), error);
                ASSERT_TRUE(at);
                zv_fault_arm_reads_only(c.call, 1, code, 0);
                remove_work_dir(at.get(), name);
                EXPECT_GE(zv_fault_disarm(), 1);
                EXPECT_TRUE(fs::is_directory(folder)) << name;
                EXPECT_EQ(listing(folder), before) << name;
                remove_work_dir(at.get(), name);
                EXPECT_FALSE(fs::exists(folder)) << name;
            }
        }
    }
}

// A set-aside takes the first free "<name>.kept-<n>" and never replaces what holds a
// name (an empty folder there would be replaced by a plain rename): with RENAME_NOREPLACE,
// and where the file system answers EINVAL to it, by the look at the name first.
TEST_F(FailingWorkFolderLook, ASetAsideNeverTakesANameInUse) {
    for (const bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "renameat2 answers EINVAL" : "RENAME_NOREPLACE");
        fs::remove_all(root());
        (void)take_set_aside_notes();
        write_file(root() / ".trash" / "mine.txt", "mine");
        fs::create_directories(root() / ".trash.kept-1");  // taken, and empty
        std::error_code error;
        beneath::Fd at = beneath::open_dir(root(), error);
        ASSERT_TRUE(at);
        if (fallback) zv_fault_arm_only("renameat2", 1, EINVAL, 1);
        beneath::Fd opened = open_private_dir(at.get(), ".trash", true, error);
        const long calls = zv_fault_disarm();
        if (fallback) { EXPECT_GE(calls, 2); }  // both names tried through the fallback
        EXPECT_TRUE(opened) << error.message();
        EXPECT_TRUE(fs::is_directory(root() / ".trash.kept-1"));
        EXPECT_TRUE(fs::is_empty(root() / ".trash.kept-1"));
        EXPECT_EQ(listing(root() / ".trash.kept-2"), (Files{{"mine.txt", "mine"}}));
        const auto notes = take_set_aside_notes();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_NE(notes[0].find((root() / ".trash.kept-2").string()), std::string::npos) << notes[0];
    }
}

}  // namespace
}  // namespace zv
