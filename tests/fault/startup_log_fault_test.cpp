// What a start says of a failing disk: an update killed half-way and leftovers beside it,
// then the start's recovery and sweep with one system call after another failing. Every
// line it logs names the file or folder concerned by its full path and gives the system's
// error in words, never a bare number.
#include "fault/fault_shim.h"
#include "ground/app_error.h"
#include "placement/journal.h"
#include "placement/manifest.h"
#include "placement/placement.h"
#include "placement/sweep.h"
#include "support/file_helpers.h"
#include "support/game_folders.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::Files;
using testing::write_file;

// Fixture that plants an install folder holding an update killed half-way, so a test can run the
// start's recovery and sweep against it with faults armed. Each placement gets a forget callback
// that reports no error.
class FailingStartLog : public ::testing::Test, protected testing::GameFolders {
protected:
    // Turned on here and off in TearDown, so the setting never reaches other tests in the same
    // process.
    void SetUp() override { zv_fault_skip_syncs(1); }
    void TearDown() override { zv_fault_skip_syncs(0); }
    void place(int build, const Files& files) {
        for (const auto& [path, data] : files) write_file(staging(build) / path, data);
        auto entries = collect_file_entries(staging(build));
        // These ASSERTs only leave this helper, so callers must check for a fatal failure
        // themselves, as the test loop does after plant.
        ASSERT_TRUE(entries);
        auto placed = place_build(root(), staging(build), game(), *entries, record_for(build),
                                  [](const InstallRecord&) { return std::error_code(); });
        ASSERT_TRUE(placed) << placed.error().message;
    }
    // Build 1 installed, then an update to build 2 killed at its first move of a file;
    // beside it a leftover in ".trash" and one set aside in ".sweep" by an earlier start.
    // Made once, then copied whole (the folders' marks too) for each run.
    void plant(bool game_folder_gone) {
        // Two snapshots, one per variant, because the variant that drops the game folder differs
        // from the other.
        const fs::path made = base() / (game_folder_gone ? "made-without-game" : "made");
        // Cleared on every run so that what a previous failing run left or changed never carries
        // over.
        fs::remove_all(root());
        // The fork and the kill happen once per variant; every later run restores the snapshot
        // instead.
        if (!fs::exists(made)) {
            make(game_folder_gone);
            copy_whole(root(), made);
        } else {
            copy_whole(made, root());
        }
    }
    // Copies the folder `from` to `to` with the extended attributes of each folder.
    static void copy_whole(const fs::path& from, const fs::path& to) {
        // fs::copy does not copy extended attributes, so the lambda below copies each folder's
        // attributes afterwards. copy_symlinks keeps links as links.
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        const auto attributes = [](const fs::path& a, const fs::path& b) {
            char names[1024];
            const ssize_t size = ::llistxattr(a.c_str(), names, sizeof names);
            // llistxattr fills the buffer with names, each ended by a NUL, and returns the total
            // length. For "user.a\0user.bb\0" (15 bytes), `at` goes 0, 7, 15 and stops. On failure
            // the size is -1 and nothing is copied.
            for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
                char value[256];
                // The l-variants act on a link itself rather than on what it points to.
                const ssize_t n = ::lgetxattr(a.c_str(), names + at, value, sizeof value);
                if (n >= 0) { ASSERT_EQ(::lsetxattr(b.c_str(), names + at, value, static_cast<std::size_t>(n), 0), 0); }
            }
        };
        attributes(from, to);
        // is_directory follows links, so links to folders are excluded. lexically_relative maps
        // each folder under `from` to the same place under `to`.
        for (const auto& entry : fs::recursive_directory_iterator(from)) {
            if (entry.is_directory() && !entry.is_symlink()) attributes(entry.path(), to / entry.path().lexically_relative(from));
        }
    }
    void make(bool game_folder_gone) {
        place(1, {{"run.sh", "A"}, {"data/a.pak", "A"}});
        // The update runs in a child process so it can die at its first "move" step without ending
        // the test. The child exits 0 from the hook, or 1 if placement returned without reaching a
        // move.
        const pid_t child = ::fork();
        if (child == 0) {
            journal_testing::set_step_hook([](std::string_view step) {
                if (step == "move") ::_exit(0);
            });
            place(2, {{"run.sh", "B"}, {"data/a.pak", "B"}, {"data/b.pak", "B"}});
            ::_exit(1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the update was not stopped half-way";
        // The journal still present proves the update is unfinished.
        ASSERT_TRUE(fs::exists(root() / ".staging" / "game.journal"));
        // The game folder is removed only after the journal exists, so recovery finds the journal
        // and no folder.
        if (game_folder_gone) fs::remove_all(game());
        write_file(launcher_folder(".trash") / "game-9-removed" / "x", "x");
        write_file(launcher_folder(".sweep") / "0", "x");
    }
};

TEST_F(FailingStartLog, EveryLineNamesItsPathAndTheErrorInWords) {
    struct Case {
        const char* name;
        bool game_folder_gone;
        // Arms the fault shim so that call `n` fails with `error`.
        std::function<void(long n, int error)> arm;
        // Lines (from the root's path on, the error's words after them) that some failing
        // call of the case must bring.
        std::vector<std::string> lines;
    };
    // Every expected line is built from the root's path, because the log names paths in full.
    const std::string r = root().string();
    const std::string journal = r + "/.staging/game.journal";
    const std::string kept = "unfinished update of game kept for the next start (" + journal + "): ";
    const std::vector<Case> cases = {
        {"every reading call in turn, once",
         false,
         [](long n, int error) { zv_fault_arm_reads(n, error, 0); },
         {"no unfinished update finished: Couldn't open " + r + "/.staging: ",
          "nothing swept, since the journals can't be read: Couldn't open " + r + "/.staging: ",
          kept + "Couldn't examine " + r + "/.staging/game-2: ", "nothing swept from " + r + "/.trash: it can't be listed to its end: ",
          "nothing swept from " + r + "/.sweep: it can't be listed to its end: ",
          "left in place: " + r + "/.trash/game-9-removed can't be read to its end: "}},
        {"every read of a file in turn, from then on",
         false,
         [](long n, int error) { zv_fault_arm_reads_only("read", n, error, 1); },
         {"left alone: the file list of game's unfinished update can't be read (" + r + "/.staging/game-2.files, " + r +
          "/.staging/game-2/.zorvane-files.json): "}},
        {"every changing call in turn, from then on",
         false,
         [](long n, int error) { zv_fault_arm(n, error, 1); },
         {kept + "Couldn't sync " + r + ": "}},
        {"a sync of the install folder, its game folder gone",
         true,
         [](long n, int error) { zv_fault_arm_only("syncfs", n, error, 1); },
         {kept + "its game folder " + r + "/game is missing or no folder, and it can't be settled yet: Couldn't sync " + r + ": "}},
    };
    // Each error's words come from disk_error_words, the same text the lines must end with.
    for (const int error : {EIO, ENOSPC}) {
        const std::string words = disk_error_words(errno_code(error));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + words);
            // Collects lines across all values of `n`, so each wanted line only has to appear in
            // one of the runs.
            std::set<std::string> said;
            // The loop ends once fewer than `n` calls were made, which means every call of the run
            // has failed once.
            for (long n = 1;; ++n) {
                SCOPED_TRACE("call " + std::to_string(n) + " fails");
                plant(c.game_folder_gone);
                // plant's ASSERTs only leave plant, so the test stops here instead.
                if (::testing::Test::HasFatalFailure()) return;
                ::testing::internal::CaptureStderr();
                c.arm(n, error);
                (void)recover_placements(root(), [](const InstallRecord&) { return std::error_code(); });
                // delete_set_aside runs only after set_aside_leftovers succeeds, as it does in a
                // start.
                if (set_aside_leftovers(root())) delete_set_aside(root());
                const long calls = zv_fault_disarm();
                const std::string log = ::testing::internal::GetCapturedStderr();
                std::istringstream lines(log);
                for (std::string line; std::getline(lines, line);) {
                    EXPECT_NE(line.find(r), std::string::npos) << "names no path: " << line;
                    EXPECT_EQ(line.find("os error"), std::string::npos) << line;
                    said.insert(line);
                }
                if (calls < n) break;
            }
            for (const std::string& wanted : c.lines) {
                bool found = false;
                // Each wanted text ends in ": ", so appending `words` requires the error's words
                // to follow it directly.
                for (const std::string& line : said) found = found || line.find(wanted + words) != std::string::npos;
                EXPECT_TRUE(found) << "never said: " << wanted << words;
            }
            // On failure, every line that was said is reported so the mismatch can be seen, and
            // the test stops.
            if (::testing::Test::HasFailure()) {
                for (const std::string& line : said) ADD_FAILURE() << "said: " << line;
                return;
            }
        }
    }
}

}  // namespace
}  // namespace zv
