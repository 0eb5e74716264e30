// What keeps two launchers (two sessions sharing one home, say) from working in one install
// root at once, and what tells the launcher's own folders there from anything else.
//
// RootLock: an advisory lock (flock) on the install root's ".zorvane.lock". Placement,
// uninstall and the unpacking before a placement hold it; the start-up recovery and sweep
// only try it and skip their work while another process holds it. Within one process the
// lock is shared: every holder counts, and the lock goes when the last one lets go, so the
// download worker and an uninstall of another game never wait for each other. The kernel
// drops the lock with its process, also on SIGKILL. No lock of the process is held while
// waiting for another process: a wait never holds up work in another root, and letting go
// never waits. The lock file must be the running user's own regular file that nobody else
// can change, and the root must pass the same rule (disk/trust.h).
//
// Private folders: ".staging", ".trash" and ".sweep" are made 0700 by the launcher, which
// marks each one it makes (an extended attribute, or the file ".zorvane-made" in it where
// the file system keeps none); such a folder is used only while it carries that mark, is
// the running user's and nobody else can write into it. A folder of the user's that
// carries no mark is the launcher's only when it is empty (nothing in it can be lost): it
// is then made 0700 and marked. Anything else is never used: where the folder is to be
// made it is set aside whole as "<name>.kept-<n>" and a fresh one made; elsewhere it is
// refused. Nothing in it is touched either way.
#pragma once

#include "disk/beneath.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

struct stat;

namespace zv {

inline constexpr std::string_view kRootLockFile = ".zorvane.lock";

// How an acquire waits while another process holds the root.
struct LockWait {
    // Once set, the wait ends with install_folder_errc::cancelled.
    const std::atomic<bool>* cancel = nullptr;
    // The longest wait; past it the acquire ends with install_folder_errc::busy.
    std::optional<std::chrono::milliseconds> limit;
    // Called once, when the wait begins (another process holds the root).
    std::function<void()> on_wait;
};

// The errors of the install root's lock and of the launcher's folders in it; their texts
// are sentences for the user that name what is wrong.
enum class install_folder_errc {
    cancelled = 1,          // the wait for the lock was cancelled
    busy,                   // another process held the lock for the whole wait
    root_untrusted,         // the install root is another user's or others can change it
    // For the lock file and the launcher's folders, plus the thing's index (see folder_error).
    not_ours = 16,          // a folder the launcher did not make, with something in it
    foreign = 32,           // another user's, or others can change it
    wrong_type = 48,        // a link, or not a folder (not a regular file for the lock)
};
const std::error_category& install_folder_category();
std::error_code make_error_code(install_folder_errc value);
// `kind` (not_ours, foreign, wrong_type) for one of ".staging", ".trash", ".sweep",
// ".downloads" or ".zorvane.lock".
std::error_code folder_error(install_folder_errc kind, std::string_view name);
// True for the errors of folder_error.
bool is_folder_refusal(const std::error_code& error);
// The sentence for an error of the lock or of the launcher's folders in the install root
// `root`, naming the folder or file it is about by its full path; a system error is put
// in words after the thing's path.
std::string folder_error_text(const std::error_code& error, const std::filesystem::path& root);

class RootLock {
public:
    RootLock() = default;
    RootLock(RootLock&&) noexcept = default;
    RootLock& operator=(RootLock&&) noexcept = default;
    ~RootLock();

    // Waits for the lock of the install root open as `root`, as `wait` says (by default
    // until the lock is free).
    static RootLock acquire(int root, std::error_code& error, const LockWait& wait = {});
    // Takes the lock only when no other process holds it; an empty lock otherwise.
    static RootLock try_acquire(int root, std::error_code& error);

    explicit operator bool() const { return static_cast<bool>(entry_); }

    struct Entry;

private:
    static RootLock take(int root, bool wait, const LockWait& how, std::error_code& error);
    std::shared_ptr<Entry> entry_;
};

// True for an entry the running user owns that nobody else can write (disk/trust.h).
bool is_private_entry(const struct stat& st);

// Opens the launcher's folder `name` (".staging", ".trash" or ".sweep") directly in `root`,
// never through a link: made 0700 and marked when `create` and it is missing. One that is
// not the launcher's (a link or no folder, another user's or one others can change, an
// unmarked folder with something in it) is set aside when `create` (take_set_aside_notes)
// and a fresh one made; otherwise, or when it can't be set aside, that folder_error.
// ENOENT when it is missing and not to be created.
beneath::Fd open_private_dir(int root, std::string_view name, bool create, std::error_code& error);

// Opens the install root's ".downloads", made 0700 when `create` and missing. Partial
// downloads are kept by name, never swept, so an existing folder needs no mark: it must
// be a folder (never a link) of the running user's that nobody else can write into, or
// an empty one of the user's (then made 0700). Fails as open_private_dir does.
beneath::Fd open_downloads_dir(int root, bool create, std::error_code& error);

// What open_private_dir set aside since the last call (a folder named like one of the
// launcher's that it cannot prove it made, moved whole to "<name>.kept-<n>" beside it so
// that the work goes on): one sentence each for the page, naming both paths.
std::vector<std::string> take_set_aside_notes();

// Renames the entry `name` of the folder `dir` to the first free "<name>.kept-<n>" beside
// it, never over anything (whatever it is: a folder, a file, a link). The new name, or
// empty with `error`.
std::string set_aside(int dir, std::string_view name, std::error_code& error);
// The same for the entry `from_name` of the folder `from_dir`, moved to the first free
// "<name>.kept-<n>" in `dir`.
std::string set_aside(int from_dir, std::string_view from_name, int dir, std::string_view name, std::error_code& error);

// Removes the launcher's folder `name` of `root` when nothing but its mark is in it.
void remove_work_dir(int root, std::string_view name);

namespace work_folder_testing {
// Acts as on a file system without extended attributes (exFAT, vfat, NFS). Tests only.
void pretend_no_xattrs(bool on);
// Called with a work folder that was found empty and has just been closed to others,
// before it is looked at again. Null removes it. Tests only.
void set_closed_hook(std::function<void(int folder)> hook);
}  // namespace work_folder_testing

// The names the launcher gives what it keeps in those folders.
inline constexpr std::string_view kJournalSuffix = ".journal";
bool is_staging_name(std::string_view name);      // "<slug>-<build id>"
bool is_staging_leftover(std::string_view name);  // such a folder, its list's copy, a journal's temporary file
bool is_journal_name(std::string_view name);      // "<slug>.journal"
bool is_trash_name(std::string_view name);        // "<slug>-<pid>", with "-old" or "-removed"
bool is_number(std::string_view name);            // what ".sweep" holds

// The error an install or an uninstall reports when one of those folders is not ours.
std::string foreign_folder_message(std::string_view name);

}  // namespace zv
