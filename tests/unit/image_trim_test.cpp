// The start-up trim of the image cache, on sparse files so that hundreds of MiB cost
// nothing on disk.
#include "cache/image_trim.h"

#include "state/app_state.h"
#include "support/fake_app.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace zv {
namespace {

using testing::FakeApp;
using testing::TempDir;

// Sizes below are multiples of this, so the 512 MiB cap and the 384 MiB level the trim goes down
// to can be read off directly.
constexpr std::uint64_t MiB = 1024 * 1024;

// Makes a file of the given size without writing any data: ftruncate only extends it, so on file
// systems with holes its blocks stay unallocated. Then sets its times.
void make_sparse(const std::filesystem::path& path, std::uint64_t size, std::int64_t mtime_seconds,
                 long mtime_nanoseconds = 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // An ASSERT in a void helper returns from the helper only; the failure is recorded and the
    // test goes on.
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    // utimensat takes the access time first, then the modification time; both are set to the same
    // instant.
    const timespec times[2] = {{mtime_seconds, mtime_nanoseconds}, {mtime_seconds, mtime_nanoseconds}};
    // AT_FDCWD with flags 0 resolves the path from the working directory and follows a final link.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Names of every entry directly in dir (files, folders and links alike), kept in a set so
// comparisons ignore listing order.
std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

TEST(ImageTrim, BoundsAndOrder) {
    struct File {
        std::string name;
        std::uint64_t size;
        std::int64_t mtime;
        long nanoseconds = 0;
    };
    struct Case {
        const char* name;
        std::vector<File> files;  // created in this order
        std::set<std::string> survivors;
    };
    // Six files of 100 MiB total 600 MiB, over 512, so the oldest go until 384 MiB or less
    // remains: 500, 400, 300, leaving d, e and f. Exactly 512 MiB is not over. 512 MiB plus one
    // byte drops a (leaving 384 MiB plus one byte, still over) and b (256 MiB plus one byte). In
    // the same-second case, 600 MiB drops the one with fewer nanoseconds, leaving 300 MiB.
    const std::vector<Case> cases = {
        {"six files of 100 MiB: the three oldest go",
         {{"d", 100 * MiB, 400}, {"a", 100 * MiB, 100}, {"f", 100 * MiB, 600}, {"b", 100 * MiB, 200},
          {"e", 100 * MiB, 500}, {"c", 100 * MiB, 300}},
         {"d", "e", "f"}},
        {"exactly 512 MiB stays",
         {{"a", 128 * MiB, 1}, {"b", 128 * MiB, 2}, {"c", 128 * MiB, 3}, {"d", 128 * MiB, 4}},
         {"a", "b", "c", "d"}},
        {"one byte more trims down to 384 MiB or less",
         {{"a", 128 * MiB, 1}, {"b", 128 * MiB, 2}, {"c", 128 * MiB, 3}, {"d", 128 * MiB, 4}, {"e", 1, 5}},
         {"c", "d", "e"}},
        {"a single file over 512 MiB goes", {{"huge", 600 * MiB, 10}}, {}},
        {"the epoch is older than everything",
         {{"new1", 100 * MiB, 1000}, {"new2", 100 * MiB, 2000}, {"epoch", 100 * MiB, 0}, {"new3", 100 * MiB, 3000},
          {"new4", 100 * MiB, 4000}, {"new5", 100 * MiB, 5000}},
         {"new3", "new4", "new5"}},
        {"nanoseconds order files of the same second",
         {{"later", 300 * MiB, 10, 500}, {"earlier", 300 * MiB, 10, 100}}, {"later"}},
        {"small files are left alone", {{"a", 1 * MiB, 1}, {"b", 2 * MiB, 2}}, {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto img = dir.path() / "img";
        std::filesystem::create_directories(img);
        // Files are made in list order with their own times, so the outcome shows that age goes by
        // mtime, not by creation order.
        for (const auto& f : c.files) make_sparse(img / f.name, f.size, f.mtime, f.nanoseconds);

        trim_image_dir(img);

        EXPECT_EQ(names_in(img), c.survivors);
    }
}

TEST(ImageTrim, LinksAndSubdirectoriesAreNeitherCountedNorFollowed) {
    TempDir dir;
    const auto img = dir.path() / "img";
    const auto outside = dir.path() / "outside";
    std::filesystem::create_directories(img / "nested");
    std::filesystem::create_directories(outside);
    make_sparse(outside / "big", 1024 * MiB, 1);
    // 1 GiB behind a link and 1 GiB in a subfolder; if either were counted, the total would be far
    // over the cap.
    make_sparse(img / "nested" / "big", 1024 * MiB, 1);
    std::filesystem::create_symlink(outside / "big", img / "link-to-file");
    std::filesystem::create_symlink(outside, img / "link-to-dir");
    for (int i = 0; i < 3; ++i) make_sparse(img / ("old" + std::to_string(i)), 100 * MiB, 100 + i);

    // 300 MiB of regular files: the 2 GiB behind the link and in the sub-directory do not count.
    trim_image_dir(img);
    EXPECT_EQ(names_in(img), (std::set<std::string>{"link-to-dir", "link-to-file", "nested", "old0", "old1", "old2"}));

    // Three newer files bring the regular files to 600 MiB, so the three old ones (mtimes 100 to
    // 102) go and 300 MiB remain.
    for (int i = 0; i < 3; ++i) make_sparse(img / ("new" + std::to_string(i)), 100 * MiB, 200 + i);
    trim_image_dir(img);
    EXPECT_EQ(names_in(img), (std::set<std::string>{"link-to-dir", "link-to-file", "nested", "new0", "new1", "new2"}));
    // The link's target keeps its full size: nothing was followed.
    EXPECT_EQ(std::filesystem::file_size(outside / "big"), 1024 * MiB);
    EXPECT_TRUE(std::filesystem::exists(img / "nested" / "big"));
}

TEST(ImageTrim, StartUpJobUsesTheCacheDirectory) {
    TempDir dir;
    FakeApp app;
    app.manage_state(FakeApp::make_state(dir.path()));
    const auto img = app.state().cache_dir / "img";

    // Without an img directory, the trim creates nothing.
    trim_image_cache(app);  // no image directory yet: nothing happens
    EXPECT_FALSE(std::filesystem::exists(img));

    // An "img" that is a link to another directory is not listed, so nothing there goes.
    const auto elsewhere = dir.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    for (int i = 0; i < 6; ++i) make_sparse(elsewhere / std::to_string(i), 100 * MiB, i + 1);
    // img is itself a link to a directory of 600 MiB; all six files there must survive.
    std::filesystem::create_symlink(elsewhere, img);
    trim_image_cache(app);
    EXPECT_EQ(names_in(elsewhere).size(), 6u);

    std::filesystem::remove(img);
    std::filesystem::create_directories(img);
    for (int i = 0; i < 6; ++i) make_sparse(img / std::to_string(i), 100 * MiB, i + 1);
    // 1 GiB directly in cache_dir, outside the img contents the trim counts.
    make_sparse(app.state().cache_dir / "json-entry", 1024 * MiB, 1);  // outside "img"
    trim_image_cache(app);
    // 600 MiB in img: the oldest three (mtimes 1 to 3) go, leaving 3, 4 and 5.
    EXPECT_EQ(names_in(img), (std::set<std::string>{"3", "4", "5"}));
    EXPECT_TRUE(std::filesystem::exists(app.state().cache_dir / "json-entry"));
}

// A killed image write leaves its temporary file; the start-up job removes those whose
// writer is gone, and keeps one a running process writes (its id names a process here,
// or it holds the writer's lock on the file) and everything not named so.
TEST(ImageTrim, TheStartUpJobRemovesTheTemporaryFilesOfWritesThatAreGone) {
    TempDir dir;
    FakeApp app;
    app.manage_state(FakeApp::make_state(dir.path()));
    const auto img = app.state().cache_dir / "img";
    std::filesystem::create_directories(img);
    // The child exits at once and is reaped, so its id names no running process when the trim
    // runs.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    const std::string dead = std::to_string(child);
    const std::string image = "0123456789abcdef0123456789abcdef";
    // Names of the form <image>.<pid>-<number>.tmp~ carrying the dead writer's pid: both go,
    // whatever their image name or number.
    const std::set<std::string> gone = {image + "." + dead + "-0.tmp~", "fedcba9876543210fedcba9876543210." + dead + "-7.tmp~"};
    // Kept: a plain image, a temporary name with pid 1 (a running process), one whose counter is
    // not a number, and one without the "-<number>" and the "~".
    const std::set<std::string> kept = {image, image + ".1-2.tmp~", image + "." + dead + "-x.tmp~", image + "." + dead + ".tmp"};
    const std::string held = image + "." + dead + "-3.tmp~";
    for (const auto& name : gone) make_sparse(img / name, 10, 1);
    for (const auto& name : kept) make_sparse(img / name, 10, 1);
    make_sparse(img / held, 10, 1);
    // flock needs no write access; a read-only descriptor is enough to hold the writer's lock on
    // the file.
    const int writer = ::open((img / held).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // The lock is held until the close after the check, so this dead pid's file survives because
    // of the lock alone.
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);

    trim_image_cache(app);
    std::set<std::string> expected = kept;
    expected.insert(held);
    EXPECT_EQ(names_in(img), expected);
    ::close(writer);
}

}  // namespace
}  // namespace zv
