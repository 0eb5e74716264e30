// Small file helpers of the tests: write a file (making its folders), read one whole, the
// modes of everything in a folder, what a folder holds, a umask for a while.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace zv::testing {

inline void write_file(const std::filesystem::path& path, const std::string& data) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Every entry beneath `folder` (itself included) whose mode is not `folders` for a folder or
// `files` for a regular file, as "<path> <mode>"; links are not followed.
inline std::vector<std::string> modes_other_than(const std::filesystem::path& folder, mode_t folders, mode_t files) {
    std::vector<std::string> out;
    auto check = [&](const std::filesystem::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
        const mode_t wanted = S_ISDIR(st.st_mode) ? folders : files;
        if ((st.st_mode & 07777) == wanted) return;
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        out.push_back(path.string() + " " + mode);
    };
    check(folder);
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored); it != std::filesystem::recursive_directory_iterator();
         it.increment(ignored)) {
        check(it->path());
    }
    return out;
}

// The folder's own mode (as "(mode)") and every regular file beneath it with its content;
// empty when nothing is there. Links are not followed.
inline std::map<std::string, std::string> folder_contents(const std::filesystem::path& folder) {
    std::map<std::string, std::string> out;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return out;
    out["(mode)"] = std::to_string(st.st_mode & 07777);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) out[entry.path().lexically_relative(folder).string()] = read_text(entry.path());
    }
    return out;
}

// The process's umask set to `mask` until the object goes.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : before_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(before_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t before_;
};

}  // namespace zv::testing
