#include "placement/verify.h"

#include "disk/beneath.h"
#include "placement/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

namespace zv {

namespace fs = std::filesystem;

json verify_install_files(const InstallRecord& record, CancelFlag cancel) {
    const fs::path folder = record.dir;
    const auto manifest = read_manifest(folder);
    if (!manifest) {
        return json{{"bad", json::array()}, {"checked", 0}, {"error", kNoFileListText}, {"ok", false}};
    }
    const auto& files = manifest->files;
    enum class State : unsigned char { good, bad, hash };
    std::vector<State> states(files.size(), State::bad);
    std::vector<fs::path> paths(files.size());
    std::vector<std::size_t> to_hash;

    // Cheap checks first: a link is a link, a file has its size; only then a digest.
    for (std::size_t i = 0; i < files.size(); ++i) {
        const FileEntry& entry = files[i];
        const auto rel = normalize_entry_path(entry.p);
        if (!rel) continue;  // a path that cannot be checked is never taken for good
        paths[i] = folder / *rel;
        struct stat st {};
        if (entry.l) {
            states[i] = ::lstat(paths[i].c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? State::good : State::bad;
        } else if (::stat(paths[i].c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                   static_cast<std::uint64_t>(st.st_size) != entry.s) {
            states[i] = State::bad;
        } else {
            states[i] = State::hash;
            to_hash.push_back(i);
        }
    }
    run_parallel(to_hash.size(), [&](std::size_t k) {
        const std::size_t i = to_hash[k];
        beneath::Fd fd(::open(paths[i].c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        bool good = false;
        if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == files[i].s) {
            auto digest = sha256_fd_hex(fd.get(), nullptr, cancel);
            good = digest && *digest == files[i].h;
        }
        states[i] = good ? State::good : State::bad;
    });

    json bad = json::array();
    std::uint64_t bad_count = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (states[i] != State::bad) continue;
        if (bad_count < kMaxBadListed) bad.push_back(files[i].p);
        ++bad_count;
    }
    return json{{"bad", std::move(bad)}, {"bad_count", bad_count}, {"checked", files.size()}, {"ok", bad_count == 0}};
}

}  // namespace zv
