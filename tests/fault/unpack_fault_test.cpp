// A disk failing while a build is unpacked: every call of the unpacking (making a folder,
// making, removing, looking at or opening a file or folder of the build) failing in
// turn, once or from then on, with the errors a disk or the system gives. Each is told as
// the disk's failure ("io"), naming the file or folder and the system's error in words,
// never as a damaged archive: only the archive's own bytes make that. And a build larger
// than the free space says the disk is full, while one larger than its archive can hold
// stays a damaged archive.
#include "fault/fault_shim.h"
#include "unpack/archives.h"
#include "unpack/install_build.h"
#include "unpack/unpacking.h"
#include "state/records.h"
#include "support/archive_writers.h"
#include "support/fake_app.h"
#include "support/file_helpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <set>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::RawZip;
using testing::read_text;
using testing::TarGz;
using testing::TempDir;

// The system's error as the words of an answer give it.
std::string words_of(int error) {
    return disk_error_words(errno_code(error));
}

TEST(UnpackFaults, EveryFailedCallIsTheDisksNamingItsPath) {
    TempDir dir;
    const fs::path tar_file = dir.path() / "g.tgz";
    const fs::path zip_file = dir.path() / "g.zip";
    {
        TarGz tar(tar_file);
        tar.dir("data").file("data/a.pak", "aaaa").file("run.sh", "#!/bin/sh\n", 0755);
        tar.file("data/deep/b.pak", "bbbb").symlink("data/link", "a.pak").hardlink("data/again.pak", "data/a.pak");
        tar.file("run.sh", "#!/bin/sh\nexit 0\n", 0755);  // replaces the first
    }
    // Each with a link: a failure on the way to it is the disk's, never a disk without links.
    RawZip()
        .file("data/", "")
        .file("data/a.pak", "aaaa")
        .file("data/deep/b.pak", "bbbb")
        .file("run.sh", "#!/bin/sh\n")
        .add(RawZip::Entry{.name = "data/deep/link", .data = "../a.pak", .unix_mode = S_IFLNK | 0777})
        .write(zip_file);
    const fs::path staging = fs::canonical(dir.path()) / "staging";

    struct Case {
        const char* kind;
        const char* call;  // the function whose calls are counted
        bool reads;        // its reading calls (the looks), else its changing ones
        int error;
        bool lasting;
    };
    std::vector<Case> cases;
    for (const char* kind : {"tgz", "zip"}) {
        for (const auto& [call, reads] : {std::pair{"openat", false}, std::pair{"mkdirat", false}, std::pair{"unlinkat", false},
                                          std::pair{"openat2", false}, std::pair{"fstatat", true}, std::pair{"openat", true},
                                          std::pair{"openat2", true}}) {
            // EXDEV too: a tar's folders are resolved through its own links, where the
            // kernel tells an escape by EXDEV, but none of this archive's leads out.
            for (const int error : {EACCES, EPERM, EMFILE, ENOMEM, EINTR, EROFS, EDQUOT, ENOSPC, EIO, EXDEV}) {
                for (const bool lasting : {false, true}) cases.push_back({kind, call, reads, error, lasting});
            }
        }
    }
    long failures_seen = 0;
    for (const Case& c : cases) {
        const bool tar = std::string(c.kind) == "tgz";
        for (long n = 1;; ++n) {
            SCOPED_TRACE(std::string(c.kind) + ": " + c.call + (c.reads ? " (reading)" : "") + " " + std::to_string(n) +
                         " fails with " + std::strerror(c.error) + (c.lasting ? ", and every later one" : ", once"));
            fs::remove_all(staging);
            fs::create_directories(staging);
            if (c.reads) {
                zv_fault_arm_reads_only(c.call, n, c.error, c.lasting);
            } else {
                zv_fault_arm_only(c.call, n, c.error, c.lasting);
            }
            auto unpacked = tar ? extract_tar_gz(tar_file, staging) : extract_zip(zip_file, staging);
            const long calls = zv_fault_disarm();
            if (calls < n) {
                ASSERT_TRUE(unpacked) << unpacked.error().message;
                break;
            }
            if (unpacked) {
                // A failure the unpacking went around (a fallback), with the same result.
                EXPECT_EQ(read_text(staging / "data" / "a.pak"), "aaaa");
                EXPECT_EQ(read_text(staging / "data" / "deep" / "b.pak"), "bbbb");
                // A tar's links too (a zip leaves a link out that can't be made).
                if (tar) {
                    EXPECT_TRUE(fs::is_symlink(staging / "data" / "link"));
                    EXPECT_EQ(read_text(staging / "data" / "again.pak"), "aaaa");
                }
                continue;
            }
            ++failures_seen;
            const AppError& error = unpacked.error();
            EXPECT_EQ(error.code, "io") << error.message;
            EXPECT_EQ(error.message.rfind("Couldn't ", 0), 0u) << error.message;
            const std::string tail = ": " + words_of(c.error);
            EXPECT_TRUE(error.message.ends_with(tail)) << error.message;
            // The file or folder: the download, or one in the staging folder.
            const std::string named = error.message.substr(0, error.message.size() - tail.size());
            const std::string archive = fs::canonical(tar ? tar_file : zip_file).string();
            EXPECT_TRUE(named.ends_with(archive) || named.find(staging.string()) != std::string::npos) << error.message;
            EXPECT_EQ(error.message.find("os error"), std::string::npos) << error.message;
        }
    }
    EXPECT_GT(failures_seen, 100);
    fs::remove_all(staging);
}

// A mode change that fails (a folder's, the program's execute mark, any other of the
// installation's own) fails the install as the disk's failure naming the file: a game
// whose program kept no execute mark can't start, so it is never answered ok. Every
// fchmod of the installing thread fails in turn (the files' own are the writer thread's:
// install_build_test covers them).
TEST(UnpackFaults, AFailedModeChangeFailsTheInstallNamingTheFile) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "games";
    {
        TarGz tar(dir.path() / "g.tgz");
        tar.dir("data", 0755).file("data/a.pak", "aaaa").dir("bin", 0750).file("bin/helper", "#!/bin/sh\n", 0600);
    }
    RawZip().file("data/a.pak", "aaaa").file("bin/helper", "#!/bin/sh\n", 0600).write(dir.path() / "g.zip");
    for (const char* kind : {"tgz", "zip"}) {
        const bool tar = std::string(kind) == "tgz";
        std::set<std::string> named;
        for (long n = 1;; ++n) {
            SCOPED_TRACE(std::string(kind) + ": fchmod " + std::to_string(n) + " fails with EIO");
            fs::remove_all(root);
            fs::create_directories(root);
            auto opened = open_downloaded_file(dir.path() / (tar ? "g.tgz" : "g.zip"));
            ASSERT_TRUE(opened);
            zv_fault_arm_only("fchmod", n, EIO, false);
            auto record = install_build(root, "game", "Game", "1.0", json{{"id", 1}, {"kind", kind}, {"exec", "bin/helper"}},
                                        opened->get(), nullptr);
            const long calls = zv_fault_disarm();
            const auto mode_of = [&](const char* rel) { return fs::status(root / "game" / rel).permissions() & fs::perms::all; };
            if (record) {
                // A change the installation could go without (the install folder's own, on
                // a disk where what stands there is already safe): ok only when every file
                // has its mode.
                EXPECT_EQ(mode_of("bin/helper"), static_cast<fs::perms>(0755));
                if (tar) { EXPECT_EQ(mode_of("bin"), static_cast<fs::perms>(0750)); }
                if (calls < n) break;
                continue;
            }
            ASSERT_GE(calls, n) << record.error().message;
            EXPECT_EQ(record.error().code, "io") << record.error().message;
            const std::string tail = ": " + words_of(EIO);
            ASSERT_TRUE(record.error().message.ends_with(tail)) << record.error().message;
            EXPECT_FALSE(fs::exists(root / "game"));
            const std::string message = record.error().message.substr(0, record.error().message.size() - tail.size());
            const std::string staged = (root / ".staging" / "game-1").string() + "/";
            if (const auto at = message.find(staged); at != std::string::npos) named.insert(message.substr(at + staged.size()));
        }
        // The folders (a tar's) and the program were among the changes that failed.
        EXPECT_TRUE(named.count("bin/helper")) << kind;
        if (tar) { EXPECT_TRUE(named.count("data") && named.count("bin")) << kind; }
    }
}

// A tar build whose files were all synced as they ended (each 8 MiB or more) needs only
// its folders synced; a small file left to the file system, or a symbolic link (its text
// is the file system's to write), keeps the sync of the whole disk. Seen by that sync
// failing: the install must then fail with it.
TEST(UnpackFaults, ASmallFileOrALinkKeepsTheTarBuildsWholeDiskSync) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "games";
    // Bytes that hardly compress: the archive may unpack to at most 1000 times its size.
    std::string large(9 << 20, '\0');
    std::uint32_t seed = 3;
    for (char& ch : large) ch = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
    struct Case {
        const char* name;
        void (*build)(TarGz&, const std::string& large);
        bool whole_disk;
    };
    const std::vector<Case> cases = {
        {"large files only", [](TarGz& t, const std::string& l) { t.file("a.pak", l).file("b.pak", l); }, false},
        {"a small file after the large ones", [](TarGz& t, const std::string& l) { t.file("a.pak", l).file("b.pak", l).file("c.cfg", "c"); }, true},
        {"a link among large files", [](TarGz& t, const std::string& l) { t.file("a.pak", l).symlink("b.pak", "a.pak").file("c.pak", l); }, true},
    };
    zv_fault_skip_syncs(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            TarGz tar(dir.path() / "g.tgz");
            c.build(tar, large);
        }
        fs::remove_all(root);
        fs::create_directories(root);
        auto opened = open_downloaded_file(dir.path() / "g.tgz");
        ASSERT_TRUE(opened);
        zv_fault_arm_only("syncfs", 1, EIO, true);
        auto record = install_build(root, "game", "Game", "1.0", json{{"id", 1}, {"kind", "tgz"}, {"exec", "a.pak"}}, opened->get(), nullptr);
        zv_fault_disarm();
        const std::string words = "Couldn't write the unpacked game to the disk holding";
        const bool synced_whole = !record && record.error().message.starts_with(words);
        EXPECT_EQ(synced_whole, c.whole_disk) << (record ? "installed" : record.error().message);
        if (c.whole_disk) { EXPECT_FALSE(fs::exists(root / "game")); }
    }
    zv_fault_skip_syncs(0);
}

// `size` bytes that hardly compress, from the generator state `seed`.
std::string noise_bytes(std::uint32_t& seed, std::size_t size) {
    std::string out(size, '\0');
    for (char& ch : out) ch = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
    return out;
}

// A small tmpfs mounted on `at` (made) for as long as it lives; `mounted` false where
// none can be mounted here.
struct SmallDisk {
    fs::path at;
    bool mounted = false;
    SmallDisk(fs::path where, const char* size) : at(std::move(where)) {
        fs::create_directories(at);
        mounted = ::geteuid() == 0 &&
                  std::system(("mount -t tmpfs -o size=" + std::string(size) + ",mode=0755 none '" + at.string() + "' 2>/dev/null").c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted) (void)!std::system(("umount '" + at.string() + "'").c_str());
    }
};

// A build larger than the free space of its disk is a full disk, in words that say how
// much is free and how much the build needs (the whole build, also when its names are
// stored in pax headers that the C locale can't show); one that unpacks to more than 1000
// times its archive's size stays a damaged archive, whatever the disk has free.
TEST(UnpackFaults, TooLittleFreeSpaceIsAFullDisk) {
    TempDir dir;
    const SmallDisk disk(dir.path() / "games", "256k");
    if (!disk.mounted) GTEST_SKIP() << "a small tmpfs can't be mounted here (needs root)";
    const fs::path& root = disk.at;
    // Bytes that hardly compress: the archive is about as large as the build.
    std::uint32_t seed = 7;
    const auto noise = [&](std::size_t size) { return noise_bytes(seed, size); };
    {
        TarGz tar(dir.path() / "g.tgz");
        for (int i = 0; i < 4; ++i) tar.file("f" + std::to_string(i) + ".pak", noise(100000));
    }
    RawZip zip;
    for (int i = 0; i < 4; ++i) zip.file("f" + std::to_string(i) + ".pak", noise(100000));
    zip.write(dir.path() / "g.zip");
    // Each name in a pax header of its own, in letters beyond ASCII: in the C locale the
    // reader reads each such header with a warning.
    const auto pax_record = [](const std::string& key, const std::string& value) {
        const std::string body = " " + key + "=" + value + "\n";
        std::size_t length = body.size() + 1;
        while (std::to_string(length).size() + body.size() != length) ++length;
        return std::to_string(length) + body;
    };
    std::vector<testing::RawTarEntry> pax;
    for (int i = 0; i < 4; ++i) {
        pax.push_back({.name = "PaxHeaders/f", .type = 'x', .data = pax_record("path", "donn\xc3\xa9" "es-" + std::to_string(i) + ".pak")});
        pax.push_back({.name = "f" + std::to_string(i) + ".pak", .data = noise(100000)});
    }
    testing::write_raw_tar(dir.path() / "g-pax.tgz", pax);
    ASSERT_STREQ(std::setlocale(LC_ALL, "C"), "C");
    for (const auto& [file, kind] : {std::pair{"g.tgz", "tgz"}, std::pair{"g.zip", "zip"}, std::pair{"g-pax.tgz", "tgz"}}) {
        SCOPED_TRACE(file);
        auto opened = open_downloaded_file(dir.path() / file);
        ASSERT_TRUE(opened);
        auto record = install_build(root, "game", "Game", "1.0", json{{"id", 1}, {"kind", kind}}, opened->get(), nullptr);
        ASSERT_FALSE(record);
        // 256 KiB free; the third file of 100,000 bytes is the first that does not fit, and
        // the words count the whole build, the fourth file too.
        EXPECT_EQ(record.error(), (AppError{"io",
                                            "Couldn't install the game: the disk holding " + path_text(fs::canonical(root)) +
                                                " has 262.1 kB free, the build needs 400.0 kB",
                                            0}));
        EXPECT_FALSE(fs::exists(root / "game"));
    }
    // The same archive with a limit below its own size: the archive's fault.
    fs::create_directories(dir.path() / "out");
    auto small = extract_tar_gz(dir.path() / "g.tgz", dir.path() / "out", UnpackLimits{150000, nullptr});
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error(), (AppError{"bad_archive", "Couldn't extract the game: the archive unpacks to more than 150000 bytes", 0}));
}

// A cancel that comes while the rest of a build too large for its disk is counted is a
// cancel, not a full disk: the count stops there, and so does the unpacking.
TEST(UnpackFaults, ACancelWhileTheWholeBuildIsCountedIsACancel) {
    TempDir dir;
    const SmallDisk disk(dir.path() / "staging", "64k");
    if (!disk.mounted) GTEST_SKIP() << "a small tmpfs can't be mounted here (needs root)";
    const fs::path& staging = disk.at;
    {
        // Bytes that hardly compress: the count reads the archive in many pieces.
        std::uint32_t seed = 7;
        const std::string noise = noise_bytes(seed, 3000000);
        TarGz tar(dir.path() / "g.tgz");
        tar.file("big.pak", noise).file("more.pak", noise);
    }
    std::atomic<bool> cancel{false};
    std::atomic<int> reads{0};
    // Past what the reader takes ahead before the first header, inside the bytes that only
    // the count reads: the first file is larger than the disk's free space.
    unpacking::unpack_testing::set_faults({[&](std::size_t) {
                                               if (++reads == 10) cancel = true;
                                               return 0;
                                           },
                                           {}});
    auto unpacked = extract_tar_gz(dir.path() / "g.tgz", staging, UnpackLimits{std::nullopt, &cancel});
    unpacking::unpack_testing::set_faults({});
    EXPECT_GE(reads.load(), 10);
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().code, "cancelled") << unpacked.error().message;
}

}  // namespace
}  // namespace zv
