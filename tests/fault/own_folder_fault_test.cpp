// The launcher's own folder that others could change, set aside at the start on a failing
// disk: whichever call fails, what the folder held is kept whole in one place (the folder
// itself, or the folder it was set aside as, which is then said), the failed call is told
// in words (a failed look is never passed off as the refusal seen before it), and only a
// fresh 0700 folder is ever handed back.
#include "disk/own_files.h"
#include "fault/fault_shim.h"
#include "support/fake_app.h"
#include "support/file_helpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <string>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::folder_contents;
using testing::write_file;

TEST(OwnFolderFaults, EveryFailedCallKeepsTheFolderWholeInOnePlaceAndSaysWhere) {
    for (const bool reads : {false, true}) {
        for (long n = 1;; ++n) {
            SCOPED_TRACE(std::string(reads ? "reading" : "changing") + " call " + std::to_string(n) + " fails");
            TempDir dir;
            const fs::path parent = dir.path() / "config";
            const fs::path folder = parent / "launcher";
            write_file(folder / "settings.json", R"({"install_dir": "/theirs"})");
            write_file(folder / "json" / "home.json", "{}");
            ASSERT_EQ(::chmod(parent.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
            const auto before = folder_contents(folder);

            fs::path kept;
            if (reads) zv_fault_arm_reads(n, EIO, 0);
            else zv_fault_arm(n, EIO, 0);
            OwnFolder renewed = renew_own_folder(folder, kept);
            const long calls = zv_fault_disarm();

            if (kept.empty()) {
                // Nothing moved: the folder is as it was, refused in words.
                EXPECT_EQ(folder_contents(folder), before);
                EXPECT_FALSE(fs::exists(folder.string() + ".kept-1"));
                EXPECT_FALSE(renewed);
            } else {
                EXPECT_EQ(kept, folder.string() + ".kept-1");
                EXPECT_EQ(folder_contents(kept), before);
            }
            if (renewed) {
                // Only a fresh folder, closed to others.
                EXPECT_FALSE(kept.empty());
                EXPECT_EQ(folder_contents(folder), (std::map<std::string, std::string>{{"(mode)", std::to_string(0700)}}));
            } else {
                // The failed call in words, never only the refusal seen before it.
                EXPECT_NE(renewed.refusal.find("(Input/output error)"), std::string::npos) << renewed.refusal;
            }
            if (calls < n) {
                // No call failed: set aside and made afresh.
                EXPECT_TRUE(renewed);
                EXPECT_FALSE(kept.empty());
                break;
            }
        }
    }
}

}  // namespace
}  // namespace zv
