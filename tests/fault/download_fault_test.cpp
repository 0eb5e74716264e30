// A download's own disk work failing before anything is fetched: the look at the disk's
// free space, and the write of the metadata file that lets a later run resume the partial
// file. Either is told in words and the download never goes on as if it had succeeded.
#include "download/download_queue.h"
#include "download/resumable_download.h"
#include "fault/fault_shim.h"
#include "ground/app_error.h"
#include "state/app_state.h"
#include "support/fake_app.h"
#include "support/file_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <cstring>
#include <string>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::TempDir;

class DownloadDiskFault : public ::testing::Test {
protected:
    DownloadDiskFault() {
        app.manage_state(FakeApp::make_state(dir.path()));
        root = resolve_install_root(app.state());
        fs::create_directories(root / ".downloads");
    }
    ~DownloadDiskFault() override { download_testing::set_step_hook(nullptr); }

    // A build of known size and digest without a link: a run that gets past its disk work
    // ends with "no_url", before any transfer.
    const json build{{"id", 2}, {"size", 4096}, {"sha256", std::string(64, 'a')}};
    fs::path part() const { return partial_download_path(root, "game", build); }

    // Runs the download with the hook arming the shim on the download's thread at `step`.
    Result<DownloadOutcome> run_failing_at(std::string_view step, const std::function<void()>& arm) {
        bool armed = false;
        download_testing::set_step_hook([&](std::string_view at) {
            if (at != step || armed) return;
            armed = true;
            arm();
        });
        QueuedDownload job{"game", "Game", "2", build, std::make_shared<DownloadControl>(), {}};
        auto result = testing::run_task(app, download_build(app, job, part()));
        download_testing::set_step_hook(nullptr);
        EXPECT_TRUE(armed) << "the download never reached " << step;
        return result;
    }

    std::vector<std::string> downloads_folder() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(root / ".downloads")) out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir dir;
    FakeApp app;
    fs::path root;
};

// The look at the free space failing refuses the download with that error, naming the
// install folder; nothing is written.
TEST_F(DownloadDiskFault, AFailedLookAtTheFreeSpaceRefusesTheDownload) {
    for (const int error : {EIO, ENOMEM, EINTR}) {
        SCOPED_TRACE(strerrorname_np(error));
        auto result = run_failing_at("room", [&] { zv_fault_arm_reads_only("fstatvfs", 1, error, 0); });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, "io");
        EXPECT_EQ(result.error().message, "Couldn't find the free space of the disk holding " + root.string() + ": " +
                                              disk_error_words(errno_code(error)));
        EXPECT_TRUE(downloads_folder().empty());
    }
}

// Every call of the metadata file's write failing in turn (its open, write, sync, rename,
// and the sync of the folder after it): the download fails naming the file, a full disk
// or used-up quota told as the full disk (and the partial download deleted), any other
// error in words. After a failed sync of the file nothing is renamed into place, and no
// temporary file is left.
TEST_F(DownloadDiskFault, AMetadataFileThatCantBeWrittenFailsTheDownload) {
    struct Case {
        const char* call;
        long n;
        int error;
        bool in_place;  // the metadata file was renamed into place before the failure
    };
    const Case cases[] = {
        {"openat", 1, EIO, false},   {"openat", 1, ENOSPC, false}, {"openat", 1, EDQUOT, false}, {"write", 1, EIO, false},
        {"write", 1, ENOSPC, false}, {"write", 1, EDQUOT, false},  {"fsync", 1, EIO, false},    {"fsync", 1, ENOSPC, false},
        {"renameat", 1, EXDEV, false}, {"renameat", 1, EIO, false}, {"fsync", 2, EIO, true},
    };
    const std::string meta = partial_meta_path(part()).string();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.n) + " " + strerrorname_np(c.error));
        fs::remove_all(root / ".downloads");
        fs::create_directories(root / ".downloads");
        auto result = run_failing_at("meta", [&] { zv_fault_arm_only(c.call, c.n, c.error, 0); });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, "io");
        const std::string& message = result.error().message;
        const bool full = c.error == ENOSPC || c.error == EDQUOT;
        const std::string words = "Couldn't write " + meta + ": " + disk_error_words(errno_code(c.error));
        EXPECT_EQ(message, full ? words + "; the partial download was deleted" : words);
        if (full) { EXPECT_NE(message.find("the disk is full"), std::string::npos) << message; }
        // Only what was renamed into place before the failure stays; no temporary file.
        std::vector<std::string> expected;
        if (c.in_place && !full) expected.push_back(partial_meta_path(part()).filename().string());
        EXPECT_EQ(downloads_folder(), expected);
        if (HasFailure()) return;
    }
    // Nothing failing: the run gets past its disk work.
    download_testing::set_step_hook(nullptr);
    QueuedDownload job{"game", "Game", "2", build, std::make_shared<DownloadControl>(), {}};
    auto result = testing::run_task(app, download_build(app, job, part()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "no_url");
}

}  // namespace
}  // namespace zv
