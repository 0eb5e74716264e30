// The launcher's one way to replace a file: a temporary file of its own beside the
// target, written, synced and renamed over it; the folder synced after. The temporary
// names, and the cleaning of those a killed writer left behind.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace zv {

// Writes to a temporary file of its own beside the target (temp_path_for, locked with
// flock(2) by this call until it is renamed), syncs, renames over the target and syncs
// the folder, so that the new content survives a power cut once
// this returns; a failed sync fails the write (a failed file sync before anything is
// renamed). The temporary file is created by this call (O_EXCL | O_NOFOLLOW: a name
// already taken, a link included, is passed over for the next one), so the write never
// lands outside the folder, and it is removed again when the write fails (only while its
// name still leads to the file this call made). Its mode is set
// by this call, whatever the umask: 0600 when `private_file`, else 0644 (never writable by
// the group or others). Two writes of one target, from any threads or processes, never
// mix. Returns the first file-system error, or an empty error_code.
std::error_code write_atomic(const std::filesystem::path& path, std::string_view bytes, bool private_file = false);

// The same beneath the open folder `dir`, for the entry `name` directly in it: the
// temporary file is created there (O_EXCL | O_NOFOLLOW), renamed over `name` with renameat
// (a link at `name` is replaced, never followed) and the folder synced. Without `durable`
// nothing is synced (write_replacing_unsynced).
std::error_code write_atomic_at(int dir, const std::string& name, std::string_view bytes, bool private_file = false,
                                bool durable = true);

namespace files_testing {
// Called by every atomic write just before its temporary file `temp` (in `dir`) is renamed
// into place; tests look at the temporary file there. Not thread-safe: set it while no
// write runs.
void set_before_rename(std::function<void(int dir, const std::string& temp)> hook);
// Called by a write that failed just before it removes its temporary file `temp` (in
// `dir`); tests swap what stands at that name there. Not thread-safe: set it while no
// write runs.
void set_before_remove(std::function<void(int dir, const std::string& temp)> hook);
}  // namespace files_testing

namespace files_testing {
// Called by the removal of dead temporary files once it holds the lock of the file `temp`
// (in `dir`), before it looks at that name again; tests swap what stands there. Not
// thread-safe: set it while no removal runs.
void set_dead_temp_locked(std::function<void(int dir, const std::string& temp)> hook);
}  // namespace files_testing

// Syncs a folder's entries to disk (what was renamed or created in it).
std::error_code sync_folder(const std::filesystem::path& folder);

// A temporary path beside `target` that no other call, thread or process uses: the
// target's name with its extension (a leading dot is none) replaced by
// "<pid>-<n>.tmp~", n counting this process's temporary names ("settings.json" ->
// "settings.4242-7.tmp~").
std::filesystem::path temp_path_for(const std::filesystem::path& target);
// The same as a name alone ("settings.json" -> "settings.4242-7.tmp~").
std::string temp_name_for(std::string_view name);

// Removes the temporary files of the target `name` in the open folder `dir`
// (temp_name_for's names) that a write of a process no longer running left behind (it was
// killed mid-write). The caller holds the lock that every writer of the target holds: no
// writer is then between its temporary file and its rename. A file is removed only when
// its process id names no process here and the lock its writer holds on it until the
// rename can be taken at once: a file of a running process (or of this one) is never
// removed, nor one of a live process in another PID namespace whose id means nothing
// here; nor is anything not named exactly so, nor anything but the user's own regular
// file. An unreadable folder: nothing happens.
void remove_dead_temp_files_at(int dir, const std::string& name);
// The same for the temporary files of every target in `dir` (a cache folder, whose
// writers hold no lock of the target: a writer's own lock on its file still keeps it).
void remove_all_dead_temp_files_at(int dir);

// Replaces a file by renaming a fresh temporary file over it, as write_atomic does (a
// temporary name of its own, created the same way, two writes of one target never mix), but syncs
// nothing: readers see the old or the new content whole, yet after a power cut the file
// may be missing, empty or torn. For files that are fetched again when lost (caches),
// whose readers take a torn file for a missing one.
std::error_code write_replacing_unsynced(const std::filesystem::path& path, std::string_view bytes,
                                         bool private_file = false);

}  // namespace zv
