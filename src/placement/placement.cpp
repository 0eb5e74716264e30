#include "placement/placement.h"

#include "disk/atomic_write.h"
#include "ground/slug.h"
#include "ground/unicode_text.h"
#include "disk/beneath.h"
#include "placement/placement_steps.h"
#include "disk/root_lock.h"
#include "disk/trust.h"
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

namespace zv {

namespace placement {

// Before anything moves: the install root, the install folder and every folder of it that
// receives a new file must be writable (not read-only, not immutable), so that the common
// causes of a failed update end in a clear error with nothing changed.
std::optional<AppError> check_writable(Folders& folders, const Lists& lists) {
    const int root = folders.root.get();
    std::set<std::string> checked;
    const auto writable = [&](const std::string& rel) -> std::optional<AppError> {
        if (!checked.insert(rel).second) return std::nullopt;
        if (::faccessat(root, rel.empty() ? "." : rel.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) return std::nullopt;
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;  // made by the merge, or the merge fails on it
        const std::string where = rel.empty() ? folders.root_path.string() : (folders.root_path / rel).string();
        return AppError{"io", "The game's folder can't be changed (" + utf8_lossy(where) + "): " + disk_error_words(errno_code()), 0};
    };
    if (auto refused = writable("")) return refused;
    if (auto refused = writable(folders.install_name)) return refused;
    for (const FileEntry& entry : lists.entries) {
        auto rel = normalize_entry_path(entry.p);
        if (!rel) continue;
        for (std::string folder = parent_of(*rel); !folder.empty(); folder = parent_of(folder)) {
            if (auto refused = writable(folders.install_name + "/" + folder)) return refused;
        }
    }
    return std::nullopt;
}

void save_journal(Folders& folders, const PlacementJournal& journal, bool persist, std::error_code& error) {
    if (persist) error = write_journal(folders.root.get(), journal);
}

// The journal's placement carried forward to the new build: one rename for a first
// install, else the merge and, when it fails, the merge undone and the folder swapped.
Result<void> go_forward(Folders& folders, PlacementJournal& journal, const Lists& lists, bool persist) {
    const int root = folders.root.get();
    if (journal.mode == JournalMode::swap) return swap_forward(folders, journal.trash, lists);
    if (journal.backup.empty()) {
        Probe exists;
        const bool staged = exists(root, folders.staging_rel);
        const bool installed = exists(root, folders.install_name);
        if (exists.error) return io_error_at("examine", shown_at(folders, exists.where), exists.error);
        if (!staged && installed) return {};
        const std::string move = "move " + shown_at(folders, folders.staging_rel) + " to";
        if (installed) return io_error_at(move, shown_at(folders, folders.install_name), errno_code(EEXIST));
        if (auto failed = rename_at(root, folders.staging_rel, root, folders.install_name, false)) {
            return io_error_at(move, shown_at(folders, folders.install_name), failed);
        }
        journal_step("move");
        return {};
    }
    std::error_code error;
    if (journal.mode == JournalMode::forward) {
        auto merged = merge_forward(folders, journal.backup, lists);
        if (merged) return merged;
        // Undone first, on the way to the swap (a journal going back that names a trash
        // folder is still going forward).
        journal.mode = JournalMode::back;
        journal.trash = journal.backup.ends_with(kBackupSuffix)
                            ? journal.backup.substr(0, journal.backup.size() - kBackupSuffix.size())
                            : trash_rel_for(folders);
        save_journal(folders, journal, persist, error);
        if (error) return io_error_at("write", shown_at(folders, journal_rel(folders.install_name)), error);
    }
    if (auto back = merge_back(folders, journal.backup, lists); !back) return back;
    journal.mode = JournalMode::swap;
    save_journal(folders, journal, persist, error);
    if (error) return io_error_at("write", shown_at(folders, journal_rel(folders.install_name)), error);
    journal_step("journal-swap");
    return swap_forward(folders, journal.trash, lists);
}

// The journal's placement taken back to the previous build.
Result<void> go_back(Folders& folders, PlacementJournal& journal, const Lists& lists, bool persist) {
    if (journal.mode == JournalMode::swap) return swap_back(folders, journal.trash, lists);
    std::error_code error;
    if (journal.mode != JournalMode::back || !journal.trash.empty()) {
        journal.mode = JournalMode::back;
        journal.trash.clear();
        save_journal(folders, journal, persist, error);
        // Unrecorded, the journal still goes forward, which the next start can finish too.
    }
    if (!journal.backup.empty()) return merge_back(folders, journal.backup, lists);
    const int root = folders.root.get();
    Probe exists;
    const bool staged = exists(root, folders.staging_rel);
    const bool installed = exists(root, folders.install_name);
    if (exists.error) return io_error_at("examine", shown_at(folders, exists.where), exists.error);
    if (staged || !installed) return {};
    if (auto failed = rename_at(root, folders.install_name, root, folders.staging_rel, false)) {
        return io_error_at("move " + shown_at(folders, folders.install_name) + " back to", shown_at(folders, folders.staging_rel), failed);
    }
    return {};
}

// Flushes the install root's file system: the moved files' data and every rename.
std::error_code sync_root(int root) {
    if (::syncfs(root) != 0) return errno_code();
    return {};
}

// The folder's record when it is the journalled one (its `dir` aside: that is where it
// was read). `failure` and `bytes` as read_record_at sets them.
std::optional<InstallRecord> held_record(const Folders& folders, const InstallRecord& record, std::error_code* failure,
                                         std::string* bytes) {
    auto on_disk = read_record_at(folders, folders.install_name, failure, bytes);
    if (!on_disk) return std::nullopt;
    InstallRecord expected = record;
    expected.dir = on_disk->dir;
    if (*on_disk != expected) return std::nullopt;
    return on_disk;
}

namespace {

// The journalled record as the placement wrote it.
std::optional<std::string> record_text_of(const InstallRecord& record) {
    try {
        return serialize_install_record(record);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Where the game folder holds the new build's file list (the journal moved its files in)
// but not its record, the journalled record is written again through the one atomic
// writer (its own temporary file, synced and renamed over the record; those a killed
// write of the record or of the file list left are cleaned first). Private to the user: a record others can change is
// never read. 1 written, 0 when the folder's list is not the new build's (nothing
// written), -1 when a look or the write failed (`error`).
int rewrite_record(const Folders& folders, const Lists& placed, const std::string& text, std::error_code& error) {
    beneath::Fd install = beneath::open_at(folders.root.get(), folders.install_name, O_RDONLY | O_DIRECTORY, 0, error);
    if (!install) return -1;
    auto listed = read_file_list_at(install.get(), error);
    if (error) return -1;
    if (!listed || listed->files != placed.entries) return 0;
    remove_dead_temp_files_at(install.get(), kInstallRecordFile);
    remove_dead_temp_files_at(install.get(), kManifestFile);
    if ((error = write_atomic_at(install.get(), kInstallRecordFile, text, true))) return -1;
    return 1;
}

}  // namespace

// What a finished placement leaves: the staging, backup and trash folders, the list's
// copy, then ".staging" and ".trash" when nothing else is in them.
void clean_up(Folders& folders, const PlacementJournal& journal, const std::vector<FileEntry>* old_list,
              PutBackReport* report) {
    const int root = folders.root.get();
    (void)beneath::remove_tree(root, folders.staging_rel);
    (void)beneath::remove_tree(root, list_copy_rel(folders));
    if (!journal.backup.empty()) dispose_old(folders, journal.backup, old_list, report);
    if (!journal.trash.empty()) dispose_old(folders, journal.trash, old_list, report);
    remove_work_dir(root, kStagingFolder);
    remove_work_dir(root, kTrashFolder);
}

// Records the placed build, puts the user's files that it displaced back into the game
// folder, and lets the journal go. An error keeps the journal. The record read back must
// be the one the placement wrote, byte for byte: any other (emptied, the old build's put
// back meanwhile) or a read that failed fails the update, and the next start settles it.
std::optional<AppError> finish(Folders& folders, const PlacementJournal& journal, const CommitInstall& commit,
                               PutBackReport* report, const Lists* placed_lists) {
    const std::string record_path = path_text(folders.root_path / folders.install_name / kInstallRecordFile);
    const auto unread = [&](const std::error_code& unseen) {
        // Whether the new build is in place is not known: nothing is recorded, and the
        // journal stays for the next start, which reads the record again.
        return AppError{"io", "The game's record " + record_path + " couldn't be read: " + disk_error_words(unseen) +
                                  ". The update is finished at the next start",
                        0};
    };
    const std::optional<std::string> written = record_text_of(journal.record);
    std::error_code unseen;
    std::string bytes;
    auto held = held_record(folders, journal.record, &unseen, &bytes);
    if (unseen) return unread(unseen);
    if (held && written && bytes != *written) held.reset();
    if (!held && placed_lists && written) {
        // The start: the new build's files are in place under their list, so the record
        // the journal names is the one they belong under.
        std::error_code failed;
        const int mended = rewrite_record(folders, *placed_lists, *written, failed);
        if (mended < 0) {
            return AppError{"io", "The game's record " + record_path + " couldn't be written again: " + disk_error_words(failed), 0};
        }
        if (mended > 0) {
            log_problem(record_path + " did not name the new build after its update; written again from the update's journal");
            held = held_record(folders, journal.record, &unseen, &bytes);
            if (unseen) return unread(unseen);
            if (held && bytes != *written) held.reset();
            if (!held) return AppError{"io", "The game's record " + record_path + " doesn't hold the new build even written again", 0};
        }
    }
    if (!held && !placed_lists) {
        return AppError{"io", "The game's record " + record_path +
                                  " doesn't hold the new build after the update (it was changed while the update wrote it). "
                                  "The update is finished at the next start",
                        0};
    }
    const bool placed = held.has_value();
    if (held && commit) {
        if (auto failed = commit(*held)) {
            return AppError{"io",
                            "The game was installed but the list of installed games couldn't be saved: " +
                                (failed.words.empty() ? disk_error_words(failed.error) : failed.words),
                            0};
        }
        journal_step("installs");
    }
    // While the journal names the backup and the trash, a kill or a failure here leaves
    // them to the next start, which puts back the rest before the journal goes. A file
    // that can't be put back stays in them, and they are only ever deleted by their lists.
    if (placed) {
        bool known = true;
        for (const std::string* rel : {&journal.backup, &journal.trash}) {
            if (!rel->empty() && put_back(folders, *rel, nullptr, report)) known = false;
        }
        if (!known || sync_root(folders.root.get())) return {};  // done; the next start puts back the rest
    }
    if (remove_journal(folders.root.get(), folders.install_name)) return {};  // done; the next start removes it
    journal_step("journal-removed");
    clean_up(folders, journal);  // what could not be put back above is reported already
    return {};
}

}  // namespace placement

using namespace placement;

namespace {

// The path an open folder was reached by.
fs::path path_of_fd(int fd) {
    const std::string path = path_of(fd);
    return path.empty() ? fs::path("(unknown)") : fs::path(path);
}

}  // namespace

Result<void> prepare_staging(int install_root) {
    if (auto refused = check_install_root(install_root, path_of_fd(install_root))) return *refused;
    std::error_code error;
    if (open_private_dir(install_root, kStagingFolder, true, error)) return {};
    if (is_folder_refusal(error)) return AppError{"install_dir", folder_error_text(error, path_of_fd(install_root)), 0};
    // A look at the folder that failed names the folder itself.
    if (error.category() != std::system_category()) return AppError{"io", error.message(), 0};
    return AppError{"io", "The folder " + path_text(path_of_fd(install_root) / kStagingFolder) + " " + open_failure_words(error.value()), 0};
}

namespace placement {

// What the launcher places passes its own rule (disk/trust.h), whatever the umask and
// the archive's modes: no write bit for others, a group write bit only for the user's
// private group. Walks the staged folder without following links.
std::error_code tighten_modes(int staged) {
    std::vector<std::pair<beneath::Fd, std::string>> pending;
    pending.emplace_back(beneath::Fd(::fcntl(staged, F_DUPFD_CLOEXEC, 0)), std::string());
    struct stat top {};
    if (!pending.back().first || ::fstat(staged, &top) != 0) return errno_code();
    if (const mode_t wanted = trusted_mode(top.st_mode, top.st_gid); wanted != (top.st_mode & 07777)) {
        if (::fchmod(staged, wanted) != 0) return errno_code();
    }
    while (!pending.empty()) {
        auto [dir, rel] = std::move(pending.back());
        pending.pop_back();
        std::vector<std::string> names;
        if (!beneath::for_each_entry(dir.get(), "", [&](std::string_view name, bool) { names.emplace_back(name); })) {
            return errno_code(errno ? errno : EIO);
        }
        for (const std::string& name : names) {
            struct stat st {};
            if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno_code();
            if (S_ISLNK(st.st_mode)) continue;
            const mode_t wanted = trusted_mode(st.st_mode, st.st_gid);
            // Not a link (checked above, in a folder only this user can change).
            if (wanted != (st.st_mode & 07777) && ::fchmodat(dir.get(), name.c_str(), wanted, 0) != 0) return errno_code();
            if (S_ISDIR(st.st_mode)) {
                beneath::Fd child(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!child) return errno_code();
                pending.emplace_back(std::move(child), rel.empty() ? name : rel + "/" + name);
            }
        }
    }
    return {};
}

}  // namespace placement

Result<void> place_install(const fs::path& install_root, const fs::path& staging, const fs::path& install_folder,
                           const std::vector<FileEntry>& entries) {
    Folders folders;
    if (auto error = open_folders(install_root, staging, install_folder, folders)) return *error;
    PlacementJournal journal{folders.install_name, folders.staging_rel, "", {}, "", JournalMode::forward};
    const Lists lists = lists_of(entries, false);
    // The record files are not moved here: the folder's list stays the old build's.
    std::vector<FileEntry> old_list;
    Probe exists;
    const bool updating = exists(folders.root.get(), folders.install_name);
    if (exists.error) return io_error_at("examine", shown_at(folders, exists.where), exists.error);
    if (updating) {
        journal.backup = backup_rel_for(folders);
        if (auto refused = check_clashes(folders, lists)) return *refused;
        std::error_code error;
        beneath::Fd install = beneath::open_at(folders.root.get(), folders.install_name, O_RDONLY | O_DIRECTORY, 0, error);
        if (!install) return io_error_at("open", shown_at(folders, folders.install_name), error);
        auto listed = read_old_list(install.get());
        if (!listed) return listed.error();
        old_list = std::move(*listed);
    }
    if (auto moved = go_forward(folders, journal, lists, false); !moved) {
        (void)go_back(folders, journal, lists, false);
        return moved;
    }
    clean_up(folders, journal, &old_list);
    return {};
}

namespace {

// A placement refused before its journal was written: its staging folder (open as
// `staged`) goes at once, through that descriptor, and so does its list's copy; the name
// in ".staging" only while it still names that very folder. Kept when a journal of the
// game that was there before (and could not be settled) names it: that one may need it.
void discard_staging(const Folders& folders, int staged) {
    const int root = folders.root.get();
    Probe exists;
    if (exists(root, journal_rel(folders.install_name)) || exists.error) {
        std::error_code failure;
        auto earlier = read_journal(root, folders.install_name, &failure);
        if (failure || (earlier && earlier->staging == folders.staging_rel)) return;
    }
    std::vector<std::string> names;
    if (!beneath::for_each_entry(staged, "", [&](std::string_view name, bool) { names.emplace_back(name); })) return;
    for (const std::string& name : names) {
        if (beneath::remove_entry(staged, name)) return;
    }
    std::error_code error;
    beneath::Fd parent = beneath::open_at(root, kStagingFolder, O_RDONLY | O_DIRECTORY, 0, error);
    if (!parent) return;
    const std::string leaf = leaf_of(folders.staging_rel);
    struct stat made {};
    struct stat named {};
    if (::fstat(staged, &made) == 0 && ::fstatat(parent.get(), leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(made, named)) {
        (void)::unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR);
    }
    const std::string copy = leaf_of(list_copy_rel(folders));
    struct stat st {};
    if (::fstatat(parent.get(), copy.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        (void)::unlinkat(parent.get(), copy.c_str(), 0);
    }
    parent.reset();
    remove_work_dir(root, kStagingFolder);
}

}  // namespace

Result<void> place_build(const fs::path& install_root, const fs::path& staging, const fs::path& install_folder,
                         const std::vector<FileEntry>& entries, const InstallRecord& record, const CommitInstall& commit,
                         int install_root_fd, PutBackReport* report) {
    Folders folders;
    if (auto error = open_folders(install_root, staging, install_folder, folders, install_root_fd)) return *error;
    const int root = folders.root.get();
    std::error_code error;
    RootLock lock = RootLock::acquire(root, error);
    if (!lock) return AppError{is_folder_refusal(error) ? "install_dir" : "io", folder_error_text(error, install_root), 0};
    if (auto prepared = prepare_staging(root); !prepared) return prepared;

    // Until the journal names it, the staging folder is this placement's alone: a refusal
    // before then removes it at once, through the folder opened here.
    beneath::Fd unjournalled = beneath::open_at(root, folders.staging_rel, O_RDONLY | O_DIRECTORY, 0, error);
    const auto refuse = [&](AppError refusal) -> AppError {
        if (unjournalled) discard_staging(folders, unjournalled.get());
        return refusal;
    };

    // An unfinished placement of this game goes first: its journal must not be lost.
    Probe exists;
    const bool unfinished = exists(root, journal_rel(folders.install_name));
    if (exists.error) return refuse(io_error_at("examine", shown_at(folders, exists.where), exists.error));
    if (unfinished) {
        std::error_code failure;
        auto earlier = read_journal(root, folders.install_name, &failure);
        if (!earlier && !failure) {
            // No journal of the launcher's (damaged, or not the user's own file): nothing can
            // ever finish it, so it does not stop this install, which puts the new build in
            // place over whatever the folder holds. What it named in ".trash" is disposed of
            // by its lists like any leftover.
            const std::string where = utf8_lossy((folders.root_path / journal_rel(folders.install_name)).string());
            std::string kept;
            if (auto failed = drop_foreign_journal(root, folders.install_name, kept)) {
                return refuse(AppError{"io", where + " is no journal of the launcher's and can't be taken away: " + io_error_text(failed), 0});
            }
            log_problem((kept.empty() ? "removed " + where
                                      : "set aside " + where + " whole as " +
                                            utf8_lossy((folders.root_path / kStagingFolder / kept).string())) +
                        ": it is no journal of the launcher's, so nothing can finish it");
        } else {
            std::string why;
            if (!earlier) why = unreadable_journal_words(install_root, folders.install_name, failure);
            if (!earlier || !recover_one(install_root, std::move(*earlier), commit, root, nullptr, &why)) {
                return refuse(AppError{"io",
                                       "An earlier update of this game could neither be finished nor undone: " + why +
                                           ". Once that is out of the way (or the disk is fixed), install or update the "
                                           "game again: the earlier update is finished first",
                                       0});
            }
        }
    }

    // The new file list and record go into the staging folder first (under their own
    // names: a build's files can never be in their way), with a copy of the list beside
    // the journal; the journal points at them.
    std::string list_text, record_text;
    try {
        list_text = render_manifest(Manifest{entries});
        record_text = serialize_install_record(record);
    } catch (const std::exception& e) {
        return refuse(AppError{"json", e.what(), 0});
    }
    if (list_text.size() > kManifestCap) return refuse(manifest_too_large_error());
    if (record_text.size() > kRecordFileCap) return refuse(AppError{"io", "The game's record is too large to be saved", 0});
    // Failures name the file or folder (a full disk says so).
    beneath::Fd staged = beneath::open_at(root, folders.staging_rel, O_RDONLY | O_DIRECTORY, 0, error);
    if (!staged) return refuse(io_error_at("open", shown_at(folders, folders.staging_rel), error));
    beneath::Fd staging_parent = beneath::open_at(root, kStagingFolder, O_RDONLY | O_DIRECTORY, 0, error);
    if (!staging_parent) return refuse(io_error_at("open", shown_at(folders, kStagingFolder), error));
    const std::string copy_name = leaf_of(list_copy_rel(folders));
    if (auto failed = beneath::write_synced_file(staged.get(), kManifestFile, list_text)) {
        return refuse(io_error_at("write", shown_at(folders, folders.staging_rel + "/" + kManifestFile), failed));
    }
    if (auto failed = beneath::write_synced_file(staged.get(), kInstallRecordFile, record_text)) {
        return refuse(io_error_at("write", shown_at(folders, folders.staging_rel + "/" + kInstallRecordFile), failed));
    }
    if (auto failed = beneath::write_synced_file(staging_parent.get(), copy_name, list_text, 0600)) {
        return refuse(io_error_at("write", shown_at(folders, list_copy_rel(folders)), failed));
    }
    if (auto failed = tighten_modes(staged.get())) return refuse(io_error_at("set the modes in", shown_at(folders, folders.staging_rel), failed));
    if (auto failed = beneath::fsync_fd(staged.get())) return refuse(io_error_at("write", shown_at(folders, folders.staging_rel), failed));

    // A first install moves the whole folder; an update merges, keeping what it replaces.
    const Lists lists = lists_of(entries);
    PlacementJournal journal{folders.install_name, folders.staging_rel, "", record, "", JournalMode::forward};
    const bool update = exists(root, folders.install_name);
    if (exists.error) return refuse(io_error_at("examine", shown_at(folders, exists.where), exists.error));
    if (update) {
        // Another user's folder, or one others can change, is no installed game to update.
        struct stat st {};
        std::error_code failed;
        if (stat_at(root, folders.install_name, st, failed) != 1) {
            return refuse(io_error_at("examine", shown_at(folders, folders.install_name), failed ? failed : errno_code(ENOENT)));
        }
        if (S_ISLNK(st.st_mode)) {
            // The user's link to a folder elsewhere: an update is never placed through it.
            // One that leads nowhere now (a disk that is not there) is kept for the game on
            // it; the words say how to go on.
            const std::string at = utf8_lossy((folders.root_path / folders.install_name).native());
            const GameFolder game = open_game_folder_at(root, folders.root_path / folders.install_name);
            if (game.leads_nowhere()) {
                return refuse(AppError{"install_dir", "The game's folder " + at + " is a link to " + path_text(game.target) +
                                                          ", which is not there; connect the disk it leads to, or remove the link "
                                                          "to install the game here",
                                       0});
            }
            return refuse(AppError{"install_dir", "The game's folder " + at +
                                                      " is a link to another folder, and an update is never placed through a link; "
                                                      "uninstall the game and install it again",
                                   0});
        }
        if (!S_ISDIR(st.st_mode) || !is_trusted_entry(st)) {
            return refuse(AppError{"install_dir", "The game's folder " + utf8_lossy((folders.root_path / folders.install_name).native()) +
                                               " is not a folder of your own that only you can change; move it away, or choose another install folder", 0});
        }
        // Leftovers of this process's earlier placement of the game (the sweep takes
        // those of other processes): disposed of by their lists like any; where the user's
        // files stay in one, this placement's backup and trash take other names.
        for (int attempt = 0;; ++attempt) {
            if (attempt > 0) folders.trash_id = std::to_string(::getpid()) + std::to_string(attempt);
            journal.backup = backup_rel_for(folders);
            dispose_old(folders, journal.backup);
            dispose_old(folders, trash_rel_for(folders));
            const bool backup_taken = exists(root, journal.backup);
            const bool taken = backup_taken || exists(root, trash_rel_for(folders));
            if (exists.error) return refuse(io_error_at("examine", shown_at(folders, exists.where), exists.error));
            if (!taken) break;
            if (attempt == 99) {
                return refuse(io_error_at("make", shown_at(folders, backup_taken ? journal.backup : trash_rel_for(folders)), errno_code(EEXIST)));
            }
        }
        if (auto refused = check_writable(folders, lists)) return refuse(*refused);
        if (auto refused = check_clashes(folders, lists)) return refuse(*refused);
    }
    if (auto failed = write_journal(root, journal)) return io_error_at("write", shown_at(folders, journal_rel(folders.install_name)), failed);
    journal_step("journal");

    auto moved = go_forward(folders, journal, lists, true);
    if (moved) {
        if (auto failed = sync_root(root)) moved = io_error_at("write the new build to the disk holding", path_text(folders.root_path), failed);
    }
    if (!moved) {
        // Back to the previous build; where that fails too, the journal stays and the next
        // start finishes the placement one way or the other.
        if (go_back(folders, journal, lists, true) && !sync_root(root) && !remove_journal(root, folders.install_name)) {
            clean_up(folders, journal);
        }
        return moved;
    }
    journal_step("placed");
    if (auto failed = finish(folders, journal, commit, report)) return *failed;
    return {};
}

}  // namespace zv
