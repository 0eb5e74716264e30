// Looks that fail. A walk of the user or group database cut short proves no group
// private; a folder on the install folder's path whose status can't be read says so, never
// with advice about who may change it; a launcher file whose access list can't be read is
// not used, with the error in words; and a listed file of a linked game folder that
// can't be deleted keeps the game installed with its file list.
#include "fault/fault_shim.h"
#include "disk/own_files.h"
#include "disk/trust.h"
#include "placement/manifest.h"
#include "placement/uninstall.h"
#include "state/records.h"
#include "support/fake_app.h"
#include "support/file_helpers.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(FailedLooks, AWalkOfTheDatabasesCutShortProvesNoGroupPrivate) {
    if (!private_group()) GTEST_SKIP() << "the running user has no private group here";
    for (const char* walk : {"getpwent_r", "getgrent_r"}) {
        SCOPED_TRACE(walk);
        trust_testing::forget_private_group();
        zv_fault_arm_reads_only(walk, 1, EIO, 0);
        const auto group = private_group();
        EXPECT_EQ(zv_fault_disarm(), 1);
        EXPECT_FALSE(group);
        // A walk cut short is not kept: the next look walks again.
        EXPECT_TRUE(private_group());
    }
}

// Each status read, and each read of an access list (the folder's own and its default
// one), of the walk from "/" to the install folder failing in turn: the folder couldn't be
// examined, with the system's error, never advice about who may change it.
TEST(FailedLooks, AFolderThatCantBeExaminedGetsNoAdviceAboutOthers) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path root = dir.path() / "games";
    fs::create_directories(root);
    struct Case {
        const char* call;
        int error;
        const char* words;
    };
    // The folder's own list, or its default one ("its default access list").
    for (const Case& c : {Case{"fstat", EIO, "couldn't be examined: the disk reported an error (Input/output error)"},
                          Case{"fgetxattr", EIO, "access list (ACL) couldn't be read (Input/output error)"},
                          Case{"fgetxattr", ENOMEM, "access list (ACL) couldn't be read (Cannot allocate memory)"}}) {
        long n = 1;
        for (;; ++n) {
            SCOPED_TRACE(std::string(c.call) + " " + std::to_string(n) + " fails with " + std::to_string(c.error));
            zv_fault_arm_reads_only(c.call, n, c.error, 0);
            auto opened = open_install_root(root, false);
            if (zv_fault_disarm() < n) {
                EXPECT_TRUE(opened);
                break;
            }
            ASSERT_FALSE(opened);
            const std::string& message = opened.error().message;
            EXPECT_NE(message.find(c.words), std::string::npos) << message;
            EXPECT_NE(message.find("couldn't be examined: "), std::string::npos) << message;
            for (const char* advice : {"replaced", "setfacl", "Permission denied", "choose a folder", "other users", "os error"}) {
                EXPECT_EQ(message.find(advice), std::string::npos) << message;
            }
        }
        EXPECT_GT(n, 3);
    }
}

// A launcher file whose access list (or that of a folder above it) can't be read is not
// used: the look failed, so its error is given in words and nothing is known of who may
// change it; it is never read as if it passed, nor refused as if it failed.
TEST(FailedLooks, ALauncherFileWhoseAccessListCantBeReadIsNotUsed) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path settings = dir.path() / "config" / "settings.json";
    write_file(settings, "{}");
    ::chmod(settings.parent_path().c_str(), 0700);
    ::chmod(settings.c_str(), 0600);
    long n = 1;
    for (;; ++n) {
        SCOPED_TRACE("fgetxattr " + std::to_string(n) + " fails");
        zv_fault_arm_reads_only("fgetxattr", n, EIO, 0);
        const OwnFile file = read_own_file(settings, 1024);
        if (zv_fault_disarm() < n) {
            EXPECT_EQ(file.bytes, std::optional<std::string>("{}"));
            break;
        }
        EXPECT_FALSE(file.bytes);
        EXPECT_EQ(file.error, std::error_code(EIO, std::system_category()));
        EXPECT_FALSE(file.folder_refused);
        EXPECT_NE(file.why.find("couldn't be "), std::string::npos) << file.why;
        EXPECT_NE(file.why.find("Input/output error"), std::string::npos) << file.why;
    }
    EXPECT_GT(n, 3);
}

TEST(FailedLooks, AListedFileOfALinkedGameThatCantBeDeletedKeepsTheList) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path root = dir.path() / "games";
    const fs::path target = dir.path() / "other-disk" / "game";
    fs::create_directories(root);
    InstallRecord record;
    record.slug = "game";
    record.build_id = 1;
    record.dir = path_text(root / "game");
    write_file(target / kInstallRecordFile, serialize_install_record(record));
    write_file(target / "a", "a");
    write_file(target / "b", "b");
    ASSERT_TRUE(write_manifest(target, Manifest{{FileEntry{"a", 1, "", {}}, FileEntry{"b", 1, "", {}}}}));
    fs::create_directory_symlink(target, root / "game");
    bool forgot = false;
    const auto forget = [&] {
        forgot = true;
        return std::error_code();
    };
    // The second listed file can't be deleted.
    zv_fault_arm_only("unlinkat", 2, EIO, 0);
    FolderRemoval removal = delete_install_folder(root / "game", forget);
    zv_fault_disarm();
    EXPECT_EQ(removal.message, "Couldn't remove files: " + (target / "b").string() +
                                   " can't be deleted: the disk reported an error (Input/output error). The game "
                                   "stays installed with its file list; uninstall again once that is fixed");
    EXPECT_FALSE(removal.forgotten);
    EXPECT_FALSE(forgot);
    EXPECT_TRUE(fs::exists(target / kManifestFile));
    EXPECT_TRUE(fs::exists(target / kInstallRecordFile));
    EXPECT_TRUE(fs::exists(target / "b"));
    EXPECT_TRUE(fs::is_symlink(root / "game"));
    // Once the disk deletes again, the rest goes.
    removal = delete_install_folder(root / "game", forget);
    EXPECT_FALSE(removal.error) << removal.message;
    EXPECT_TRUE(removal.forgotten && forgot);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "game")));
    EXPECT_TRUE(fs::is_empty(target));
}

}  // namespace
}  // namespace zv
