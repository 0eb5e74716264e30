// Helpers shared by the harnesses: a check that names what failed before it aborts (both
// libFuzzer and the replay driver treat an abort as a finding), a fresh temporary folder
// per input, and a snapshot of a folder tree that shows whether anything in it changed.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#define ZV_FUZZ_CHECK(condition, what)                                                                        \
    do {                                                                                                      \
        if (!(condition)) ::zv_fuzz::fail(__FILE__, __LINE__, #condition, (what));                           \
    } while (0)

namespace zv_fuzz {

namespace fs = std::filesystem;

[[noreturn]] inline void fail(const char* file, int line, const char* condition, std::string_view what) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n  %.*s\n", file, line, condition, static_cast<int>(what.size()),
                 what.data());
    std::fflush(stderr);
    std::abort();
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "zv-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) fail(__FILE__, __LINE__, "mkdtemp", "cannot create a temporary folder");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        make_removable(path_);
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    // Folders an input left without owner permissions would stop the removal when not root.
    static void make_removable(const fs::path& folder) {
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ::chmod(it->path().c_str(), 0700);
        }
    }
    fs::path path_;
};

inline std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_whole(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail(__FILE__, __LINE__, "write", "cannot write " + path.string());
}

// What a tree looks like, entry by entry (never following a link): type and permission
// bits, size, link count, inode, modification time, and a file's content or a link's target.
// Equal snapshots mean nothing was created, removed, changed or hard-linked in the tree.
using Snapshot = std::map<std::string, std::string>;

inline Snapshot snapshot_tree(const fs::path& top, const fs::path& skip = {}) {
    Snapshot out;
    std::error_code error;
    auto describe = [&](const fs::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return;
        std::string line = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                           std::to_string(st.st_nlink) + " " + std::to_string(st.st_ino) + " " +
                           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) line += " " + read_whole(path);
        if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(path, error).string();
        out[path.lexically_relative(top).string()] = line;
    };
    describe(top);
    for (auto it = fs::recursive_directory_iterator(top, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (!skip.empty() && it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        describe(it->path());
    }
    return out;
}

// The first difference between two snapshots, for the failure text.
inline std::string first_difference(const Snapshot& before, const Snapshot& after) {
    for (const auto& [path, line] : after) {
        auto it = before.find(path);
        if (it == before.end()) return "created: " + path;
        if (it->second != line) return "changed: " + path;
    }
    for (const auto& [path, line] : before) {
        if (!after.count(path)) return "removed: " + path;
    }
    return {};
}

}  // namespace zv_fuzz
