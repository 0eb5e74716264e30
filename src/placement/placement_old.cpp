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
#include <cstring>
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
    const auto in_game = [&](const std::string& rel) { return shown_at(folders, folders.install_name + "/" + rel); };
    beneath::Fd install = beneath::open_at(folders.root.get(), folders.install_name, O_RDONLY | O_DIRECTORY, 0, error);
    if (!install) return io_error_at("open", shown_at(folders, folders.install_name), error);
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
            if (found < 0) return io_error_at("examine", in_game(folder), error);
            if (found == 0) break;
            if (S_ISDIR(st.st_mode)) continue;
            if (old_set.contains(folder)) break;  // the old build's file: the swap replaces it
            return clash_error(folders, folder, "a file");
        }
        // The file itself: a folder there may hold only the old build's files.
        struct stat st {};
        const int found = stat_at(install.get(), rel, st, error);
        if (found < 0) return io_error_at("examine", in_game(rel), error);
        if (found == 0 || !S_ISDIR(st.st_mode)) continue;
        std::vector<std::string> inside;
        if (auto failed = list_tree(install.get(), rel, inside)) return io_error_at("list", in_game(rel), failed);
        // By the exact bytes of each name: "a\\b" or a name that is not UTF-8 is never
        // taken for a listed "a/b" or for the listed name it would be shown as.
        const bool only_old = !inside.empty() && std::all_of(inside.begin(), inside.end(), [&](const std::string& file) {
            return old_set.contains(rel + "/" + file);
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
        if (error) return io_error_at("examine", in_game(rel), error);
        if (fixed) {
            return AppError{"io",
                            "The update can't replace " + utf8_lossy((folders.root_path / folders.install_name / rel).string()) +
                                ": it is marked unchangeable (chattr +i or +a); nothing was changed",
                            0};
        }
    }
    return std::nullopt;
}

namespace {

// Whether the regular files `a_rel` beneath `a` and `b_rel` beneath `b` hold the same
// bytes (never through a link). False whenever either cannot be read whole.
bool same_bytes(int a, const std::string& a_rel, int b, const std::string& b_rel) {
    std::error_code error;
    beneath::Fd first = beneath::open_at(a, a_rel, O_RDONLY | O_NONBLOCK, 0, error);
    if (!first) return false;
    beneath::Fd second = beneath::open_at(b, b_rel, O_RDONLY | O_NONBLOCK, 0, error);
    if (!second) return false;
    struct stat one {}, two {};
    if (::fstat(first.get(), &one) != 0 || ::fstat(second.get(), &two) != 0) return false;
    if (!S_ISREG(one.st_mode) || !S_ISREG(two.st_mode) || one.st_size != two.st_size) return false;
    if (same_file(one, two)) return true;
    std::vector<char> x(64 * 1024), y(64 * 1024);
    for (off_t done = 0; done < one.st_size;) {
        const ssize_t got = ::pread(first.get(), x.data(), x.size(), done);
        if (got <= 0) return false;
        for (ssize_t have = 0; have < got;) {
            const ssize_t more = ::pread(second.get(), y.data() + have, static_cast<std::size_t>(got - have), done + have);
            if (more <= 0) return false;
            have += more;
        }
        if (std::memcmp(x.data(), y.data(), static_cast<std::size_t>(got)) != 0) return false;
        done += got;
    }
    return true;
}

// The old build's file list for `old` (the caller's, else the one `old` holds), as the
// set of exact names it gives on disk, with the two record files.
Result<std::set<std::string>> listed_names(int old, const std::vector<FileEntry>* old_list) {
    auto listed = old_list ? Result<std::vector<FileEntry>>(*old_list) : read_old_list(old);
    if (!listed) return listed.error();
    std::set<std::string> names = normalized_set(*listed);
    names.insert(kInstallRecordFile);
    names.insert(kManifestFile);
    return names;
}

}  // namespace

std::error_code put_back(Folders& folders, const std::string& rel, const std::vector<FileEntry>* old_list,
                         PutBackReport* report) {
    const int root = folders.root.get();
    std::error_code error;
    beneath::Fd old = beneath::open_at(root, rel, O_RDONLY | O_DIRECTORY, 0, error);
    if (!old) return error.value() == ENOENT ? std::error_code() : error;
    auto names = listed_names(old.get(), old_list);
    if (!names) {
        log_problem("kept " + utf8_lossy((folders.root_path / rel).string()) + " whole: its file list can't be read: " +
                    names.error().message);
        return errno_code(EIO);
    }
    std::vector<std::string> found;
    if (auto failed = list_tree(old.get(), "", found)) return failed;
    std::vector<std::string> mine;
    for (std::string& file : found) {
        if (!names->contains(file)) mine.push_back(std::move(file));
    }
    if (mine.empty()) return {};
    beneath::Fd install = beneath::open_at(root, folders.install_name, O_RDONLY | O_DIRECTORY, 0, error);
    for (const std::string& file : mine) {
        const fs::path where = folders.root_path / folders.install_name / file;
        std::string target;
        if (install) {
            struct stat st {};
            std::error_code probe;
            const int there = stat_at(install.get(), file, st, probe);
            if (there == 1 && same_bytes(old.get(), file, install.get(), file)) {
                // The same bytes stand at its path: keeping a copy would only double it.
                std::string leaf;
                beneath::Fd parent = beneath::open_parent(old.get(), file, leaf, false, probe);
                if (parent && ::unlinkat(parent.get(), leaf.c_str(), 0) == 0) {
                    journal_step("put-back");
                    continue;
                }
            }
            target = there == 0 ? file : there == 1 ? free_name(install.get(), file) : std::string();
        }
        if (!target.empty() && !rename_at(old.get(), file, install.get(), target, true)) {
            journal_step("put-back");
            if (target == file) continue;  // its place was free again
            const std::string kept = (folders.root_path / folders.install_name / target).string();
            log_problem("a file of yours that the new build displaced is kept as " + utf8_lossy(kept));
            if (report) report->kept.push_back(kept);
            continue;
        }
        const std::string left = (folders.root_path / rel / file).string();
        log_problem("a file of yours that the new build displaced (" + utf8_lossy(where.string()) +
                    ") couldn't be put back beside it; it is kept as " + utf8_lossy(left));
        if (report) report->left.push_back(left);
    }
    return {};
}

void dispose_old(Folders& folders, const std::string& rel, const std::vector<FileEntry>* old_list, PutBackReport* report) {
    const int root = folders.root.get();
    std::error_code error;
    const std::string shown = utf8_lossy((folders.root_path / rel).string());
    // The user's files first: while any is still in it, nothing of the folder goes but
    // what the list names.
    if (auto failed = put_back(folders, rel, old_list, report)) {
        if (failed.value() != EIO) log_problem("kept " + shown + ": " + disk_error_words(failed));
        return;
    }
    beneath::Fd old = beneath::open_at(root, rel, O_RDONLY | O_DIRECTORY, 0, error);
    if (!old) {
        if (error.value() != ENOENT) log_problem("kept " + shown + ": " + disk_error_words(error));
        return;
    }
    auto listed = old_list ? Result<std::vector<FileEntry>>(*old_list) : read_old_list(old.get());
    if (!listed) {
        log_problem("kept " + shown + ": its file list can't be read: " + listed.error().message);
        return;
    }
    // The old build's files, then its two record files (last: while any listed file is
    // left, the list that names it stays beside it).
    std::set<std::string> names = normalized_set(*listed);
    std::vector<std::string> order(names.begin(), names.end());
    order.emplace_back(kInstallRecordFile);
    order.emplace_back(kManifestFile);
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
    if (!all_gone) log_problem("kept " + shown + ": files of the previous build in it can't be deleted now");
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
