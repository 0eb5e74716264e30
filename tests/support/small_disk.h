// A small disk over a folder for as long as the object lives: a tmpfs of the given size,
// so that writes meet a real full disk and statvfs tells its real free space. Needs root;
// `skipped` says why it could not be made.
#pragma once

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace zv::testing {

class SmallDisk {
public:
    SmallDisk(const std::filesystem::path& dir, std::uint64_t bytes) : dir_(dir) {
        if (::geteuid() != 0) {
            skipped = "needs root to mount a small tmpfs";
            return;
        }
        std::filesystem::create_directories(dir);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("none", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            skipped = std::string("can't mount a tmpfs here: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk() {
        // Lazily when still busy (a descriptor a failed test left open).
        if (mounted_ && ::umount(dir_.c_str()) != 0) (void)::umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool ok() const { return mounted_; }
    // What the disk has free now, in bytes.
    std::uint64_t free_bytes() const {
        struct statvfs info {};
        if (::statvfs(dir_.c_str(), &info) != 0) return 0;
        return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    }
    std::string skipped;

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
};

}  // namespace zv::testing
