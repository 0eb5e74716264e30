// A listing that fails part way deletes nothing: for every directory read N of the
// start-up sweep (setting leftovers aside, then deleting them) and of the image cache's
// trim, read N fails with EIO; whatever was not yet deleted before that read must still be
// there afterwards, and what a journal names is never taken.
#include "cache/image_trim.h"
#include "fault/fault_shim.h"
#include "placement/journal.h"
#include "placement/sweep.h"
#include "state/records.h"
#include "support/fake_app.h"
#include "support/file_helpers.h"
#include "support/game_folders.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::Files;
using testing::listing;
using testing::read_text;
using testing::write_file;

class FailingListing : public ::testing::Test, protected testing::GameFolders {};

TEST_F(FailingListing, ALeftoverListingThatFailsDeletesNothing) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    struct Case {
        const char* name;
        std::function<void()> plant;  // the state before the run
        std::function<void()> run;    // what reads the listing (armed)
        // Checked after a run whose read N failed.
        std::function<void()> check;
    };
    const fs::path img = base() / "img";
    const std::vector<Case> cases = {
        {"a journal in .staging names the backup in .trash",
         [&] {
             PlacementJournal journal{"game", ".staging/game-5", "", record_for(5), ".trash/game-77-old", JournalMode::forward};
             // Names sorted before and after the journal, so that a read can fail either side of it.
             for (const char* name : {"aa-1", "game-5", "zz-2"}) write_file(launcher_folder(".staging") / name / "f.dat", name);
             write_file(root() / ".staging" / "game.journal", render_journal(journal));
             ::chmod((root() / ".staging" / "game.journal").c_str(), 0600);
             write_file(launcher_folder(".trash") / "game-77-old" / "old.dat", "the backup");
         },
         [&] {
             if (set_aside_leftovers(root())) delete_set_aside(root());
         },
         [&] {
             EXPECT_EQ(read_text(root() / ".trash" / "game-77-old" / "old.dat"), "the backup");
             EXPECT_EQ(read_text(root() / ".staging" / "game-5" / "f.dat"), "game-5");
         }},
        {"the leftovers set aside in .sweep",
         [&] {
             for (int i = 0; i < 4; ++i) write_file(launcher_folder(".sweep") / std::to_string(i), "x");
         },
         [&] { delete_set_aside(root()); },
         [&] {
             // A failing read of ".sweep" itself (every read here is one: its entries are
             // files) leaves all four.
             EXPECT_EQ(listing(root() / ".sweep").size(), 4u);
         }},
        {"the image cache over its bound",
         [&] {
             fs::create_directories(img);
             for (int i = 0; i < 4; ++i) {
                 const int fd = ::open((img / ("c" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                 ASSERT_GE(fd, 0);
                 ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(200 * MiB)), 0);
                 ::close(fd);
             }
         },
         [&] { trim_image_dir(img); },
         [&] {
             std::size_t left = 0;
             for (const auto& entry : fs::directory_iterator(img)) left += entry.is_regular_file() ? 1 : 0;
             EXPECT_EQ(left, 4u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        long failed_at = 1;
        for (;; ++failed_at) {
            SCOPED_TRACE("read " + std::to_string(failed_at) + " of the listings fails");
            fs::remove_all(base());
            c.plant();
            zv_fault_arm_reads_only("readdir", failed_at, EIO, 0);
            c.run();
            const long reads = zv_fault_disarm();
            if (reads < failed_at) break;  // every read has failed once
            c.check();
        }
        EXPECT_GT(failed_at, 3) << "too few reads to have tried anything";
    }
}

// A ".staging" that cannot be opened for a failure of the disk may hold journals: the
// sweep then takes nothing from ".trash" either (a backup a journal names would go).
// Every reading call of the sweep fails in turn.
TEST_F(FailingListing, AStagingFolderThatCannotBeOpenedSweepsNothing) {
    long failed_at = 1;
    for (;; ++failed_at) {
        SCOPED_TRACE("reading call " + std::to_string(failed_at) + " fails");
        fs::remove_all(base());
        PlacementJournal journal{"game", ".staging/game-5", "", record_for(5), ".trash/game-77-old", JournalMode::forward};
        write_file(launcher_folder(".staging") / "game-5" / "f.dat", "new");
        write_file(root() / ".staging" / "game.journal", render_journal(journal));
        ::chmod((root() / ".staging" / "game.journal").c_str(), 0600);
        write_file(launcher_folder(".trash") / "game-77-old" / "old.dat", "the backup");
        zv_fault_arm_reads(failed_at, EIO, 0);
        if (set_aside_leftovers(root())) delete_set_aside(root());
        const long reads = zv_fault_disarm();
        if (reads < failed_at) break;
        EXPECT_EQ(read_text(root() / ".trash" / "game-77-old" / "old.dat"), "the backup");
        EXPECT_EQ(read_text(root() / ".staging" / "game-5" / "f.dat"), "new");
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(failed_at, 3) << "too few reads to have tried anything";
}

}  // namespace
}  // namespace zv
