// What a placement does about the previous build: the check of the user's entries against
// the new build before anything moves, and the deletion of the old build by its own file
// list once the new one is in place.
#include "placement/placement_steps.h"

#include "ground/unicode_text.h"
#include "disk/beneath.h"
#include "state/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

namespace zv::placement {

namespace {

AppError clash_error(const Folders& folders, const std::string& rel, std::string_view what) {
    return AppError{"io",
                    "The update would replace " + std::string(what) + " of yours: " +
                        utf8_lossy((folders.root_path / folders.install_name / rel).string()) +
                        ". Move it elsewhere and try again; nothing was changed",
                    0};
}

// Every folder under `rel` beneath `dir` (not `rel` itself), deepest first.
std::error_code list_folders(int dir, const std::string& rel, std::vector<std::string>& out) {
    std::vector<std::string> pending{rel};
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        const bool listed = beneath::for_each_entry(dir, folder, [&](std::string_view name, bool is_dir) {
            if (!is_dir) return;
            std::string child = folder.empty() ? std::string(name) : folder + "/" + std::string(name);
            out.push_back(child);
            pending.push_back(std::move(child));
        });
        if (!listed) return errno_code(errno ? errno : EIO);
    }
    std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return depth_of(a) > depth_of(b); });
    return {};
}

// A free name in the game folder for a file of the user's that the new build displaced.
std::string free_name(int install, const std::string& rel) {
    for (int n = 1; n < 100; ++n) {
        std::string candidate = rel + (n == 1 ? std::string(".old") : ".old-" + std::to_string(n));
        struct stat st {};
        std::error_code error;
        const int found = stat_at(install, candidate, st, error);
        if (found == 0) return candidate;
        if (found < 0) return {};
    }
    return {};
}

// Whether the file `rel` of the game is marked unchangeable (immutable or append-only): no
// rename or delete can move it, so neither can an update. False when it is missing.
bool unchangeable(int install, const std::string& rel, std::error_code& error) {
    std::string leaf;
    beneath::Fd parent = beneath::open_parent(install, rel, leaf, false, error);
    if (!parent) {
        if (error.value() == ENOENT || error.value() == ENOTDIR) error.clear();
        return false;
    }
    struct statx st {};
    if (::statx(parent.get(), leaf.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_TYPE, &st) != 0) {
        if (errno != ENOENT) error = errno_code();
        return false;
    }
    const std::uint64_t marks = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    return (st.stx_attributes_mask & marks) && (st.stx_attributes & marks);
}

}  // namespace

std::optional<AppError> check_clashes(Folders& folders, const Lists& lists) {
    std::error_code error;
    beneath::Fd install = beneath::open_at(folders.root.get(), folders.install_name, O_RDONLY | O_DIRECTORY, 0, error);
    if (!install) return app_error_from_io(error);
    auto old_entries = read_old_list(install.get());
    if (!old_entries) return old_entries.error();
    const std::set<std::string> old_set = normalized_set(*old_entries);
    std::set<std::string> checked;
    for (const std::string& rel : lists.new_set) {
        // The folders on the way: each must be a folder, or a file of the old build.
        for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
            const std::string folder = rel.substr(0, slash);
            if (!checked.insert(folder).second) continue;
            struct stat st {};
            const int found = stat_at(install.get(), folder, st, error);
            if (found < 0) return app_error_from_io(error);
            if (found == 0) break;
            if (S_ISDIR(st.st_mode)) continue;
            if (old_set.contains(folder)) break;  // the old build's file: the swap replaces it
            return clash_error(folders, folder, "a file");
        }
        // The file itself: a folder there may hold only the old build's files.
        struct stat st {};
        const int found = stat_at(install.get(), rel, st, error);
        if (found < 0) return app_error_from_io(error);
        if (found == 0 || !S_ISDIR(st.st_mode)) continue;
        std::vector<std::string> inside;
        if (auto failed = list_tree(install.get(), rel, inside)) return app_error_from_io(failed);
        const bool only_old = !inside.empty() && std::all_of(inside.begin(), inside.end(), [&](const std::string& file) {
            auto normalized = normalize_entry_path(utf8_lossy(rel + "/" + file));
            return normalized && old_set.contains(*normalized);
        });
        if (!only_old) return clash_error(folders, rel, "a folder");
    }
    // A file the update must replace or remove that nothing can move: refused now, rather
    // than left behind where no later start can delete it either.
    std::vector<std::string> touched(lists.new_set.begin(), lists.new_set.end());
    for (const std::string& rel : old_set) {
        if (!lists.new_set.contains(rel)) touched.push_back(rel);
    }
    for (const std::string& rel : touched) {
        const bool fixed = unchangeable(install.get(), rel, error);
        if (error) return app_error_from_io(error);
        if (fixed) {
            return AppError{"io",
                            "The update can't replace " + utf8_lossy((folders.root_path / folders.install_name / rel).string()) +
                                ": it is marked unchangeable (chattr +i or +a); nothing was changed",
                            0};
        }
    }
    return std::nullopt;
}

void dispose_old(Folders& folders, const std::string& rel, const std::vector<FileEntry>* old_list) {
    const int root = folders.root.get();
    std::error_code error;
    beneath::Fd old = beneath::open_at(root, rel, O_RDONLY | O_DIRECTORY, 0, error);
    if (!old) {
        if (error.value() != ENOENT) log_problem("kept " + utf8_lossy(rel) + ": " + io_error_text(error));
        return;
    }
    auto listed = old_list ? Result<std::vector<FileEntry>>(*old_list) : read_old_list(old.get());
    if (!listed) {
        log_problem("kept " + utf8_lossy(rel) + ": its file list can't be read: " + listed.error().message);
        return;
    }
    // The old build's files, then its two record files (last: while any listed file is
    // left, the list that names it stays beside it).
    std::set<std::string> names;
    for (const FileEntry& entry : *listed) {
        if (auto p = normalize_entry_path(entry.p)) names.insert(std::move(*p));
    }
    std::vector<std::string> order(names.begin(), names.end());
    order.emplace_back(kInstallRecordFile);
    order.emplace_back(kManifestFile);
    names.insert(kInstallRecordFile);
    names.insert(kManifestFile);
    bool all_gone = true;
    for (const std::string& name : order) {
        if (name == kManifestFile && !all_gone) break;
        std::string leaf;
        beneath::Fd parent = beneath::open_parent(old.get(), name, leaf, false, error);
        if (!parent) {
            if (error.value() != ENOENT && error.value() != ENOTDIR) all_gone = false;
            continue;
        }
        struct stat st {};
        if (::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) all_gone = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) continue;
        if (::unlinkat(parent.get(), leaf.c_str(), 0) != 0 && errno != ENOENT) all_gone = false;
    }
    // What is left and not listed was not the old build's: back into the game folder.
    std::vector<std::string> found;
    if (auto failed = list_tree(old.get(), "", found)) {
        log_problem("kept " + utf8_lossy(rel) + ": " + io_error_text(failed));
        return;
    }
    std::vector<std::string> left;
    bool listed_left = false;
    for (std::string& file : found) {
        auto p = normalize_entry_path(utf8_lossy(file));
        if (p && names.contains(*p)) listed_left = true;
        else left.push_back(std::move(file));
    }
    beneath::Fd install = beneath::open_at(root, folders.install_name, O_RDONLY | O_DIRECTORY, 0, error);
    for (const std::string& file : left) {
        std::string target;
        if (install) {
            struct stat st {};
            std::error_code probe;
            const int found = stat_at(install.get(), file, st, probe);
            target = found == 0 ? file : found == 1 ? free_name(install.get(), file) : std::string();
        }
        if (!target.empty() && !rename_at(old.get(), file, install.get(), target, true)) {
            log_problem("a file the new build displaced is kept as " +
                        utf8_lossy((folders.root_path / folders.install_name / target).string()));
            continue;
        }
        log_problem("kept " + utf8_lossy((folders.root_path / rel / file).string()) + ": not a file of the previous build");
    }
    if (listed_left) log_problem("kept " + utf8_lossy(rel) + ": files of the previous build in it can't be deleted now");
    // Then the folders this left empty, deepest first, and the folder itself.
    std::vector<std::string> inner;
    if (list_folders(old.get(), "", inner)) return;
    for (const std::string& folder : inner) {
        std::string leaf;
        beneath::Fd parent = beneath::open_parent(old.get(), folder, leaf, false, error);
        if (parent) (void)::unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR);
    }
    old.reset();
    std::string leaf;
    beneath::Fd parent = beneath::open_parent(root, rel, leaf, false, error);
    if (parent) (void)::unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR);
}

}  // namespace zv::placement
