#include "placement/verify.h"

#include "disk/beneath.h"
#include "disk/trust.h"
#include "state/files.h"
#include "state/records.h"
#include "placement/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

namespace zv {

namespace fs = std::filesystem;

namespace {

json no_file_list() { return json{{"bad", json::array()}, {"checked", 0}, {"error", kNoFileListText}, {"ok", false}}; }

}  // namespace

Result<json> verify_game_files(const InstallRecord& record, CancelFlag cancel) {
    const fs::path folder = record.dir;
    // The game's folder is judged as Play judges it (the whole path, and where a link at
    // its name leads), and every file is looked at beneath that one descriptor.
    GameFolder game = open_game_folder(folder);
    if (!game) {
        if (game.missing()) return no_file_list();
        if (game.refused()) return AppError{"untrusted", game.why + "; reinstall it in a folder of your own", 0};
        return AppError{"io", game.why, 0};
    }
    const int dir = game.dir.get();
    std::error_code unread;
    const std::optional<Manifest> manifest = read_file_list_at(dir, unread);
    if (unread) {
        return AppError{"io", "The game's file list " + path_text(folder / kManifestFile) + " can't be read: " + disk_error_words(unread), 0};
    }
    if (!manifest) return no_file_list();
    const auto& files = manifest->files;
    enum class State : unsigned char { good, bad, hash };
    std::vector<State> states(files.size(), State::bad);
    std::vector<std::string> paths(files.size());
    std::vector<std::size_t> to_hash;

    // Cheap checks first: a link is a link, a file has its size; only then a digest.
    for (std::size_t i = 0; i < files.size(); ++i) {
        const FileEntry& entry = files[i];
        const auto rel = normalize_entry_path(entry.p);
        if (!rel) continue;  // a path that cannot be checked is never taken for good
        paths[i] = *rel;
        struct stat st {};
        if (entry.l) {
            states[i] = ::fstatat(dir, paths[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? State::good : State::bad;
        } else if (::fstatat(dir, paths[i].c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode) ||
                   static_cast<std::uint64_t>(st.st_size) != entry.s) {
            states[i] = State::bad;
        } else {
            states[i] = State::hash;
            to_hash.push_back(i);
        }
    }
    run_parallel(to_hash.size(), [&](std::size_t k) {
        const std::size_t i = to_hash[k];
        beneath::Fd fd(::openat(dir, paths[i].c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        bool good = false;
        if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == files[i].s) {
            auto digest = sha256_fd_hex(fd.get(), nullptr, cancel);
            good = digest && *digest == files[i].h;
        }
        states[i] = good ? State::good : State::bad;
    });
    // The program the record names keeps the execute mark the installation gave it (0755
    // added), or it can't start: its entry is bad otherwise. A link is looked through while
    // it stays inside the folder; a bundle's programs are not looked at.
    if (!record.exec.empty() && !record.exec.ends_with(".app")) {
        if (const auto exec = normalize_entry_path(record.exec)) {
            for (std::size_t i = 0; i < files.size(); ++i) {
                if (states[i] == State::bad || paths[i] != *exec) continue;
                std::error_code error;
                beneath::Fd fd = beneath::open_at(dir, *exec, O_PATH, 0, error, beneath::Links::inside);
                struct stat st {};
                if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0111) states[i] = State::bad;
            }
        }
    }

    json bad = json::array();
    std::uint64_t bad_count = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (states[i] != State::bad) continue;
        if (bad_count < kMaxBadListed) bad.push_back(files[i].p);
        ++bad_count;
    }
    return json{{"bad", std::move(bad)}, {"bad_count", bad_count}, {"checked", files.size()}, {"ok", bad_count == 0}};
}

json verify_install_files(const InstallRecord& record, CancelFlag cancel) {
    auto result = verify_game_files(record, cancel);
    if (!result) return json{{"bad", json::array()}, {"checked", 0}, {"error", result.error().message}, {"ok", false}};
    return std::move(result).value();
}

}  // namespace zv
