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

// Writes `path` through write_atomic_at beneath its folder, judged whole from "/" by the
// rule of the launcher's own folders (write_own_file: made 0700 when missing, each beneath
// a folder that passed; nothing is made or written below a folder that fails, EPERM).
// The file's mode is 0600 when `private_file`, else 0644, whatever the umask. Returns the
// first file-system error, or an empty error_code.
std::error_code write_atomic(const std::filesystem::path& path, std::string_view bytes, bool private_file = false);

// The launcher's one write-then-rename writer, for the entry `name` directly in the open
// folder `dir`: a temporary file of its own beside the target (temp_name_for, created
// O_EXCL | O_NOFOLLOW, so a name already taken, a link included, is passed over for the
// next one, and locked with flock(2) by this call until it is renamed), written, synced,
// renamed over `name` with renameat (a link at `name` is replaced, never followed) and
// the folder synced, so that the new content survives a power cut once this returns; a
// failed sync fails the write. Its mode is set by this call, whatever the umask: 0600 when
// `private_file`, else 0644. A failed write removes its temporary file (only while its
// name still leads to the file this call made). Two writes of one target, from any
// threads or processes, never mix. Without `durable` nothing is synced: readers see the
// old or the new content whole, yet after a power cut the file may be missing, empty or
// torn (for caches, fetched again when lost, whose readers take a torn file for none). A
// `secret` is written only where the disk shows the file as nobody else's to read:
// elsewhere (a disk without modes mounted open to others) nothing is written and the
// error is beneath::shown_to_others().
std::error_code write_atomic_at(int dir, const std::string& name, std::string_view bytes, bool private_file = false,
                                bool durable = true, bool secret = false);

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

}  // namespace zv
