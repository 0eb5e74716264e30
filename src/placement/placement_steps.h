// The steps of a placement (see placement/placement.h), shared by the files that make it:
// the folders it works in, the merge, the swap, the whole placement and its recovery.
// Internal to src/placement.
#pragma once

#include "ground/app_error.h"
#include "disk/beneath.h"
#include "placement/journal.h"
#include "placement/manifest.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zv::placement {

namespace fs = std::filesystem;

inline constexpr const char* kSweepFolder = ".sweep";
inline constexpr std::string_view kListCopySuffix = ".files";
inline constexpr std::string_view kBackupSuffix = "-old";
// An uninstall's game folder in ".trash" ("<name>-<pid>-uninstalling") until it proved to
// be the folder that was checked; then it is "<name>-<pid>-removed". Only the latter is
// ever deleted: a start puts the former back.
inline constexpr std::string_view kLeavingSuffix = "-uninstalling";

// The folders of one placement, opened beneath the install root without following links.
struct Folders {
    fs::path root_path;
    beneath::Fd root;
    std::string staging_rel;   // ".staging/<slug>-<id>"
    std::string install_name;  // "<slug>"
    // The number in this placement's trash and backup names (".trash/<slug>-<id>"): the
    // process id, unless a leftover of the same name could not be cleared.
    std::string trash_id;
};

// What one placement moves: the new build's files and then its two record files.
struct Lists {
    std::vector<FileEntry> entries;
    std::vector<std::string> moves;
    std::set<std::string> new_set;  // normalized paths of the new build's files
};

using beneath::Probe;
using beneath::stat_at;

int do_rename(int old_dir, const char* old_name, int new_dir, const char* new_name);
void log_problem(const std::string& text);
bool folders_valid(const Folders& folders);
// The path `rel` beneath the install root (the root itself when empty), in words for a
// message: "/home/me/Games/game/data/f0".
std::string shown_at(const Folders& folders, std::string_view rel);
// A failure at `path` in words for the log: "Couldn't <verb> <path>: <the error in words>",
// or the folder check's own sentence (which names the folder already).
std::string failure_at(std::string_view verb, const std::filesystem::path& path, const std::error_code& error);
// `root_fd`, when given, is the install root already opened and judged: the placement
// works through a copy of it, never through the root's path again.
std::optional<AppError> open_folders(const fs::path& install_root, const fs::path& staging, const fs::path& install_folder,
                                     Folders& out, int root_fd = -1);
// The root's path opened, or a copy of `root_fd` when it is given.
beneath::Fd root_or_copy(const fs::path& install_root, int root_fd, std::error_code& error);
// The record (".zorvane.json") of the folder `rel` beneath the root,
// read through the root's descriptor and never through a link; nothing when missing or
// invalid. The record's `dir` is the root's path joined with `rel`. `failure`, when
// given, is set when a look failed (opening the folder or reading the record): nothing is
// then known of the folder's record.
// `bytes`, when given, receives the record file's bytes as read.
std::optional<InstallRecord> read_record_at(const Folders& folders, const std::string& rel,
                                            std::error_code* failure = nullptr, std::string* bytes = nullptr);
// The file list of the folder `rel` beneath the root (read_file_list_at); `failure` is set
// when a list is there that was not read or a look failed (not when the folder or list is
// missing or no list).
std::optional<Manifest> read_manifest_at(const Folders& folders, const std::string& rel, std::error_code& failure);
std::string leaf_of(const std::string& rel);
std::string list_copy_rel(const Folders& folders);
std::string trash_rel_for(const Folders& folders);
std::string backup_rel_for(const Folders& folders);
std::error_code rename_at(int from_dir, std::string_view from_rel, int to_dir, std::string_view to_rel, bool create_parent);
bool same_file(const struct stat& a, const struct stat& b);
std::error_code list_tree(int dir, std::string_view rel, std::vector<std::string>& files);
std::set<std::string> normalized_set(const std::vector<FileEntry>& entries);
std::string parent_of(const std::string& rel);
std::size_t depth_of(const std::string& rel);
bool is_record_file(std::string_view rel);
Lists lists_of(std::vector<FileEntry> entries, bool with_records = true);
// The previous build's file list in the open folder `dir` (read_file_list_at): one that
// is there but can't be read fails, naming it; one that is missing or holds no list
// lists nothing.
Result<std::vector<FileEntry>> read_old_list(int dir);

// The merge (placement_merge.cpp).
Result<void> merge_forward(Folders& folders, const std::string& backup_rel, const Lists& lists);
Result<void> merge_back(Folders& folders, const std::string& backup_rel, const Lists& lists);
// The swap (placement_swap.cpp).
std::optional<AppError> check_carry(const Folders& folders);
Result<void> swap_forward(Folders& folders, const std::string& trash_rel, const Lists& lists);
Result<void> swap_back(Folders& folders, const std::string& trash_rel, const Lists& lists);
// The user's files in the old build's folder or backup (`rel` beneath the root): what the
// old build's file list does not name, matched by the exact bytes of each name. Each goes
// back into the game folder at its path, or as "<name>.old" (".old-2" .. ".old-99") when
// that is taken; one that holds the same bytes as the file now at its path is no loss and
// goes; one that can't be put back stays where it is and is logged. Never deletes anything
// else. An error when the folder or its list can't be read (nothing is then known).
// `old_list`: the old build's list when the caller has it (else the one `rel` holds).
std::error_code put_back(Folders& folders, const std::string& rel, const std::vector<FileEntry>* old_list,
                         PutBackReport* report);
// The old build's folder or backup once the placement is done: the user's files put back
// (put_back), then the old build's files deleted by the file list it holds, then its empty
// folders. What that list does not name is never deleted.
void dispose_old(Folders& folders, const std::string& rel, const std::vector<FileEntry>* old_list = nullptr,
                 PutBackReport* report = nullptr);
// Before the first move of an update: an entry of the user's where the new build needs the
// other type (a file where it needs a folder, a folder holding files the old build does
// not list where it needs a file) fails the update, naming the path; so does a file it
// must replace or remove that is marked immutable or append-only.
std::optional<AppError> check_clashes(Folders& folders, const Lists& lists);
// The placement as a whole (placement.cpp).
Result<void> go_forward(Folders& folders, PlacementJournal& journal, const Lists& lists, bool persist);
Result<void> go_back(Folders& folders, PlacementJournal& journal, const Lists& lists, bool persist);
std::error_code sync_root(int root);
std::optional<InstallRecord> held_record(const Folders& folders, const InstallRecord& record,
                                         std::error_code* failure = nullptr, std::string* bytes = nullptr);
void clean_up(Folders& folders, const PlacementJournal& journal, const std::vector<FileEntry>* old_list = nullptr,
              PutBackReport* report = nullptr);
// `placed`, given by the recovery: the new build's files the journal moved into place.
// Where the folder then holds them under their list but another record (emptied, or put
// back by someone else), the recovery writes the journalled record again; the update
// itself fails instead.
std::optional<AppError> finish(Folders& folders, const PlacementJournal& journal, const CommitInstall& commit,
                               PutBackReport* report = nullptr, const Lists* placed = nullptr);
// The recovery (placement_recovery.cpp).
// Why the journal of `slug` can't be worked on when read_journal found none: `failure`
// (the read that failed), else it is no journal of the launcher's.
std::string unreadable_journal_words(const fs::path& install_root, std::string_view slug, const std::error_code& failure);
// `report`, when given, receives where the user's displaced files went; `why`, when it
// fails, what stops it in the words of its log line (naming the file or folder).
bool recover_one(const fs::path& install_root, PlacementJournal journal, const CommitInstall& commit, int root_fd = -1,
                 PutBackReport* report = nullptr, std::string* why = nullptr);

}  // namespace zv::placement
