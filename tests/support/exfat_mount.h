// A real exFAT file system (exfatprogs' mkfs.exfat on a loop device, mounted by exfat-fuse)
// over a folder, for as long as the object lives: no extended attributes, no links, modes
// and owner fixed by the mount. Needs root (a loop device and a FUSE mount); `skipped`
// says why it could not be made, and the object unmounts and detaches whatever happened.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace zv::testing {

class ExfatMount {
public:
    // `umask`: the mount's, which fixes every entry's mode ("000": all show 0777).
    ExfatMount(const std::filesystem::path& image, const std::filesystem::path& dir, const std::string& umask = "022") : dir_(dir) {
        if (::geteuid() != 0) {
            skipped = "needs root to attach a loop device and mount through FUSE";
            return;
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            skipped = "no /dev/fuse here";
            return;
        }
        for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup"}) {
            if (run(std::string("command -v ") + tool + " >/dev/null 2>&1") != 0) {
                skipped = std::string(tool) + " is missing (packages exfatprogs, exfat-fuse, mount)";
                return;
            }
        }
        std::filesystem::create_directories(dir);
        if (run("truncate -s 96M '" + image.string() + "' && mkfs.exfat '" + image.string() + "' >/dev/null 2>&1") != 0) {
            skipped = "mkfs.exfat failed";
            return;
        }
        device_ = output("losetup -f --show '" + image.string() + "' 2>/dev/null");
        if (device_.empty()) {
            skipped = "no free loop device";
            return;
        }
        const std::string options = "uid=" + std::to_string(::geteuid()) + ",gid=" + std::to_string(::getegid()) + ",umask=" + umask;
        if (run("mount.exfat-fuse -o " + options + " " + device_ + " '" + dir.string() + "' >/dev/null 2>&1") != 0) {
            skipped = "mount.exfat-fuse failed";
            return;
        }
        mounted_ = true;
    }
    ~ExfatMount() {
        // Lazily when still busy, so that the loop device is always let go.
        if (mounted_ && run("umount '" + dir_.string() + "' 2>/dev/null") != 0) run("umount -l '" + dir_.string() + "'");
        if (!device_.empty()) run("losetup -d " + device_ + " 2>/dev/null");
    }
    ExfatMount(const ExfatMount&) = delete;
    ExfatMount& operator=(const ExfatMount&) = delete;

    bool ok() const { return mounted_; }
    std::string skipped;

private:
    static int run(const std::string& command) { return std::system(command.c_str()); }
    static std::string output(const std::string& command) {
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[256];
            while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
            ::pclose(pipe);
        }
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }

    std::filesystem::path dir_;
    std::string device_;
    bool mounted_ = false;
};

}  // namespace zv::testing
