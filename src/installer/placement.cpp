#include "installer/placement.h"

#include "ground/unicode_text.h"
#include "installer/beneath.h"
#include "state/records.h"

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

constexpr const char* kSweepFolder = ".sweep";

std::error_code errno_code(int value = errno) { return std::error_code(value, std::system_category()); }

int do_rename(int old_dir, const char* old_name, int new_dir, const char* new_name) {
    if (auto fn = g_rename.load()) return fn(old_dir, old_name, new_dir, new_name);
    return ::renameat(old_dir, old_name, new_dir, new_name);
}

void sync_fd(int fd) {
    while (::fsync(fd) != 0 && errno == EINTR) {
    }
}

// The folders of one placement, opened beneath the install root without following links.
struct Folders {
    fs::path root_path;
    beneath::Fd root;
    std::string staging_rel;   // ".staging/<slug>-<id>"
    std::string install_name;  // "<slug>"
};

bool folders_valid(const Folders& folders) {
    std::string check;
    return beneath::split_relative(folders.staging_rel, check) && !check.empty() &&
           beneath::split_relative(folders.install_name, check) && !check.empty() &&
           folders.install_name.find('/') == std::string::npos;
}

std::optional<AppError> open_folders(const fs::path& install_root, const fs::path& staging, const fs::path& install_folder,
                                     Folders& out) {
    std::error_code error;
    out.root_path = install_root;
    out.root = beneath::open_dir(install_root, error);
    if (!out.root) return app_error_from_io(error);
    out.staging_rel = staging.lexically_relative(install_root).generic_string();
    out.install_name = install_folder.lexically_relative(install_root).generic_string();
    if (!folders_valid(out)) return app_error_from_io(errno_code(EXDEV));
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

// Moves the new files of a failed merge back into the staging folder, newest first: every
// entry before the failed one that the staging folder no longer holds (also those an
// interrupted earlier attempt had moved).
void move_back(int staging, int install, const std::vector<FileEntry>& entries, std::size_t failed) {
    for (std::size_t i = failed; i-- > 0;) {
        if (!exists_at(staging, entries[i].p)) (void)rename_at(install, entries[i].p, staging, entries[i].p, true);
    }
}

// The merge. Every step can run again after an interruption: a file the staging folder no
// longer holds has been moved already.
Result<void> merge_with(Folders& folders, const fs::path& install_folder, const std::vector<FileEntry>& entries) {
    std::error_code error;
    beneath::Fd staging = beneath::open_at(folders.root.get(), folders.staging_rel, O_RDONLY | O_DIRECTORY, 0, error);
    if (!staging) return app_error_from_io(error);
    beneath::Fd install = beneath::open_at(folders.root.get(), folders.install_name, O_RDONLY | O_DIRECTORY, 0, error);
    if (!install) return app_error_from_io(error);

    // Until the new list is renamed into place, the folder's list is the old build's.
    std::vector<FileEntry> old_entries;
    if (auto old = read_manifest(install_folder)) old_entries = std::move(old->files);

    std::unordered_set<std::string> new_set;
    for (const FileEntry& entry : entries) new_set.insert(entry.p);

    // Moving phase: every new file is renamed over whatever file stands at its path, so
    // that the path never lacks a file; a folder in the way is removed first.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const FileEntry& entry = entries[i];
        std::string from_name, to_name;
        beneath::Fd from = beneath::open_parent(staging.get(), entry.p, from_name, false, error);
        struct stat source {};
        if (from && ::fstatat(from.get(), from_name.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
            continue;  // moved before an interruption
        }
        beneath::Fd to = from ? beneath::open_parent(install.get(), entry.p, to_name, true, error) : beneath::Fd();
        if (to) {
            struct stat st {};
            if (::fstatat(to.get(), to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
                !S_ISDIR(source.st_mode)) {
                error = beneath::remove_entry(to.get(), to_name);
            }
            if (!error && do_rename(from.get(), from_name.c_str(), to.get(), to_name.c_str()) != 0) error = errno_code();
        }
        if (error || !to) {
            move_back(staging.get(), install.get(), entries, i);
            return app_error_from_io(error ? error : errno_code(EIO));
        }
        journal_step("move");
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
    journal_step("remove-old");
    return {};
}

std::string trash_rel_for(const Folders& folders) {
    return std::string(kTrashFolder) + "/" + folders.install_name + "-" + std::to_string(::getpid());
}

// The swap, also from any point an interruption left it at: while both the staging and
// the install folder exist it has not begun; a missing install folder means the old one is
// in the trash already; a missing staging folder means the new build is in place and only
// the carrying over of the user's files (from the trash folder) is left.
Result<void> swap_with(Folders& folders, const std::string& trash_rel, const std::vector<FileEntry>& entries) {
    const int root = folders.root.get();
    const bool staged = exists_at(root, folders.staging_rel);
    if (staged && exists_at(root, folders.install_name)) {
        (void)::mkdirat(root, std::string(kTrashFolder).c_str(), 0777);
        (void)beneath::remove_tree(root, trash_rel);
        // ".trash" is made again when it went meanwhile (an uninstall removes it when empty).
        if (auto error = rename_at(root, folders.install_name, root, trash_rel, true)) return app_error_from_io(error);
        journal_step("swap-out");
    }
    if (staged) {
        if (auto error = rename_at(root, folders.staging_rel, root, folders.install_name, false)) {
            // Put the previous install back so that it keeps working under its record.
            (void)rename_at(root, trash_rel, root, folders.install_name, false);
            return app_error_from_io(error);
        }
        journal_step("swap-in");
    }
    if (!exists_at(root, trash_rel)) return {};

    // Carry over what the old folder held beyond the builds: saved games, settings, files
    // the user added (and any new file a failed merge could not move back). The old
    // build's own list moved to the trash with its folder.
    std::error_code error;
    beneath::Fd trash = beneath::open_at(root, trash_rel, O_RDONLY | O_DIRECTORY, 0, error);
    beneath::Fd install = beneath::open_at(root, folders.install_name, O_RDONLY | O_DIRECTORY, 0, error);
    std::set<std::string> old_set;
    if (trash) {
        if (auto old = read_manifest(folders.root_path / trash_rel)) old_set = normalized_set(old->files);
    }
    const std::set<std::string> new_set = normalized_set(entries);
    bool carried = trash && install;
    if (carried) {
        for (const std::string& raw : beneath::list_files(trash.get(), "", error)) {
            if (raw == kInstallRecordFile || raw == kManifestFile) continue;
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
    journal_step("carry");
    // When something could not be carried over, the old folder stays under its trash name.
    if (carried) (void)beneath::remove_tree(root, trash_rel);
    return {};
}

// Moves the new build into place: one rename for a first install, else the merge and,
// when it fails, the swap (noted in the journal first, when there is one).
Result<void> move_build(Folders& folders, const fs::path& install_folder, const std::vector<FileEntry>& entries,
                        PlacementJournal* journal) {
    const int root = folders.root.get();
    if (journal && !journal->trash.empty()) return swap_with(folders, journal->trash, entries);
    struct stat st {};
    if (::fstatat(root, folders.install_name.c_str(), &st, 0) != 0) {
        if (auto error = rename_at(root, folders.staging_rel, root, folders.install_name, false)) return app_error_from_io(error);
        journal_step("move");
        return {};
    }
    if (merge_with(folders, install_folder, entries)) return {};
    const std::string trash_rel = trash_rel_for(folders);
    if (journal) {
        journal->trash = trash_rel;
        if (auto error = write_journal(root, *journal)) return app_error_from_io(error);
        journal_step("journal-swap");
    }
    return swap_with(folders, trash_rel, entries);
}

// Renames the staging folder's file list and then its record over the install folder's
// (after a merge; a first install and a swap brought them along with the folder).
std::error_code move_record_files(Folders& folders) {
    const int root = folders.root.get();
    for (const char* name : {kManifestFile, kInstallRecordFile}) {
        const std::string from = folders.staging_rel + "/" + name;
        if (!exists_at(root, from)) continue;
        if (auto error = rename_at(root, from, root, folders.install_name + "/" + name, false)) return error;
        journal_step(name == std::string_view(kManifestFile) ? "file-list" : "record");
    }
    std::error_code error;
    if (beneath::Fd install = beneath::open_at(root, folders.install_name, O_RDONLY | O_DIRECTORY, 0, error)) sync_fd(install.get());
    return {};
}

// The staging folder, then ".staging" and ".trash" when nothing else is in them.
void remove_staging(Folders& folders) {
    (void)beneath::remove_tree(folders.root.get(), folders.staging_rel);
    (void)::unlinkat(folders.root.get(), std::string(kStagingFolder).c_str(), AT_REMOVEDIR);
    (void)::unlinkat(folders.root.get(), std::string(kTrashFolder).c_str(), AT_REMOVEDIR);
}

// The folder's record when it is the journalled one (its `dir` aside: that is where it
// was read).
std::optional<InstallRecord> held_record(const fs::path& install_folder, const InstallRecord& record) {
    auto on_disk = read_install_record(install_folder);
    if (!on_disk) return std::nullopt;
    InstallRecord expected = record;
    expected.dir = on_disk->dir;
    if (*on_disk != expected) return std::nullopt;
    return on_disk;
}

void finish(Folders& folders, const fs::path& install_folder, const InstallRecord& record, const CommitInstall& commit) {
    if (auto held = held_record(install_folder, record); held && commit) {
        commit(*held);
        journal_step("installs");
    }
    (void)remove_journal(folders.root.get(), folders.install_name);
    journal_step("journal-removed");
    remove_staging(folders);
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
    return swap_with(folders, trash_rel_for(folders), entries);
}

Result<void> place_install(const fs::path& install_root, const fs::path& staging, const fs::path& install_folder,
                           const std::vector<FileEntry>& entries) {
    Folders folders;
    if (auto error = open_folders(install_root, staging, install_folder, folders)) return *error;
    if (auto moved = move_build(folders, install_folder, entries, nullptr); !moved) return moved;
    remove_staging(folders);
    return {};
}

Result<void> place_build(const fs::path& install_root, const fs::path& staging, const fs::path& install_folder,
                         const std::vector<FileEntry>& entries, const InstallRecord& record, const CommitInstall& commit) {
    Folders folders;
    if (auto error = open_folders(install_root, staging, install_folder, folders)) return *error;
    const int root = folders.root.get();

    // The new file list and record go into the staging folder first: the journal points
    // at them, and they reach the install folder by rename.
    if (auto written = write_manifest(staging, Manifest{entries}); !written) return written.error();
    std::string record_text;
    try {
        record_text = serialize_install_record(record);
    } catch (const std::exception& e) {
        return AppError{"json", e.what(), 0};
    }
    std::error_code error;
    beneath::Fd staged = beneath::open_at(root, folders.staging_rel, O_RDONLY | O_DIRECTORY, 0, error);
    if (!staged) return app_error_from_io(error);
    if (auto failed = beneath::write_atomic_at(staged.get(), kInstallRecordFile, record_text)) return app_error_from_io(failed);

    PlacementJournal journal{folders.install_name, folders.staging_rel, "", record};
    if (auto failed = write_journal(root, journal)) return app_error_from_io(failed);
    journal_step("journal");

    auto moved = move_build(folders, install_folder, entries, &journal);
    std::error_code renamed = moved ? move_record_files(folders) : std::error_code();
    if (!moved || renamed) {
        // The previous install stays recorded; the staging folder stays for the next try
        // (or the start-up clean-up).
        (void)remove_journal(root, folders.install_name);
        if (!moved) return moved;
        return app_error_from_io(renamed);
    }
    finish(folders, install_folder, record, commit);
    return {};
}

std::vector<InstallRecord> recover_placements(const fs::path& install_root, const CommitInstall& commit) {
    std::vector<InstallRecord> out;
    std::error_code error;
    beneath::Fd root = beneath::open_dir(install_root, error);
    if (!root) return out;
    std::vector<std::string> slugs;
    const bool listed = beneath::for_each_entry(root.get(), kStagingFolder, [&](std::string_view name, bool is_dir) {
        if (!is_dir && name.ends_with(kJournalSuffix)) slugs.emplace_back(name.substr(0, name.size() - kJournalSuffix.size()));
    });
    if (!listed) return out;  // no ".staging": nothing was interrupted

    for (const std::string& slug : slugs) {
        auto journal = read_journal(root.get(), slug);
        if (!journal) {
            (void)remove_journal(root.get(), slug);  // not ours; what it would name is swept
            continue;
        }
        Folders folders;
        folders.root_path = install_root;
        folders.root = beneath::open_dir(install_root, error);
        folders.staging_rel = journal->staging;
        folders.install_name = journal->slug;
        if (!folders.root || !folders_valid(folders)) continue;
        const fs::path install_folder = install_root / folders.install_name;

        // The file list: the staging folder's until it was renamed into place.
        auto manifest = read_manifest(install_root / folders.staging_rel);
        if (!manifest) manifest = read_manifest(install_folder);
        const bool staged = exists_at(folders.root.get(), folders.staging_rel);
        if (manifest && (staged || !journal->trash.empty())) {
            auto moved = move_build(folders, install_folder, manifest->files, &*journal);
            if (!moved || move_record_files(folders)) continue;  // kept for the next start
        }
        // With the staging folder gone by hand, the folder keeps its record; verify shows
        // what is missing.
        if (auto held = held_record(install_folder, journal->record)) out.push_back(std::move(*held));
        finish(folders, install_folder, journal->record, commit);
    }
    return out;
}

bool set_aside_leftovers(const fs::path& install_root) {
    std::error_code error;
    beneath::Fd root = beneath::open_dir(install_root, error);
    if (!root) return false;
    // Everything in ".staging" and ".trash" but the journals still there (their recovery
    // failed; the next start tries again) and the folders they name.
    std::vector<std::string> leftovers;  // relative to the install root
    std::set<std::string> journalled;
    beneath::for_each_entry(root.get(), kStagingFolder, [&](std::string_view name, bool) {
        const std::string rel = std::string(kStagingFolder) + "/" + std::string(name);
        if (name.ends_with(kJournalSuffix)) {
            if (auto journal = read_journal(root.get(), name.substr(0, name.size() - kJournalSuffix.size()))) {
                journalled.insert(rel);
                journalled.insert(journal->staging);
                if (!journal->trash.empty()) journalled.insert(journal->trash);
            }
        }
        leftovers.push_back(rel);
    });
    beneath::for_each_entry(root.get(), kTrashFolder, [&](std::string_view name, bool) {
        leftovers.push_back(std::string(kTrashFolder) + "/" + std::string(name));
    });
    int next = 0;
    for (const std::string& rel : leftovers) {
        if (journalled.contains(rel)) continue;
        (void)::mkdirat(root.get(), kSweepFolder, 0700);
        while (exists_at(root.get(), std::string(kSweepFolder) + "/" + std::to_string(next))) ++next;
        (void)rename_at(root.get(), rel, root.get(), std::string(kSweepFolder) + "/" + std::to_string(next), false);
    }
    (void)::unlinkat(root.get(), std::string(kStagingFolder).c_str(), AT_REMOVEDIR);
    (void)::unlinkat(root.get(), std::string(kTrashFolder).c_str(), AT_REMOVEDIR);
    return exists_at(root.get(), kSweepFolder);
}

void delete_set_aside(const fs::path& install_root) {
    std::error_code error;
    beneath::Fd root = beneath::open_dir(install_root, error);
    if (root) (void)beneath::remove_tree(root.get(), kSweepFolder);
}

}  // namespace zv
