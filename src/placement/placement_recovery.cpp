// The start-up recovery: every journalled placement finished one way or the other.
#include "placement/placement_steps.h"
#include "placement/placement.h"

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

// The new build's file list for a journal: the copy beside it, else the staging folder's.
// `failure` is set when a look at either failed (not when it is missing or no list).
std::optional<Manifest> journalled_list(const Folders& folders, const PlacementJournal& journal, std::error_code& failure) {
    std::error_code error;
    beneath::Fd staging = open_private_dir(folders.root.get(), kStagingFolder, false, error);
    if (!staging && error != std::errc::no_such_file_or_directory && !failure) failure = error;
    if (staging) {
        if (auto copy = read_file_list_at(staging.get(), error, leaf_of(list_copy_rel(folders)))) return copy;
        if (error && !failure) failure = error;
    }
    if (auto staged = read_manifest_at(folders, folders.staging_rel, error)) return staged;
    if (!failure) failure = error;
    // A journal of an earlier version whose list already moved with the record.
    if (held_record(folders, journal.record)) {
        auto moved = read_manifest_at(folders, folders.install_name, error);
        if (!failure) failure = error;
        return moved;
    }
    return std::nullopt;
}

bool folders_of(const fs::path& install_root, const PlacementJournal& journal, Folders& out, int root_fd) {
    std::error_code error;
    out.root_path = install_root;
    out.root = root_or_copy(install_root, root_fd, error);
    out.staging_rel = journal.staging;
    out.install_name = journal.slug;
    return out.root && folders_valid(out);
}

// The folders a journal names are trusted only when each is a folder (never a link) of the
// running user's own that nobody else can write into.
// `error` says when a look failed (then nothing is known, and the journal waits); `where`,
// when false, is the folder (from the root) that failed the look or is not trusted.
bool folders_are_ours(const Folders& folders, const PlacementJournal& journal, std::error_code& error, std::string& where) {
    const int root = folders.root.get();
    if (!open_private_dir(root, kTrashFolder, false, error)) {
        if (error == std::errc::no_such_file_or_directory) {
            error.clear();
        } else {
            if (is_folder_refusal(error)) error.clear();
            where = kTrashFolder;
            return false;
        }
    }
    for (const std::string* rel : {&journal.staging, &journal.trash, &journal.backup}) {
        struct stat st {};
        if (rel->empty()) continue;
        const int found = stat_at(root, *rel, st, error);
        if (found < 0 || (found == 1 && (!S_ISDIR(st.st_mode) || !is_trusted_entry(st)))) {
            where = *rel;
            return false;
        }
    }
    return true;
}

// A journal whose game folder no step can work on any more: the folder is gone (deleted by
// hand, or uninstalled by an earlier version) or is no folder of its own (a link, a file),
// where the journal's state needs one. True when that is so; then the journal is settled
// without the folder: the new build's staging folder goes, the old build's backup is
// deleted by its list, a swapped-out old folder comes back when its place is free (else it
// too is deleted by its list, keeping what the list does not name), and the journal goes.
// `why`, when true but not settled: the failure that stopped it, naming its path.
bool settle_orphan(Folders& folders, const PlacementJournal& journal, bool& settled, PutBackReport* report, std::string& why) {
    settled = false;
    const int root = folders.root.get();
    struct stat st {};
    std::error_code error;
    const int found = stat_at(root, folders.install_name, st, error);
    if (found < 0) return false;
    if (found == 1 && S_ISDIR(st.st_mode)) return false;
    Probe exists;
    const bool staged = exists(root, journal.staging);
    const bool trashed = !journal.trash.empty() && exists(root, journal.trash);
    if (exists.error) return false;
    if (found == 0) {
        // The states in which the folder is legitimately missing for a moment.
        if (journal.trash.empty() && journal.backup.empty() && staged) return false;  // before a first install's rename
        if (trashed && staged) return false;                                         // between the swap's two renames
    }
    if (trashed && found == 0) {
        if (auto failed = rename_at(root, journal.trash, root, folders.install_name, false)) {
            why = "the previous build " + path_text(folders.root_path / journal.trash) + " can't be put back: " + disk_error_words(failed);
            return true;
        }
    } else if (trashed) {
        dispose_old(folders, journal.trash, nullptr, report);
    }
    if (!journal.backup.empty()) dispose_old(folders, journal.backup, nullptr, report);
    if (auto failed = sync_root(root)) {
        why = io_error_at("sync", path_text(folders.root_path), failed).message;
        return true;
    }
    if (auto failed = remove_journal(root, journal.slug)) {
        why = io_error_at("delete", path_text(folders.root_path / journal_rel(journal.slug)), failed).message;
        return true;
    }
    (void)beneath::remove_tree(root, journal.staging);
    (void)beneath::remove_tree(root, list_copy_rel(folders));
    remove_work_dir(root, kStagingFolder);
    remove_work_dir(root, kTrashFolder);
    log_problem("settled the unfinished update of " + utf8_lossy(journal.slug) + ": its game folder " +
                path_text(folders.root_path / folders.install_name) + " " +
                (found == 0 ? std::string("is gone") : std::string("is no folder any more")) +
                (trashed && found == 0 ? "; the previous build was put back" : ""));
    settled = true;
    return true;
}

std::string unreadable_journal_words(const fs::path& install_root, std::string_view slug, const std::error_code& failure) {
    return "its journal " + path_text(install_root / journal_rel(slug)) + " can't be read: " +
           (failure ? disk_error_words(failure) : std::string("it is no journal of the launcher's"));
}

// Finishes one journalled placement, forward when it was going forward (else back when
// that fails), back when a step had failed. True when the journal is gone.
bool recover_one(const fs::path& install_root, PlacementJournal journal, const CommitInstall& commit, int root_fd,
                 PutBackReport* report, std::string* why) {
    const std::string slug = utf8_lossy(journal.slug);
    // What stops it, for the log and for the answer of the install that waits on it.
    const auto stopped = [&](const std::string& line, const std::string& words) {
        log_problem(line);
        if (why) *why = words;
    };
    Folders folders;
    if (!folders_of(install_root, journal, folders, root_fd)) {
        if (why) *why = "the install folder " + path_text(install_root) + " can't be opened to work on it";
        return false;
    }
    // Each line names the journal that waits; a failure, its own path too.
    const auto kept = [&](const std::string& failure) {
        stopped("unfinished update of " + slug + " kept for the next start (" + path_text(install_root / journal_rel(journal.slug)) +
                    "): " + failure,
                failure);
    };
    std::error_code unseen;
    std::string where;
    if (!folders_are_ours(folders, journal, unseen, where)) {
        if (unseen) {
            kept(failure_at("examine", install_root / where, unseen));
        } else {
            stopped("left alone: a folder of " + slug + "'s unfinished update is not the launcher's own: " + path_text(install_root / where),
                    path_text(install_root / where) + " is not the launcher's own folder");
        }
        return false;
    }
    bool settled = false;
    std::string unsettled;
    if (settle_orphan(folders, journal, settled, report, unsettled)) {
        if (!settled) {
            kept("its game folder " + path_text(install_root / journal.slug) + " is missing or no folder, and it can't be settled yet" +
                 (unsettled.empty() ? std::string() : ": " + unsettled));
        }
        return settled;
    }
    std::error_code unread;
    auto list = journalled_list(folders, journal, unread);
    if (!list) {
        const std::string where = " can't be read (" + path_text(install_root / list_copy_rel(folders)) + ", " +
                                  path_text(install_root / journal.staging / kManifestFile) +
                                  "): " + (unread ? disk_error_words(unread) : std::string("neither is there as a file list"));
        stopped("left alone: the file list of " + slug + "'s unfinished update" + where, "its file list" + where);
        return false;
    }
    const Lists lists = lists_of(std::move(list->files));
    const bool forward = journal.mode != JournalMode::back || !journal.trash.empty();
    Result<void> done = forward ? go_forward(folders, journal, lists, true) : go_back(folders, journal, lists, true);
    if (done && forward) {
        if (auto failed = sync_root(folders.root.get())) done = io_error_at("sync", path_text(install_root), failed);
    }
    if (!done && forward) {
        if (auto back = go_back(folders, journal, lists, true); back) {
            done = {};
            journal.mode = JournalMode::back;
        }
    }
    if (!done) {
        kept(done.error().message);
        return false;
    }
    if (journal.mode == JournalMode::back) {
        if (auto failed = sync_root(folders.root.get())) {
            kept(io_error_at("sync", path_text(install_root), failed).message);
            return false;
        }
        if (auto failed = remove_journal(folders.root.get(), journal.slug)) {
            kept(io_error_at("delete", path_text(install_root / journal_rel(journal.slug)), failed).message);
            return false;
        }
        clean_up(folders, journal, nullptr, report);
        return true;
    }
    if (auto failed = finish(folders, journal, commit, report, &lists)) {
        kept(failed->message);
        return false;
    }
    Probe exists;
    const bool left = exists(folders.root.get(), journal_rel(journal.slug));
    if (left || exists.error) {
        const fs::path journal_path = install_root / journal_rel(journal.slug);
        if (why) *why = left ? "its journal " + path_text(journal_path) + " is still there" : failure_at("examine", journal_path, exists.error);
        return false;
    }
    return true;
}

}  // namespace placement

using namespace placement;

std::error_code settle_placement(int install_root_fd, const fs::path& install_root, const std::string& slug, std::string* why) {
    Probe exists;
    const bool unfinished = exists(install_root_fd, journal_rel(slug));
    if (exists.error) {
        if (why) *why = failure_at("examine", install_root / exists.where, exists.error);
        return exists.error;
    }
    if (!unfinished) return {};
    std::error_code failure;
    auto journal = read_journal(install_root_fd, slug, &failure);
    if (!journal) {
        log_problem("an unfinished update's journal can't be read: " + path_text(install_root / journal_rel(slug)) +
                    (failure ? ": " + io_error_text(failure) : std::string(": it is no journal of the launcher's")));
        if (why) *why = unreadable_journal_words(install_root, slug, failure);
        return failure ? failure : errno_code(EBADMSG);
    }
    if (!recover_one(install_root, std::move(*journal), {}, install_root_fd, nullptr, why)) return errno_code(EIO);
    return {};
}

namespace {

// The record of the game folder `slug` once its placement is settled. A link at the game
// folder's own name (the user's choice of another disk) is followed here, as Play and the
// uninstall follow it; the start judges the folder it leads to before listing the game.
std::optional<InstallRecord> recovered_record(const Folders& folders, const std::string& slug, std::error_code& unseen) {
    if (auto record = read_record_at(folders, slug, &unseen)) return record;
    if (unseen || slug.find('/') != std::string::npos) return std::nullopt;
    struct stat st {};
    if (::fstatat(folders.root.get(), slug.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) unseen = errno_code();
        return std::nullopt;
    }
    if (!S_ISLNK(st.st_mode)) return std::nullopt;
    Folders target;
    target.root_path = folders.root_path / slug;
    target.root.reset(::openat(folders.root.get(), slug.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target.root) {
        // A link leading nowhere, or to no folder, is an answer; anything else is not.
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) unseen = errno_code();
        return std::nullopt;
    }
    auto record = read_record_at(target, ".", &unseen);
    if (record) record->dir = path_text(folders.root_path / slug);
    return record;
}

}  // namespace

std::vector<RecoveredInstall> recover_placements(const fs::path& install_root, const CommitInstall& commit, bool* skipped) {
    std::vector<RecoveredInstall> out;
    if (skipped) *skipped = false;
    std::error_code error;
    beneath::Fd root = beneath::open_dir(install_root, error);
    if (!root) return out;
    beneath::Fd staging = open_private_dir(root.get(), kStagingFolder, false, error);
    if (!staging) {
        if (is_folder_refusal(error)) log_problem(path_text(install_root) + ": " + io_error_text(error));
        // Not looked at: whatever it holds is tried again at the next start.
        else if (error != std::errc::no_such_file_or_directory) {
            log_problem("no unfinished update finished: " + failure_at("open", install_root / kStagingFolder, error));
        }
        return out;  // no ".staging": nothing was interrupted
    }
    RootLock lock = RootLock::try_acquire(root.get(), error);
    if (!lock) {
        if (skipped) *skipped = true;
        return out;  // another launcher works here; its own start recovers what it left
    }
    std::vector<std::string> slugs;
    if (!beneath::for_each_entry(root.get(), kStagingFolder, [&](std::string_view name, bool is_dir) {
            if (!is_dir && name.ends_with(kJournalSuffix)) slugs.emplace_back(name.substr(0, name.size() - kJournalSuffix.size()));
        })) {
        log_problem(path_text(install_root / kStagingFolder) + ": the unfinished updates can't all be listed: " +
                    disk_error_words(errno_code(errno ? errno : EIO)));
    }
    for (const std::string& slug : slugs) {
        std::error_code failure;
        auto journal = read_journal(root.get(), slug, &failure);
        if (!journal) {
            log_problem("left alone: an unfinished update's journal can't be read: " + path_text(install_root / journal_rel(slug)) +
                        (failure ? ": " + disk_error_words(failure) : std::string()));
            continue;
        }
        PutBackReport kept;
        if (!recover_one(install_root, *journal, commit, root.get(), &kept)) continue;
        Folders folders;
        folders.root_path = install_root;
        folders.root.reset(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
        // A record that can't be read is no game gone: the list of installed games keeps
        // what it says of it.
        std::error_code unseen = folders.root ? std::error_code() : errno_code();
        auto record = folders.root ? recovered_record(folders, slug, unseen) : std::nullopt;
        if (unseen) {
            log_problem("the record of " + utf8_lossy(slug) + " can't be read after its unfinished update was settled: " +
                        path_text(install_root / slug / kInstallRecordFile) + ": " + io_error_text(unseen));
            continue;
        }
        out.push_back(RecoveredInstall{slug, std::move(record), std::move(kept)});
    }
    return out;
}

}  // namespace zv
