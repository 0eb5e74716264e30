/*
 * Shared helpers for a placement. open_folders fills a Folders with the opened install root and
 * the staging and install names relative to it, and the other helpers work through that descriptor
 * and those names. The helpers read a folder's record or file list, derive the trash and backup
 * names, move and list entries relative to open folders, and turn failures into log words. Renames
 * made by rename_at go through do_rename, which calls a hook that tests can set instead of
 * renameat.
 */
#include "placement/placement_steps.h"
#include "placement/placement.h"

#include "ground/slug.h"
#include "ground/unicode_text.h"
#include "disk/beneath.h"
#include "disk/root_lock.h"
#include "state/files.h"
#include "state/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unordered_set>
#include <atomic>

namespace zv {

namespace {
// The test hook for renames. When null, the real renameat is used. It is atomic, so setting it on
// one thread while another thread loads it does not race.
std::atomic<placement_testing::RenameFn> g_rename{nullptr};
}  // namespace

namespace placement_testing {
void set_rename(RenameFn fn) { g_rename.store(fn); }
}  // namespace placement_testing

namespace placement {

int do_rename(int old_dir, const char* old_name, int new_dir, const char* new_name) {
    // The hook is loaded once per call. A hook set during a rename takes effect only from the next
    // call.
    if (auto fn = g_rename.load()) return fn(old_dir, old_name, new_dir, new_name);
    return ::renameat(old_dir, old_name, new_dir, new_name);
}

void log_problem(const std::string& text) { std::fprintf(stderr, "[install] %s\n", text.c_str()); }

// Each name must split as a relative path with at least one part, and the install name must also
// be a single name. For example, "games/x" fails as an install name, while ".staging/x-12" can
// pass as the staging path.
bool folders_valid(const Folders& folders) {
    std::string check;
    return beneath::split_relative(folders.staging_rel, check) && !check.empty() &&
           beneath::split_relative(folders.install_name, check) && !check.empty() &&
           folders.install_name.find('/') == std::string::npos;
}

std::string failure_at(std::string_view verb, const fs::path& path, const std::error_code& error) {
    // Only operating-system codes get the "Couldn't <verb> <path>" wording. Errors of any other
    // category keep their own message.
    if (error.category() == std::system_category() || error.category() == std::generic_category()) {
        return io_error_at(verb, path_text(path), error).message;
    }
    return error.message();
}

std::string shown_at(const Folders& folders, std::string_view rel) {
    return path_text(rel.empty() ? folders.root_path : folders.root_path / rel);
}

beneath::Fd root_or_copy(const fs::path& install_root, int root_fd, std::error_code& error) {
    // A negative root_fd means no root was handed over, so the root is opened by its path.
    if (root_fd < 0) return beneath::open_dir(install_root, error);
    // F_DUPFD_CLOEXEC makes a new close-on-exec descriptor, so Folders owns and closes its copy
    // while the caller keeps the original.
    beneath::Fd copy(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) error = errno_code();
    return copy;
}

std::optional<InstallRecord> read_record_at(const Folders& folders, const std::string& rel, std::error_code* failure,
                                            std::string* bytes_out) {
    if (failure) failure->clear();
    std::error_code error;
    beneath::Fd folder = beneath::open_at(folders.root.get(), rel, O_RDONLY | O_DIRECTORY, 0, error);
    if (!folder) {
        // Missing, no folder, or a link: an answer. Any other error is a look that failed
        // (EXDEV too: `rel` is one checked name, which leads nowhere else).
        if (failure && !is_answer_error(error.value())) *failure = error;
        return std::nullopt;
    }
    // A missing or unreadable record file returns nothing here; read_file_bytes_at sets `failure`
    // when given.
    auto bytes = read_file_bytes_at(folder.get(), kInstallRecordFile, kRecordFileCap, failure);
    if (!bytes) return std::nullopt;
    if (bytes_out) *bytes_out = *bytes;
    auto record = parse_install_record(*bytes);
    // A record that doesn't parse, or whose slug is invalid, counts as no record, and `failure`
    // stays clear.
    if (!record || !is_valid_slug(record->slug)) return std::nullopt;
    record->dir = path_text(folders.root_path / rel);
    return record;
}

std::optional<Manifest> read_manifest_at(const Folders& folders, const std::string& rel, std::error_code& failure) {
    failure.clear();
    std::error_code error;
    beneath::Fd folder = beneath::open_at(folders.root.get(), rel, O_RDONLY | O_DIRECTORY, 0, error);
    if (!folder) {
        // As in read_record_at, a folder that is missing or is a link is an answer, not a failure.
        if (!is_answer_error(error.value())) failure = error;
        return std::nullopt;
    }
    return read_file_list_at(folder.get(), failure);
}

std::optional<AppError> open_folders(const fs::path& install_root, const fs::path& staging, const fs::path& install_folder,
                                     Folders& out, int root_fd) {
    std::error_code error;
    out.root_path = install_root;
    out.root = root_or_copy(install_root, root_fd, error);
    if (!out.root) return io_error_at("open", path_text(install_root), error);
    // lexically_relative turns "/g/.staging/x-1" against root "/g" into ".staging/x-1". The result
    // is only used after folders_valid accepts it, and a rejected pair is reported with EXDEV.
    out.staging_rel = staging.lexically_relative(install_root).generic_string();
    out.install_name = install_folder.lexically_relative(install_root).generic_string();
    if (!folders_valid(out)) {
        return io_error_at("place " + path_text(staging) + " as " + path_text(install_folder) + " in", path_text(install_root),
                           errno_code(EXDEV));
    }
    return std::nullopt;
}

std::string leaf_of(const std::string& rel) {
    const std::size_t slash = rel.rfind('/');
    // "a/b/c" gives "c"; a name with no slash is returned whole.
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// ".staging/<slug>-<id>.files": the new build's file list, kept beside the journal until
// the placement is done, wherever its files stand.
std::string list_copy_rel(const Folders& folders) { return folders.staging_rel + std::string(kListCopySuffix); }
std::string trash_rel_for(const Folders& folders) {
    // For install name "game" and pid 4321 with no trash_id, this gives "<trash
    // folder>/game-4321", and backup_rel_for makes it "<trash folder>/game-4321-old".
    return std::string(kTrashFolder) + "/" + folders.install_name + "-" +
           (folders.trash_id.empty() ? std::to_string(::getpid()) : folders.trash_id);
}
std::string backup_rel_for(const Folders& folders) { return trash_rel_for(folders) + std::string(kBackupSuffix); }

std::error_code rename_at(int from_dir, std::string_view from_rel, int to_dir, std::string_view to_rel, bool create_parent) {
    std::string from_name, to_name;
    std::error_code error;
    // open_parent opens the folder holding the last part of each path and returns that part as a
    // name. Only the destination may create its missing parents, and the rename is then done
    // between these two descriptors.
    beneath::Fd from = beneath::open_parent(from_dir, from_rel, from_name, false, error);
    if (!from) return error;
    beneath::Fd to = beneath::open_parent(to_dir, to_rel, to_name, create_parent, error);
    if (!to) return error;
    if (do_rename(from.get(), from_name.c_str(), to.get(), to_name.c_str()) != 0) return errno_code();
    return {};
}

// Same device and inode means the same file, whatever its path.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Every entry under the folder `rel` that is not a folder, as paths relative to it. Unlike
// beneath::list_files it fails when any folder cannot be listed: what it misses could be
// deleted.
std::error_code list_tree(int dir, std::string_view rel, std::vector<std::string>& files) {
    std::error_code error;
    beneath::Fd top = beneath::open_at(dir, rel, O_RDONLY | O_DIRECTORY, 0, error);
    if (!top) return error;
    // The folders still to list, relative to `top`, form a stack searched depth first. The empty
    // string is `top` itself.
    std::vector<std::string> pending{std::string()};
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        const bool listed = beneath::for_each_entry(top.get(), folder, [&](std::string_view name, bool is_dir) {
            std::string child = folder.empty() ? std::string(name) : folder + "/" + std::string(name);
            if (is_dir) pending.push_back(std::move(child));
            else files.push_back(std::move(child));
        });
        // errno may be zero after a failed listing, so EIO stands in for it.
        if (!listed) return errno_code(errno ? errno : EIO);
    }
    return {};
}

// Entries whose path doesn't normalize are left out, and paths that normalize alike collapse into
// one.
std::set<std::string> normalized_set(const std::vector<FileEntry>& entries) {
    std::set<std::string> out;
    for (const FileEntry& entry : entries) {
        if (auto p = normalize_entry_path(entry.p)) out.insert(std::move(*p));
    }
    return out;
}

std::string parent_of(const std::string& rel) {
    const std::size_t slash = rel.rfind('/');
    // "a/b/c" gives "a/b"; a name with no slash gives "", the folder itself.
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// "a/b/c" gives 3. A name with no slash, including "", gives 1.
std::size_t depth_of(const std::string& rel) { return static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')) + 1; }

bool is_record_file(std::string_view rel) { return rel == kInstallRecordFile || rel == kManifestFile; }

Lists lists_of(std::vector<FileEntry> entries, bool with_records) {
    Lists out;
    out.entries = std::move(entries);
    // `moves` keeps the raw listed paths in list order. With records, the file list and then the
    // record come last, so they move only after every file.
    for (const FileEntry& entry : out.entries) out.moves.push_back(entry.p);
    if (with_records) {
        out.moves.emplace_back(kManifestFile);
        out.moves.emplace_back(kInstallRecordFile);
    }
    out.new_set = normalized_set(out.entries);
    return out;
}

Result<std::vector<FileEntry>> read_old_list(int dir) {
    std::error_code failed;
    auto old = read_file_list_at(dir, failed);
    // A list that is there but unreadable fails, naming the folder's path plus the list file. A
    // missing list gives an empty vector.
    if (failed) return io_error_at("read", opened_path(dir) + "/" + kManifestFile, failed);
    if (old) return std::move(old->files);
    return std::vector<FileEntry>{};
}

}  // namespace placement

}  // namespace zv
