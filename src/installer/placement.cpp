#include "installer/placement.h"

#include "ground/unicode_text.h"
#include "installer/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <string>
#include <unordered_set>

namespace zv {

namespace fs = std::filesystem;

namespace {

std::atomic<placement_testing::RenameFn> g_rename{nullptr};

std::error_code errno_code(int value = errno) { return std::error_code(value, std::system_category()); }

int do_rename(int old_dir, const char* old_name, int new_dir, const char* new_name) {
    if (auto fn = g_rename.load()) return fn(old_dir, old_name, new_dir, new_name);
    return ::renameat(old_dir, old_name, new_dir, new_name);
}

// The folders of one placement, opened beneath the install root without following links.
struct Folders {
    beneath::Fd root;
    std::string staging_rel;   // ".staging/<slug>-<id>"
    std::string install_name;  // "<slug>"
};

std::optional<AppError> open_folders(const fs::path& install_root, const fs::path& staging, const fs::path& install_folder,
                                     Folders& out) {
    std::error_code error;
    out.root = beneath::open_dir(install_root, error);
    if (!out.root) return app_error_from_io(error);
    out.staging_rel = staging.lexically_relative(install_root).generic_string();
    out.install_name = install_folder.lexically_relative(install_root).generic_string();
    std::string check;
    if (!beneath::split_relative(out.staging_rel, check) || check.empty() ||
        !beneath::split_relative(out.install_name, check) || check.empty() ||
        out.install_name.find('/') != std::string::npos) {
        return app_error_from_io(errno_code(EXDEV));
    }
    return std::nullopt;
}

std::error_code rename_at(int from_dir, std::string_view from_rel, int to_dir, std::string_view to_rel, bool create_parent) {
    std::string from_name, to_name;
    std::error_code error;
    beneath::Fd from = beneath::open_parent(from_dir, from_rel, from_name, false, error);
    if (!from) return error;
    beneath::Fd to = beneath::open_parent(to_dir, to_rel, to_name, create_parent, error);
    if (!to) return error;
    if (do_rename(from.get(), from_name.c_str(), to.get(), to_name.c_str()) != 0) return errno_code();
    return {};
}

bool exists_at(int dir, std::string_view rel) {
    std::string name;
    std::error_code error;
    beneath::Fd parent = beneath::open_parent(dir, rel, name, false, error);
    struct stat st {};
    return parent && ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::set<std::string> normalized_set(const std::vector<FileEntry>& entries) {
    std::set<std::string> out;
    for (const FileEntry& entry : entries) {
        if (auto p = normalize_entry_path(entry.p)) out.insert(std::move(*p));
    }
    return out;
}

std::string parent_of(const std::string& rel) {
    const std::size_t slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::size_t depth_of(const std::string& rel) { return static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')) + 1; }

// Moves the new files of a failed merge back into the staging folder, newest first.
void move_back(int staging, int install, const std::vector<std::string>& moved) {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) (void)rename_at(install, *it, staging, *it, true);
}

Result<void> merge_with(Folders& folders, const fs::path& install_folder, const std::vector<FileEntry>& entries) {
    std::error_code error;
    beneath::Fd staging = beneath::open_at(folders.root.get(), folders.staging_rel, O_RDONLY | O_DIRECTORY, 0, error);
    if (!staging) return app_error_from_io(error);
    beneath::Fd install = beneath::open_at(folders.root.get(), folders.install_name, O_RDONLY | O_DIRECTORY, 0, error);
    if (!install) return app_error_from_io(error);

    std::vector<FileEntry> old_entries;
    if (auto old = read_manifest(install_folder)) old_entries = std::move(old->files);

    std::unordered_set<std::string> new_set;
    for (const FileEntry& entry : entries) new_set.insert(entry.p);

    // Moving phase: every new file replaces whatever stands at its path.
    std::vector<std::string> moved;
    for (const FileEntry& entry : entries) {
        std::string from_name, to_name;
        beneath::Fd from = beneath::open_parent(staging.get(), entry.p, from_name, false, error);
        beneath::Fd to = from ? beneath::open_parent(install.get(), entry.p, to_name, true, error) : beneath::Fd();
        if (to) {
            struct stat st {};
            if (::fstatat(to.get(), to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                error = S_ISDIR(st.st_mode) ? beneath::remove_entry(to.get(), to_name)
                                            : (::unlinkat(to.get(), to_name.c_str(), 0) == 0 ? std::error_code() : errno_code());
            }
            if (!error && do_rename(from.get(), from_name.c_str(), to.get(), to_name.c_str()) != 0) error = errno_code();
        }
        if (error || !to) {
            move_back(staging.get(), install.get(), moved);
            return app_error_from_io(error ? error : errno_code(EIO));
        }
        moved.push_back(entry.p);
    }

    // Files only the old build had, then the folders this leaves empty. Never fails.
    std::vector<std::string> noted;
    for (const FileEntry& entry : old_entries) {
        if (new_set.contains(entry.p)) continue;
        auto rel = normalize_entry_path(entry.p);
        if (!rel) continue;
        std::string name;
        std::error_code ignored;
        if (beneath::Fd parent = beneath::open_parent(install.get(), *rel, name, false, ignored)) {
            (void)::unlinkat(parent.get(), name.c_str(), 0);
        }
        std::string folder = parent_of(*rel);
        if (std::find(noted.begin(), noted.end(), folder) == noted.end()) noted.push_back(std::move(folder));
    }
    std::stable_sort(noted.begin(), noted.end(), [](const std::string& a, const std::string& b) {
        return (a.empty() ? 0 : depth_of(a)) > (b.empty() ? 0 : depth_of(b));
    });
    for (std::string folder : noted) {
        while (!folder.empty()) {
            std::string name;
            std::error_code ignored;
            beneath::Fd parent = beneath::open_parent(install.get(), folder, name, false, ignored);
            if (!parent || ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) break;
            folder = parent_of(folder);
        }
    }
    return {};
}

Result<void> swap_with(Folders& folders, const fs::path& install_folder, const std::vector<FileEntry>& entries) {
    const int root = folders.root.get();
    const std::string trash_name = folders.install_name + "-" + std::to_string(::getpid());
    const std::string trash_rel = ".trash/" + trash_name;
    (void)::mkdirat(root, ".trash", 0777);
    (void)beneath::remove_tree(root, trash_rel);

    // The old build's own list, read before the folder moves: what it names (and the new
    // build does not) is not the user's.
    std::set<std::string> old_set;
    if (auto old = read_manifest(install_folder)) old_set = normalized_set(old->files);
    const std::set<std::string> new_set = normalized_set(entries);

    if (auto error = rename_at(root, folders.install_name, root, trash_rel, false)) return app_error_from_io(error);
    if (auto error = rename_at(root, folders.staging_rel, root, folders.install_name, false)) {
        // Put the previous install back so that it keeps working under its record.
        (void)rename_at(root, trash_rel, root, folders.install_name, false);
        return app_error_from_io(error);
    }

    // Carry over what the old folder held beyond the builds: saved games, settings, files
    // the user added (and any new file a failed merge could not move back).
    std::error_code error;
    beneath::Fd trash = beneath::open_at(root, trash_rel, O_RDONLY | O_DIRECTORY, 0, error);
    beneath::Fd install = beneath::open_at(root, folders.install_name, O_RDONLY | O_DIRECTORY, 0, error);
    bool carried = trash && install;
    if (carried) {
        for (const std::string& raw : beneath::list_files(trash.get(), "", error)) {
            if (raw == ".zorvane.json" || raw == kManifestFile) continue;
            std::string text = utf8_lossy(raw);
            std::replace(text.begin(), text.end(), '\\', '/');
            const auto rel = normalize_entry_path(text);
            const bool in_new = rel && new_set.contains(*rel);
            const bool in_old = rel && old_set.contains(*rel);
            if (in_old && !in_new) continue;            // the old build's own file
            if (exists_at(install.get(), raw)) continue;  // the new build's version wins
            if (rename_at(trash.get(), raw, install.get(), raw, true)) carried = false;
        }
        if (error) carried = false;
    }
    // When something could not be carried over, the old folder stays under its trash name.
    if (carried) (void)beneath::remove_tree(root, trash_rel);
    return {};
}

}  // namespace

namespace placement_testing {
void set_rename(RenameFn fn) { g_rename.store(fn); }
}  // namespace placement_testing

Result<void> merge_install(const fs::path& install_root, const fs::path& staging, const fs::path& install_folder,
                           const std::vector<FileEntry>& entries) {
    Folders folders;
    if (auto error = open_folders(install_root, staging, install_folder, folders)) return *error;
    return merge_with(folders, install_folder, entries);
}

Result<void> swap_install(const fs::path& install_root, const fs::path& staging, const fs::path& install_folder,
                          const std::vector<FileEntry>& entries) {
    Folders folders;
    if (auto error = open_folders(install_root, staging, install_folder, folders)) return *error;
    return swap_with(folders, install_folder, entries);
}

Result<void> place_install(const fs::path& install_root, const fs::path& staging, const fs::path& install_folder,
                           const std::vector<FileEntry>& entries) {
    Folders folders;
    if (auto error = open_folders(install_root, staging, install_folder, folders)) return *error;
    const int root = folders.root.get();
    struct stat st {};
    if (::fstatat(root, folders.install_name.c_str(), &st, 0) == 0) {
        auto merged = merge_with(folders, install_folder, entries);
        if (!merged) {
            auto swapped = swap_with(folders, install_folder, entries);
            if (!swapped) return swapped;
        }
        (void)beneath::remove_tree(root, folders.staging_rel);
    } else if (auto error = rename_at(root, folders.staging_rel, root, folders.install_name, false)) {
        return app_error_from_io(error);
    }
    (void)::unlinkat(root, ".staging", AT_REMOVEDIR);
    return {};
}

}  // namespace zv
