// A failing disk at every step: for every call N of the file system during a placement
// (first install, merge, swap) or an uninstall, and each of ENOSPC, EIO, EPERM and EXDEV,
// call N fails once, or every call from N on; the same for every call that reads (opens
// for reading, directory reads, status queries, access checks, closes, extended attribute
// reads) with EIO and EACCES, and for the look at a work folder's mark alone (its extended
// attribute, its marker file's status where the disk keeps no attributes: ext4 or tmpfs,
// and a real exFAT disk where the machine can mount one). Then the next start (the disk healthy
// again) recovers and sweeps, twice, and the game must be exactly one build everywhere (its
// files, file list, record, installs.json and the launcher's memory), the user's files
// must be where they were (one that the new build displaced beside it as ".old", also
// when the put-back of it failed), and nothing may be left behind. A placement that reported
// success must have left the new build; an uninstall leaves the game whole and recorded,
// or forgotten and gone.
#include "fault/fault_shim.h"
#include "unpack/install_build.h"
#include "placement/installs.h"
#include "placement/journal.h"
#include "placement/manifest.h"
#include "placement/placement.h"
#include "placement/uninstall.h"
#include "lib/setup.h"
#include "state/files.h"
#include "state/records.h"
#include "support/fake_app.h"
#include "support/file_helpers.h"
#include "support/archive_writers.h"
#include "support/exfat_mount.h"
#include "support/game_folders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_text;
using testing::write_file;
using testing::Files;
using testing::kUserFiles;
using testing::listing;

const Files kBuildA = {{"run.sh", "A run"}, {"data/f0", "A0"}, {"data/f1", "A1"}, {"level", "A level"}, {"only-a/old.txt", "old"}};
const Files kBuildB = {{"run.sh", "B run"}, {"data/f0", "B0"}, {"only-b/new.txt", "new"}, {"level", "B level"}};
// A folder where build A has a file: the merge fails and the whole folder is swapped.
const Files kBuildBSwap = {{"run.sh", "B run"}, {"data/f0", "B0"}, {"level/map", "B map"}, {"only-b/new.txt", "new"}};
// A file of the user's where build B ships one: kept beside it as ".old" by the update.
const std::string kDisplaced = "only-b/new.txt";
const std::string kDisplacedData = "my new.txt";

// `unpack`: the whole installation of an update (unpacking, executable choice, file list,
// placement) from a downloaded archive of build B.
enum class Kind { first_install, merge, swap, uninstall, unpack };

struct Outcome {
    bool succeeded = false;
    bool kept = false;  // an uninstall that did not forget the game (it said so)
    long calls = 0;
};

class FailingDisk : public ::testing::Test, public testing::GameFolders {
public:
    static void SetUpTestSuite() { zv_fault_skip_syncs(1); }
    static void TearDownTestSuite() { zv_fault_skip_syncs(0); }

    // Unpacks `files` as build `build`; its file list is taken once per build (the same
    // files give the same list).
    std::vector<FileEntry> stage(int build, const Files& files) {
        for (const auto& [path, data] : files) write_file(staging(build) / path, data);
        auto& entries = lists_[&files];
        if (entries.empty()) {
            auto collected = collect_file_entries(staging(build));
            EXPECT_TRUE(collected);
            if (collected) entries = *collected;
        }
        return entries;
    }
    Result<void> place(AppState& state, int build, const std::vector<FileEntry>& entries) {
        return place_build(root(), staging(build), game(), entries, record_for(build),
                           [&](const InstallRecord& record) { return record_install(state, record); });
    }

    // The state before the operation: build A with the user's files (but for a first
    // install), and the new build unpacked.
    std::unique_ptr<AppState> prepare_for(Kind kind, std::vector<FileEntry>& entries) {
        clear();
        auto state = fresh_state();
        if (kind != Kind::first_install) {
            auto placed = place(*state, 1, stage(1, kBuildA));
            EXPECT_TRUE(placed) << placed.error().message;
            add_user_files();
            write_file(game() / kDisplaced, kDisplacedData);
        }
        if (kind == Kind::unpack) {
            testing::TarGz tar(archive());
            for (const auto& [path, data] : kBuildB) tar.file(path, data, path == "run.sh" ? 0755 : 0644);
        } else if (kind != Kind::uninstall) {
            entries = stage(2, kind == Kind::swap ? kBuildBSwap : kBuildB);
        }
        return state;
    }

    // Everything of the last run gone; a mounted install root stays, emptied.
    void clear() {
        if (!disk_) {
            fs::remove_all(base());
            fs::create_directories(root());
            return;
        }
        for (const auto& entry : fs::directory_iterator(root())) fs::remove_all(entry.path());
        for (const auto& entry : fs::directory_iterator(base())) {
            if (entry.path() != root() && entry.path() != image()) fs::remove_all(entry.path());
        }
    }
    // The install root on a real exFAT disk from here on; false (with why) where none can
    // be mounted here.
    bool mount_exfat(std::string& why) {
        fs::create_directories(root());
        disk_ = std::make_unique<testing::ExfatMount>(image(), root());
        if (disk_->ok()) return true;
        why = disk_->skipped;
        disk_.reset();
        return false;
    }
    void TearDown() override {
        if (disk_) fs::remove_all(root() / ".sweep");  // nothing of the last run left mounted
        disk_.reset();
    }

    Outcome run(Kind kind, AppState& state, const std::vector<FileEntry>& entries, long fail_at, int error, bool persistent,
                bool reads, const char* only = nullptr) {
        Outcome out;
        const auto arm = [&] {
            if (only) zv_fault_arm_reads_only(only, fail_at, error, persistent ? 1 : 0);
            else if (reads) zv_fault_arm_reads(fail_at, error, persistent ? 1 : 0);
            else zv_fault_arm(fail_at, error, persistent ? 1 : 0);
        };
        arm();
        if (kind == Kind::unpack) {
            zv_fault_disarm();  // the download is opened before the installation begins
            auto download = open_downloaded_file(archive());
            arm();
            out.succeeded = static_cast<bool>(
                download && install_build(root(), "game", "Game", "2.0", json{{"id", 2}, {"kind", "tar.gz"}}, download->get(), nullptr,
                                          [&](const InstallRecord& record) { return record_install(state, record); }));
        } else if (kind == Kind::uninstall) {
            FolderRemoval removal = delete_install_folder(game(), [&] {
                state.installs.write([](auto& m) { m.erase("game"); });
                return save_installs(state);
            });
            out.succeeded = !removal.error;
            out.kept = !removal.forgotten;
        } else {
            out.succeeded = static_cast<bool>(place(state, 2, entries));
        }
        out.calls = zv_fault_disarm();
        return out;
    }

    // The build the game is after the restart: 1 or 2, 0 when not installed; a failure
    // when it is a mix.
    int installed_build(const AppState& state, bool user_files) {
        auto saved = read_json_file(installs_json());
        const bool in_file = saved && saved->is_object() && saved->contains("game");
        const auto in_state = state.installs.read([](const auto& m) { return m.contains("game") ? m.at("game").build_id : 0; });
        auto record = read_install_record(game());
        if (!record) {
            EXPECT_FALSE(fs::exists(game()));
            EXPECT_FALSE(in_file);
            EXPECT_EQ(in_state, 0);
            return 0;
        }
        const int build = static_cast<int>(record->build_id);
        EXPECT_TRUE(in_file);
        EXPECT_EQ(in_state, build);
        const Files& files = build == 1 ? kBuildA : (listing(game()).contains("level/map") ? kBuildBSwap : kBuildB);
        auto manifest = read_manifest(game());
        EXPECT_TRUE(manifest);
        std::set<std::string> listed, expected;
        if (manifest) {
            for (const auto& entry : manifest->files) listed.insert(entry.p);
        }
        for (const auto& [path, data] : files) expected.insert(path);
        EXPECT_EQ(listed, expected);
        Files on_disk = listing(game());
        on_disk.erase(kInstallRecordFile);
        on_disk.erase(kManifestFile);
        Files wanted = files;
        if (user_files) wanted.insert(kUserFiles.begin(), kUserFiles.end());
        if (user_files) wanted[build == 1 ? kDisplaced : kDisplaced + ".old"] = kDisplacedData;
        EXPECT_EQ(on_disk, wanted);
        return build;
    }

    fs::path archive() const { return base() / "b.tgz"; }
    fs::path image() const { return base() / "exfat.img"; }
    std::map<const Files*, std::vector<FileEntry>> lists_;
    std::unique_ptr<testing::ExfatMount> disk_;
};

std::string kind_name(Kind kind) {
    switch (kind) {
        case Kind::first_install: return "first install";
        case Kind::merge: return "merge";
        case Kind::swap: return "swap";
        case Kind::uninstall: return "uninstall";
        case Kind::unpack: return "installation";
    }
    return "";
}

// Each sync of the file system is what makes a placement's success durable: when it fails,
// the placement fails and the game stays the build it was. That holds for the sync of the
// unpacked data before anything points at it, and for the sync after the files moved.
TEST_F(FailingDisk, FailedFileSystemSyncFailsThePlacement) {
    for (const Kind kind : {Kind::first_install, Kind::merge, Kind::swap}) {
        SCOPED_TRACE(kind_name(kind));
        std::vector<FileEntry> entries;
        Outcome outcome;
        {
            auto state = prepare_for(kind, entries);
            zv_fault_arm_only("syncfs", 1, EIO, 0);
            outcome.succeeded = static_cast<bool>(place(*state, 2, entries));
            outcome.calls = zv_fault_disarm();
        }
        EXPECT_GE(outcome.calls, 1);
        EXPECT_FALSE(outcome.succeeded);
        auto state = restart();
        EXPECT_EQ(installed_build(*state, kind != Kind::first_install), kind == Kind::first_install ? 0 : 1);
    }
    // The unpacked build's own sync, before the placement.
    fs::remove_all(base());
    fs::create_directories(root());
    write_file(base() / "download", "#!/bin/sh\n");
    auto download = open_downloaded_file(base() / "download");
    ASSERT_TRUE(download);
    zv_fault_arm_only("syncfs", 1, EIO, 0);
    auto installed = install_build(root(), "game", "Game", "1", json{{"id", 3}}, download->get());
    const long syncs = zv_fault_disarm();
    EXPECT_EQ(syncs, 1);  // failed before the placement's own
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().code, "io");
    EXPECT_FALSE(fs::exists(game()));
}

// The user's files that an update displaced are put back (beside the new build's file as
// ".old") and that reaches the disk before the journal goes: when the put-back fails (its
// folder can't be listed) or the sync after it fails, the update is done (the new build is
// recorded) but the journal stays, and the next start puts back what is left and lets it
// go.
TEST_F(FailingDisk, PutBackThatFailsOrIsNotOnDiskKeepsTheJournal) {
    struct Case {
        const char* name;
        const char* call;
        bool reads;
    };
    const Case cases[] = {
        {"the put-back's listing fails", "readdir", true},
        {"the sync after the put-back fails", "syncfs", false},
    };
    for (const Kind kind : {Kind::merge, Kind::swap}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(kind_name(kind) + ", " + c.name);
            std::vector<FileEntry> entries;
            Outcome outcome;
            bool armed = false;
            {
                auto state = prepare_for(kind, entries);
                // From the moment the new build is recorded, before anything is put back.
                journal_testing::set_step_hook([&](std::string_view step) {
                    if (step != "installs" || armed) return;
                    armed = true;
                    if (c.reads) zv_fault_arm_reads_only(c.call, 1, EIO, 1);
                    else zv_fault_arm_only(c.call, 1, EIO, 1);
                });
                outcome.succeeded = static_cast<bool>(place(*state, 2, entries));
                journal_testing::set_step_hook(nullptr);
                outcome.calls = zv_fault_disarm();
            }
            ASSERT_TRUE(armed);
            EXPECT_GE(outcome.calls, 1);
            EXPECT_TRUE(outcome.succeeded);
            EXPECT_TRUE(fs::exists(root() / ".staging" / "game.journal"));
            auto state = restart();
            EXPECT_FALSE(fs::exists(root() / ".staging" / "game.journal"));
            EXPECT_EQ(installed_build(*state, true), 2);
            for (const char* name : {".staging", ".trash", ".sweep"}) EXPECT_FALSE(fs::exists(root() / name)) << name;
        }
    }
}

// An uninstall whose move out of sight does not reach the disk is undone and reported:
// the game stays whole and installed.
TEST_F(FailingDisk, FailedFolderSyncFailsTheUninstall) {
    for (const long n : {1L, 2L}) {  // the trash folder's sync, the game's parent folder's
        SCOPED_TRACE("fsync " + std::to_string(n));
        std::vector<FileEntry> entries;
        auto state = prepare_for(Kind::uninstall, entries);
        zv_fault_arm_only("fsync", n, EIO, 0);
        FolderRemoval removal = delete_install_folder(game(), [&] {
            state->installs.write([](auto& m) { m.erase("game"); });
            return save_installs(*state);
        });
        zv_fault_disarm();
        EXPECT_EQ(removal.error.value(), EIO);
        EXPECT_FALSE(removal.forgotten);
        EXPECT_EQ(removal.message, "Couldn't remove files: the move of " + game().string() +
                                       " out of the way couldn't be made sure on disk: the disk reported an error (Input/output error); nothing was removed");
        auto next = restart();
        EXPECT_EQ(installed_build(*next, true), 1);
    }
}

// Nothing the launcher works with was set aside ("<name>.kept-<n>") in the install root or
// its ".staging".
void expect_nothing_set_aside(const fs::path& root) {
    for (const fs::path& folder : {root, root / ".staging"}) {
        if (!fs::is_directory(folder)) continue;
        for (const auto& entry : fs::directory_iterator(folder)) {
            EXPECT_EQ(entry.path().filename().string().find(".kept-"), std::string::npos) << entry.path();
        }
    }
}

// Walks every call N of the operation, failing it once and from it on; the game must end as
// one build everywhere with the user's files, and success only where the new build stands.
// `only` names the one reading call counted (else every changing call, or every reading
// one when `reads`).
void walk_every_call(FailingDisk& disk, Kind kind, int error, bool reads, const char* only = nullptr) {
    for (bool persistent : {false, true}) {
        long calls = 0;
        long runs = 0;
        for (long n = 1;; ++n) {
            SCOPED_TRACE(kind_name(kind) + ", " + (only ? std::string(only) + ", " : reads ? "reads, " : "") + strerrorname_np(error) +
                         (persistent ? " from" : " at") + " call " + std::to_string(n));
            std::vector<FileEntry> entries;
            Outcome outcome;
            {
                auto state = disk.prepare_for(kind, entries);
                ASSERT_FALSE(::testing::Test::HasFailure());
                outcome = disk.run(kind, *state, entries, n, error, persistent, reads, only);
                // Ok only once the new build is what is recorded, before any start mends it.
                const auto recorded = state->installs.read([](const auto& m) { return m.contains("game") ? m.at("game").build_id : 0; });
                if (outcome.succeeded) { EXPECT_EQ(recorded, kind == Kind::uninstall ? 0 : 2); }
            }
            ++runs;
            // A failed look is no answer: nothing of the launcher's is set aside for it.
            expect_nothing_set_aside(disk.root());
            auto state = disk.restart();
            const int build = disk.installed_build(*state, kind != Kind::first_install);
            // A second start finds nothing more to do, and deletes nothing of the user's.
            state = disk.restart();
            EXPECT_EQ(disk.installed_build(*state, kind != Kind::first_install), build);
            if (kind == Kind::uninstall) {
                EXPECT_TRUE(build == 0 || build == 1);
                if (outcome.succeeded) { EXPECT_EQ(build, 0); }
                // What an uninstall kept, no start deletes.
                if (outcome.kept) { EXPECT_EQ(build, 1); }
            } else {
                EXPECT_TRUE(build == 2 || build == (kind == Kind::first_install ? 0 : 1));
                if (outcome.succeeded) { EXPECT_EQ(build, 2); }
            }
            for (const char* name : {".staging", ".trash", ".sweep"}) EXPECT_FALSE(fs::exists(disk.root() / name)) << name;
            calls = outcome.calls;
            if (::testing::Test::HasFailure()) return;
            if (n > outcome.calls) {
                EXPECT_TRUE(outcome.succeeded);  // no call failed
                break;
            }
        }
        EXPECT_GE(calls, only ? 1 : 10);  // the shim saw the operation's calls
        std::printf("[fault table] %s, %s%s %s call N, N = 1..%ld (%ld runs): one build, the user's files kept\n",
                    kind_name(kind).c_str(), only ? (std::string(only) + ", ").c_str() : reads ? "reads, " : "",
                    strerrorname_np(error), persistent ? "from" : "at", calls, runs);
    }
}

class FailingDiskAt : public FailingDisk, public ::testing::WithParamInterface<std::tuple<Kind, int>> {};

TEST_P(FailingDiskAt, EveryCallFailingLeavesOneBuildAndTheUsersFiles) {
    const auto [kind, error] = GetParam();
    walk_every_call(*this, kind, error, false);
}

class FailingReadAt : public FailingDisk, public ::testing::WithParamInterface<std::tuple<Kind, int>> {};

TEST_P(FailingReadAt, EveryReadFailingLeavesOneBuildAndTheUsersFiles) {
    const auto [kind, error] = GetParam();
    walk_every_call(*this, kind, error, true);
}

// The look at a work folder's mark (".staging", ".trash", ".sweep") failing once or from
// then on, with EIO and ENOMEM: the extended attribute's read on this disk, the marker
// file's status where the disk keeps no attributes (as on exFAT), and both on a real exFAT
// disk. The operation fails (never ok on the old build), nothing is set aside, and the
// next start settles it.
class FailingMarkLook : public FailingDisk, public ::testing::WithParamInterface<std::tuple<Kind, int>> {};

TEST_P(FailingMarkLook, AFailedLookAtTheMarkIsAFailureAndSetsNothingAside) {
    const auto [kind, error] = GetParam();
    SCOPED_TRACE("extended attributes");
    walk_every_call(*this, kind, error, true, "fgetxattr");
    if (HasFailure()) return;
    SCOPED_TRACE("marker file");
    work_folder_testing::pretend_no_xattrs(true);
    struct Restore {
        ~Restore() { work_folder_testing::pretend_no_xattrs(false); }
    } restore;
    walk_every_call(*this, kind, error, true, "fstatat");
}

TEST_P(FailingMarkLook, OnExfatAFailedLookAtTheMarkIsAFailureAndSetsNothingAside) {
    const auto [kind, error] = GetParam();
    std::string why;
    if (!mount_exfat(why)) GTEST_SKIP() << "no exFAT disk: " << why;
    for (const char* call : {"fgetxattr", "fstatat"}) walk_every_call(*this, kind, error, true, call);
}

// A file's read (its status, its bytes) failing once or from then on, with EIO and
// ENOMEM: among them the read of the new record that decides whether the placement is
// recorded. A read that failed is no other record: the operation never answers ok while
// the old build is recorded, and the journal it keeps is settled by the next start.
class FailingFileRead : public FailingDisk, public ::testing::WithParamInterface<std::tuple<Kind, int>> {};

TEST_P(FailingFileRead, AFailedReadOfTheNewRecordIsAFailureThatTheNextStartSettles) {
    const auto [kind, error] = GetParam();
    for (const char* call : {"read", "fstat"}) walk_every_call(*this, kind, error, true, call);
}

// The journal such a failure keeps, met by a start whose reads fail in turn (each read N,
// once and from then on): the start forgets no game for a read that failed, and the next
// start, the disk healthy, settles it to one build whole (the new one, or the old one
// where the failing start took it back), with the user's files and no journal left.
TEST_F(FailingDisk, AJournalKeptForAFailedReadIsSettledByALaterStart) {
    for (const bool persistent : {false, true}) {
        for (long n = 1;; ++n) {
            SCOPED_TRACE(std::string("start's read ") + (persistent ? "from" : "at") + " call " + std::to_string(n));
            // The update's reads failing from the one that reads the new record at its end.
            bool kept = false;
            for (long from = 1; !kept && from < 100; ++from) {
                std::vector<FileEntry> entries;
                auto state = prepare_for(Kind::merge, entries);
                zv_fault_arm_reads_only("read", from, EIO, 1);
                const auto placed = place(*state, 2, entries);
                const long reads = zv_fault_disarm();
                ASSERT_LE(from, reads);  // else it succeeded without failing the record's read
                kept = !placed && placed.error().message.starts_with("The game's record " + (game() / kInstallRecordFile).string() +
                                                                     " couldn't be read: ");
                if (kept) { EXPECT_TRUE(fs::exists(root() / journal_rel("game"))); }
            }
            ASSERT_TRUE(kept);
            zv_fault_arm_reads_only("read", n, EIO, persistent ? 1 : 0);
            (void)restart();
            const long calls = zv_fault_disarm();
            // A single read that failed forgets no game.
            auto saved = read_json_file(installs_json());
            if (!persistent) { EXPECT_TRUE(saved && saved->is_object() && saved->contains("game")); }
            auto state = restart();
            const int build = installed_build(*state, true);
            EXPECT_TRUE(build == 1 || build == 2) << build;
            for (const char* name : {".staging", ".trash", ".sweep"}) EXPECT_FALSE(fs::exists(root() / name)) << name;
            if (HasFailure()) return;
            if (n > calls) break;
        }
    }
}

// The record read back at the end of an update must be the one the update wrote, byte for
// byte: a record emptied, or replaced (by the old build's, or by the same build in other
// bytes) between writing it and reading it back, and an open that fails (the game folder's
// or the record's, once or from then on), fail the update with "io" naming the record; the
// journal stays, nothing new is recorded, and the next start settles it on the new build.
TEST_F(FailingDisk, AnUpdateIsOkOnlyWhenItsRecordReadsBackAsWritten) {
    // The game folder is opened through openat2 where the kernel has it; the record by openat.
    // Each counted as any call of that name.
    const char* folder_open = beneath::has_openat2() ? "openat2" : "openat";
    const long record_open = beneath::has_openat2() ? 1 : 2;
    struct Case {
        std::string name;
        std::function<void()> at_read_back;  // run where the record is about to be read back
        std::string words;                   // what follows the record's path in the error
    };
    const std::string later = ". The update is finished at the next start";
    const std::string changed = " doesn't hold the new build after the update (it was changed while the update wrote it)" + later;
    std::vector<Case> cases = {
        {"emptied", [&] { write_file(game() / kInstallRecordFile, ""); }, changed},
        {"the old build's put back", [&] { write_file(game() / kInstallRecordFile, serialize_install_record(record_for(1))); }, changed},
        {"the same build in other bytes",
         [&] { write_file(game() / kInstallRecordFile, serialize_install_record(record_for(2)) + "\n"); }, changed},
    };
    for (const bool persistent : {false, true}) {
        const std::string how = persistent ? ", from then on" : ", once";
        for (const int code : {EIO, ENOMEM}) {
            const std::string words = " couldn't be read: " + disk_error_words(errno_code(code)) + later;
            cases.push_back({"the game folder's open fails" + how,
                             [=] { zv_fault_arm_only(folder_open, 1, code, persistent ? 1 : 0); }, words});
            cases.push_back({"the record's open fails" + how,
                             [=] { zv_fault_arm_only("openat", record_open, code, persistent ? 1 : 0); }, words});
        }
    }
    for (const Kind kind : {Kind::first_install, Kind::merge, Kind::swap}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(kind_name(kind) + ", " + c.name);
            std::vector<FileEntry> entries;
            {
                auto state = prepare_for(kind, entries);
                bool reached = false;
                journal_testing::set_step_hook([&](std::string_view step) {
                    if (step != "placed" || reached) return;
                    reached = true;
                    c.at_read_back();
                });
                const auto placed = place(*state, 2, entries);
                journal_testing::set_step_hook(nullptr);
                zv_fault_disarm();
                ASSERT_TRUE(reached);
                ASSERT_FALSE(placed);
                EXPECT_EQ(placed.error().code, "io");
                EXPECT_EQ(placed.error().message, "The game's record " + (game() / kInstallRecordFile).string() + c.words);
                EXPECT_TRUE(fs::exists(root() / journal_rel("game")));
                const auto recorded = state->installs.read([](const auto& m) { return m.contains("game") ? m.at("game").build_id : 0; });
                EXPECT_EQ(recorded, kind == Kind::first_install ? 0 : 1);
            }
            auto state = restart();
            EXPECT_FALSE(fs::exists(root() / journal_rel("game")));
            EXPECT_EQ(installed_build(*state, kind != Kind::first_install), 2);
            EXPECT_EQ(read_text(game() / kInstallRecordFile), serialize_install_record(record_for(2)));
            for (const char* name : {".staging", ".trash", ".sweep"}) EXPECT_FALSE(fs::exists(root() / name)) << name;
            if (HasFailure()) return;
        }
    }
}

// Every answer of a placement that a failing call stops names where it failed and says
// what the system said in words: a path under the install root (or in the data folder, for
// the list of installed games), no raw error number, and a full disk told as such. Each
// call of the kind fails once, at every N until the placement passes.
TEST_F(FailingDisk, EveryFailedPlacementNamesThePathAndTheErrorInWords) {
    struct Call {
        const char* name;
        bool reads;
    };
    std::vector<Call> calls = {{"openat", false}, {"renameat", false}, {"mkdirat", false},
                               {"unlinkat", false}, {"fstatat", true}, {"readdir", true}};
    if (beneath::has_openat2()) calls.push_back({"openat2", false});
    for (const Kind kind : {Kind::first_install, Kind::merge, Kind::swap}) {
        for (const Call& call : calls) {
            for (const int code : {EIO, ENOSPC}) {
                long failures = 0;
                for (long n = 1;; ++n) {
                    SCOPED_TRACE(kind_name(kind) + ", " + call.name + " " + strerrorname_np(code) + " at call " + std::to_string(n));
                    std::vector<FileEntry> entries;
                    auto state = prepare_for(kind, entries);
                    ASSERT_FALSE(HasFailure());
                    if (call.reads) zv_fault_arm_reads_only(call.name, n, code, 0);
                    else zv_fault_arm_only(call.name, n, code, 0);
                    const auto placed = place(*state, 2, entries);
                    const long made = zv_fault_disarm();
                    if (!placed) {
                        ++failures;
                        // "io", or "install_dir" where the install folder itself can't be used.
                        const std::string& message = placed.error().message;
                        EXPECT_TRUE(placed.error().code == "io" || placed.error().code == "install_dir") << placed.error().code;
                        EXPECT_TRUE(message.find(root().string()) != std::string::npos ||
                                    message.find(installs_json().parent_path().string()) != std::string::npos)
                            << message;
                        EXPECT_EQ(message.find("(os error"), std::string::npos) << message;
                        // Not yet said of a lock file (the install folder's, the list's) that
                        // can't be opened: those words are the lock's own.
                        const bool lock = message.find(".zorvane.lock") != std::string::npos ||
                                          message.find("installs.lock can't be used: the folder") != std::string::npos;
                        if (code == ENOSPC && placed.error().code == "io" && !lock) {
                            EXPECT_NE(message.find("the disk is full"), std::string::npos) << message;
                        }
                    }
                    if (HasFailure()) return;
                    if (n > made) {
                        EXPECT_TRUE(placed);  // no call failed
                        break;
                    }
                }
                std::printf("[fault words] %s, %s %s at call N: %ld failing answers, each naming its path\n", kind_name(kind).c_str(),
                            call.name, strerrorname_np(code), failures);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, FailingFileRead,
                         ::testing::Combine(::testing::Values(Kind::first_install, Kind::merge, Kind::swap, Kind::unpack),
                                            ::testing::Values(EIO, ENOMEM)),
                         [](const auto& info) {
                             std::string name = kind_name(std::get<0>(info.param)) + "_" + strerrorname_np(std::get<1>(info.param));
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

INSTANTIATE_TEST_SUITE_P(All, FailingMarkLook,
                         ::testing::Combine(::testing::Values(Kind::first_install, Kind::merge, Kind::swap, Kind::uninstall, Kind::unpack),
                                            ::testing::Values(EIO, ENOMEM)),
                         [](const auto& info) {
                             std::string name = kind_name(std::get<0>(info.param)) + "_" + strerrorname_np(std::get<1>(info.param));
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

INSTANTIATE_TEST_SUITE_P(All, FailingDiskAt,
                         ::testing::Combine(::testing::Values(Kind::first_install, Kind::merge, Kind::swap, Kind::uninstall),
                                            ::testing::Values(ENOSPC, EIO, EPERM, EXDEV)),
                         [](const auto& info) {
                             std::string name = kind_name(std::get<0>(info.param)) + "_" + strerrorname_np(std::get<1>(info.param));
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

INSTANTIATE_TEST_SUITE_P(All, FailingReadAt,
                         ::testing::Combine(::testing::Values(Kind::first_install, Kind::merge, Kind::swap, Kind::uninstall, Kind::unpack),
                                            ::testing::Values(EIO, EACCES)),
                         [](const auto& info) {
                             std::string name = kind_name(std::get<0>(info.param)) + "_" + strerrorname_np(std::get<1>(info.param));
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

}  // namespace
}  // namespace zv

