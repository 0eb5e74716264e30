// A power cut right after an installation reports success, on a real ext4 file system: a
// loop-mounted image with the kernel's write-back and journal commits held off, imaged
// through O_DIRECT reads the moment install_build returns (what only the page cache held
// is missing from the copy, as after a cut), then checked and mounted read-only. Every
// installed file must be there with its full content, as the file list and the record
// say. On such a disk whose writes fail, the installation must fail and place nothing.
// Needs root, loop devices and a writable /proc/sys; skipped with the reason where the
// machine does not allow them.
#include "unpack/install_build.h"
#include "placement/manifest.h"
#include "state/records.h"
#include "support/archive_writers.h"
#include "support/fake_app.h"
#include "support/file_helpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>

namespace zv {
namespace {

// install_build of a downloaded file given by its path.
Result<InstallRecord> install_from(const std::filesystem::path& root, const std::string& slug, const std::string& title,
                                   const std::string& version, const json& build, const std::filesystem::path& file,
                                   CancelFlag cancel = nullptr) {
    auto opened = open_downloaded_file(file);
    if (!opened) return opened.error();
    return install_build(root, slug, title, version, build, opened->get(), cancel);
}


namespace fs = std::filesystem;
using testing::TarGz;
using testing::TempDir;
using testing::read_text;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Runs a shell command; its exit status, and its output (both streams) in `output`.
int run(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = ::popen((command + " 2>&1 </dev/null").c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    const int status = ::pclose(pipe);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the test changed on the machine, undone in reverse order however it ends.
class Undo {
public:
    ~Undo() { undo_all(); }
    void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
    void undo_all() {
        while (!steps_.empty()) {
            steps_.back()();
            steps_.pop_back();
        }
    }

private:
    std::vector<std::function<void()>> steps_;
};

// Holds the kernel's write-back off (no periodic flush, dirty pages never old enough)
// until `undo` puts the old values back; false when it cannot. The settings are the
// machine's: tests in other processes that hold them too wait on a lock, so that none
// takes another's held values for the old ones. A value still held by a run that was
// killed is put back to the kernel's default.
bool hold_write_back(Undo& undo) {
    const int lock = ::open("/tmp/zv-tests-write-back.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        if (lock >= 0) ::close(lock);
        return false;
    }
    undo.add([lock] { ::close(lock); });
    struct Setting {
        const char* name;
        const char* held;
        const char* kernel_default;
    };
    for (const Setting& setting : {Setting{"dirty_writeback_centisecs", "0\n", "500\n"},
                                   Setting{"dirty_expire_centisecs", "360000\n", "3000\n"}}) {
        const fs::path path = fs::path("/proc/sys/vm") / setting.name;
        std::string old = read_text(path);
        if (old.empty()) return false;
        if (old == setting.held) old = setting.kernel_default;
        const auto write = [path](const std::string& text) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0) ::close(fd);
            return ok;
        };
        if (!write(setting.held)) return false;
        undo.add([write, old] { write(old); });
    }
    return true;
}

// A copy of the whole block device read past the page cache: what a power cut would
// leave on the disk.
::testing::AssertionResult image_device(const std::string& device, const fs::path& copy) {
    const int in = ::open(device.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (in < 0) return ::testing::AssertionFailure() << "open " << device << ": " << std::strerror(errno);
    const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    constexpr std::size_t kBlock = 1 << 20;
    std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::aligned_alloc(4096, kBlock)), &std::free);
    ssize_t n = 0;
    while ((n = ::read(in, buffer.get(), kBlock)) > 0) {
        if (::write(out, buffer.get(), static_cast<std::size_t>(n)) != n) break;
    }
    const int error = errno;
    ::close(in);
    ::close(out);
    if (n != 0) return ::testing::AssertionFailure() << "imaging " << device << ": " << std::strerror(error);
    return ::testing::AssertionSuccess();
}

// Pseudo-random bytes: nothing a file system could keep short by compressing or sharing.
std::string content(std::size_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string out(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(&out[i], &word, 8);
    }
    return out;
}

// An ext4 file system in an image file, on a loop device mounted in a temporary folder,
// with the kernel's write-back and journal commits held off: only what the installation
// syncs reaches the disk. A small gzip-compressed tar build to install onto it.
class LoopDisk : public ::testing::Test {
protected:
    // Makes and mounts the disk, its image in `folder`; the reason when the machine does
    // not allow it.
    std::optional<std::string> start_disk(const fs::path& folder) {
        if (::geteuid() != 0) return "a loop file system needs root (losetup, mount)";
        const fs::path image = folder / "disk.img";
        std::string output;
        if (run("truncate -s 32M " + quoted(image) + " && mkfs.ext4 -q -F " + quoted(image), &output) != 0) {
            return "cannot make an ext4 image here: " + output;
        }
        if (run("losetup --find --show " + quoted(image), &output) != 0) return "no loop device here: " + output;
        device_ = output.substr(0, output.find('\n'));
        undo_.add([device = device_] { run("losetup -d " + device); });
        fs::create_directories(mount_point());
        if (run("mount -t ext4 -o commit=600 " + device_ + " " + quoted(mount_point()), &output) != 0) {
            return "cannot mount a loop device here: " + output;
        }
        undo_.add([folder = mount_point()] { run("umount " + quoted(folder)); });
        ::sync();
        if (!hold_write_back(undo_)) {
            return "cannot hold the kernel's write-back off here (/proc/sys/vm is not writable)";
        }
        return std::nullopt;
    }

    // An executable, data files of a few sizes in folders (`data_files` of them, about
    // 0.5 MiB each), an empty one.
    fs::path make_build(unsigned data_files) {
        files_ = {{"run.sh", "#!/bin/sh\nexec ./bin/game\n"}, {"bin/game", content(300 * 1024, 1)}, {"empty.cfg", ""}};
        for (unsigned i = 0; i < data_files; ++i) {
            files_["data/pak" + std::to_string(i / 4) + "/level" + std::to_string(i) + ".pak"] =
                content(4096 + i % 12 * 97 * 1024, i + 2);
        }
        const fs::path archive = dir_.path() / "build.tar.gz";
        TarGz tar(archive);
        for (const auto& [name, data] : files_) tar.file(name, data, name == "run.sh" || name == "bin/game" ? 0755 : 0644);
        return archive;
    }

    Result<InstallRecord> install(const fs::path& archive) {
        return install_from(root(), "game", "Game", "1.0", json{{"id", 7}, {"kind", "tar.gz"}, {"exec", "run.sh"}}, archive);
    }

    fs::path mount_point() const { return dir_.path() / "disk"; }
    fs::path root() const { return mount_point() / "Games"; }

    TempDir dir_;  // first: removed only once everything below is unmounted
    Undo undo_;
    std::string device_;
    std::map<std::string, std::string> files_;
};

TEST_F(LoopDisk, AnInstallThatReportedSuccessSurvivesAPowerCutRightAfter) {
    if (auto why = start_disk(dir_.path())) GTEST_SKIP() << *why;
    const fs::path archive = make_build(12);
    auto installed = install(archive);
    ASSERT_TRUE(installed) << installed.error().message;
    const fs::path copy = dir_.path() / "cut.img";
    ASSERT_TRUE(image_device(device_, copy));
    undo_.undo_all();  // write-back back on, the disk unmounted and detached

    std::string output;
    ASSERT_LT(run("e2fsck -fy " + quoted(copy), &output), 4) << output;  // 1 and 2: errors corrected
    const fs::path cut = dir_.path() / "cut";
    fs::create_directories(cut);
    ASSERT_EQ(run("mount -t ext4 -o ro,loop " + quoted(copy) + " " + quoted(cut), &output), 0) << output;
    undo_.add([cut] { run("umount " + quoted(cut)); });

    const fs::path game = cut / "Games" / "game";
    const auto record = read_install_record(game);
    ASSERT_TRUE(record) << "no readable record after the cut";
    EXPECT_EQ(record->build_id, 7);
    EXPECT_EQ(record->exec, "run.sh");
    const auto list = read_manifest(game);
    ASSERT_TRUE(list) << "no readable file list after the cut";
    std::map<std::string, std::string> listed;
    for (const FileEntry& entry : list->files) {
        const std::string data = read_text(game / entry.p);
        EXPECT_EQ(data.size(), entry.s) << entry.p;
        EXPECT_EQ(sha256_file_hex(game / entry.p), entry.h) << entry.p;
        listed[entry.p] = data;
    }
    EXPECT_TRUE(listed == files_) << "the file list or the files differ from the build";
}

// A large file first (synced as it ends), then small files and a link whose text is too
// long to live in its inode: the small files and the link are the whole-disk sync's to
// put on the disk, and must be there after a cut too.
TEST_F(LoopDisk, ATarOfSmallFilesAndALinkAfterALargeOneSurvivesAPowerCut) {
    if (auto why = start_disk(dir_.path())) GTEST_SKIP() << *why;
    const fs::path archive = dir_.path() / "mixed.tar.gz";
    std::map<std::string, std::string> files = {{"big.pak", content(9 << 20, 1)}};
    for (int i = 0; i < 20; ++i) files["small/f" + std::to_string(i) + ".dat"] = content(4096 + 1000 * static_cast<std::size_t>(i), i + 2);
    const std::string target = "small/" + std::string(100, 'x') + "/../f3.dat";
    {
        TarGz tar(archive);
        for (const auto& [name, data] : files) tar.file(name, data);
        tar.symlink("linked.dat", target);
    }
    auto installed = install_from(root(), "game", "Game", "1.0", json{{"id", 7}, {"kind", "tar.gz"}, {"exec", "big.pak"}}, archive);
    ASSERT_TRUE(installed) << installed.error().message;
    const fs::path copy = dir_.path() / "cut.img";
    ASSERT_TRUE(image_device(device_, copy));
    undo_.undo_all();

    std::string output;
    ASSERT_LT(run("e2fsck -fy " + quoted(copy), &output), 4) << output;
    const fs::path cut = dir_.path() / "cut";
    fs::create_directories(cut);
    ASSERT_EQ(run("mount -t ext4 -o ro,loop " + quoted(copy) + " " + quoted(cut), &output), 0) << output;
    undo_.add([cut] { run("umount " + quoted(cut)); });
    const fs::path game = cut / "Games" / "game";
    for (const auto& [name, data] : files) EXPECT_TRUE(read_text(game / name) == data) << name << " differs after the cut";
    std::error_code error;
    EXPECT_EQ(fs::read_symlink(game / "linked.dat", error).string(), target) << error.message();
}

TEST_F(LoopDisk, AFailedWriteBackFailsTheInstallAndPlacesNothing) {
    // The image lies on a 4 MiB tmpfs, so the disk's writes fail once that is full, while
    // the file system still sees free space and takes the build into the page cache.
    const fs::path small = dir_.path() / "small";
    fs::create_directories(small);
    std::string output;
    if (::geteuid() == 0 && run("mount -t tmpfs -o size=4M tmpfs " + quoted(small), &output) != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << output;
    }
    undo_.add([small] { run("umount " + quoted(small)); });
    if (auto why = start_disk(small)) GTEST_SKIP() << *why;
    const fs::path archive = make_build(16);

    auto installed = install(archive);
    ASSERT_FALSE(installed) << "the install reported success on a disk that could not hold it";
    EXPECT_EQ(installed.error().code, "io") << installed.error().message;
    EXPECT_FALSE(fs::exists(root() / "game"));
}

}  // namespace
}  // namespace zv
