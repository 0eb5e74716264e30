// What keeps two launchers (two sessions sharing one home, say) from working in one install
// root at once, and what tells the launcher's own folders there from anything else.
//
// RootLock: an advisory lock (flock) on the install root's ".zorvane.lock". Placement,
// uninstall and the unpacking before a placement hold it; the start-up recovery and sweep
// only try it and skip their work while another process holds it. Within one process the
// lock is shared: every holder counts, and the lock goes when the last one lets go, so the
// download worker and an uninstall of another game never wait for each other. The kernel
// drops the lock with its process, also on SIGKILL.
//
// Private folders: ".staging", ".trash" and ".sweep" are created 0700 and trusted only
// while they are real folders owned by the running user; what lies in them is trusted only
// when it is the running user's too.
#pragma once

#include "installer/beneath.h"

#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

struct stat;

namespace zv {

inline constexpr std::string_view kRootLockFile = ".zorvane.lock";

class RootLock {
public:
    RootLock() = default;
    RootLock(RootLock&&) noexcept = default;
    RootLock& operator=(RootLock&&) noexcept = default;
    ~RootLock();

    // Waits for the lock of the install root open as `root`.
    static RootLock acquire(int root, std::error_code& error);
    // Takes the lock only when no other process holds it; an empty lock otherwise.
    static RootLock try_acquire(int root, std::error_code& error);

    explicit operator bool() const { return static_cast<bool>(entry_); }

    struct Entry;

private:
    static RootLock take(int root, bool wait, std::error_code& error);
    std::shared_ptr<Entry> entry_;
};

// True for an entry the running user owns that group and others cannot write.
bool is_private_entry(const struct stat& st);

// Opens the launcher's folder `name` (".staging", ".trash" or ".sweep") directly in `root`,
// never through a link: created 0700 when `create` and it is missing. A folder of the
// running user's that others may read or write is the launcher's only when everything in
// it has a launcher name (one an earlier version made with a laxer mode): it is then
// made 0700, else refused. Fails with EPERM when it is not the launcher's (a
// link, another user's, a folder of the user's own), with ENOENT when it is missing and
// not to be created.
beneath::Fd open_private_dir(int root, std::string_view name, bool create, std::error_code& error);

// The names the launcher gives what it keeps in those folders.
bool is_staging_name(std::string_view name);      // "<slug>-<build id>"
bool is_staging_leftover(std::string_view name);  // such a folder, its list's copy, a journal's temporary file
bool is_journal_name(std::string_view name);      // "<slug>.journal"
bool is_trash_name(std::string_view name);        // "<slug>-<pid>", with "-old" or "-removed"
bool is_number(std::string_view name);            // what ".sweep" holds

// The error an install or an uninstall reports when one of those folders is not ours.
std::string foreign_folder_message(std::string_view name);

}  // namespace zv
