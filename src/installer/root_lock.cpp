/*
 * Coordinates launchers working in one install root and recognises the launcher's own entries
 * there. `take` keys a process-wide registry by the root's device and inode, so every path to the
 * same folder shares one open lock file and one flock. The registry holds only weak pointers, so
 * the lock is released when the last `RootLock` holding it is destroyed. The name checks recognise
 * what the launcher itself puts in ".staging", ".trash" and ".sweep". `open_private_dir` trusts
 * such a folder only when the running user owns it, and tightens a looser mode to 0700 only when
 * every entry in it passes those checks.
 */
#include "installer/root_lock.h"

#include "ground/slug.h"
#include "installer/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace zv {

namespace {

using RootKey = std::pair<dev_t, ino_t>;

}  // namespace

// One open lock file per install root and process, shared by every holder in the process.
struct RootLock::Entry {
    // Kept so the destructor can erase the registry slot without calling fstat again.
    RootKey key;
    beneath::Fd fd;
};

namespace {

// The mutex guards both the map and the use_count test in the destructor, so the same root cannot
// be reopened while its last holder is letting go.
struct Registry {
    std::mutex mutex;
    std::map<RootKey, std::weak_ptr<RootLock::Entry>> held;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

RootLock::~RootLock() {
    if (!entry_) return;
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    // The last holder of this process closes the file, which lets the lock go.
    if (entry_.use_count() == 1) reg.held.erase(entry_->key);
    entry_.reset();
}

RootLock RootLock::acquire(int root, std::error_code& error) { return take(root, true, error); }
RootLock RootLock::try_acquire(int root, std::error_code& error) { return take(root, false, error); }

RootLock RootLock::take(int root, bool wait, std::error_code& error) {
    RootLock out;
    struct stat st {};
    if (::fstat(root, &st) != 0) {
        error = errno_code();
        return out;
    }
    // Keying by identity rather than path means "/a/root" and a symlinked alias of it share one
    // lock.
    const RootKey key{st.st_dev, st.st_ino};
    Registry& reg = registry();
    // Held while waiting: a second holder of this process waits for the same lock anyway.
    std::lock_guard lock(reg.mutex);
    if (auto it = reg.held.find(key); it != reg.held.end()) {
        // An expired pointer falls through to a fresh open and flock below.
        if (auto entry = it->second.lock()) {
            out.entry_ = std::move(entry);
            return out;
        }
    }
    // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps a FIFO planted under this name from hanging
    // the open; the regular-file check below then rejects it.
    beneath::Fd fd(::openat(root, std::string(kRootLockFile).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) {
        error = errno_code();
        return out;
    }
    struct stat file {};
    if (::fstat(fd.get(), &file) != 0 || !S_ISREG(file.st_mode)) {
        error = errno_code(EPERM);
        return out;
    }
    int locked;
    // Retried only on EINTR; LOCK_NB makes the try variant fail at once with EWOULDBLOCK.
    while ((locked = ::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
        // A lock held elsewhere is not an error: the caller gets an empty lock with `error`
        // untouched.
        if (errno != EWOULDBLOCK) error = errno_code();
        return out;
    }
    auto entry = std::make_shared<Entry>();
    entry->key = key;
    entry->fd = std::move(fd);
    // The registry stores this as a weak pointer, so the fd closes with the last RootLock.
    reg.held[key] = entry;
    out.entry_ = std::move(entry);
    return out;
}

bool is_private_entry(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

bool is_number(std::string_view text) {
    // At most 20 digits, so an overlong run of digits is rejected.
    return !text.empty() && text.size() <= 20 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_staging_name(std::string_view name) {
    // The slug may hold "-" itself, and the id may be negative: every split is tried.
    for (std::size_t dash = name.find('-'); dash != std::string_view::npos; dash = name.find('-', dash + 1)) {
        std::string_view id = name.substr(dash + 1);
        if (id.starts_with('-')) id.remove_prefix(1);
        if (dash > 0 && is_valid_slug(name.substr(0, dash)) && is_number(id)) return true;
    }
    return false;
}

bool is_journal_name(std::string_view name) {
    return name.ends_with(kJournalSuffix) && is_valid_slug(name.substr(0, name.size() - kJournalSuffix.size()));
}

bool is_staging_leftover(std::string_view name) {
    constexpr std::string_view kTemp = ".tmp~";
    constexpr std::string_view kListCopy = ".files";
    // "abc.journal.tmp~" is accepted when "abc.journal" is a journal name.
    if (name.ends_with(kTemp)) return is_journal_name(name.substr(0, name.size() - kTemp.size()));
    if (name.ends_with(kListCopy)) return is_staging_name(name.substr(0, name.size() - kListCopy.size()));
    return is_staging_name(name);
}

bool is_trash_name(std::string_view name) {
    // Suffixes can stack, so "abc-77-old-removed" is peeled down to "abc-77".
    for (std::string_view suffix : {std::string_view("-old"), std::string_view("-removed")}) {
        if (name.ends_with(suffix) && is_trash_name(name.substr(0, name.size() - suffix.size()))) return true;
    }
    const std::size_t dash = name.rfind('-');
    return dash != std::string_view::npos && dash > 0 && is_valid_slug(name.substr(0, dash)) && is_number(name.substr(dash + 1));
}

namespace {

// Any folder other than staging or trash (".sweep") holds only numbered entries.
bool is_launcher_entry(std::string_view folder, std::string_view name) {
    if (folder == kStagingFolder) return is_staging_leftover(name) || is_journal_name(name);
    if (folder == kTrashFolder) return is_trash_name(name);
    return is_number(name);
}

}  // namespace

beneath::Fd open_private_dir(int root, std::string_view name, bool create, std::error_code& error) {
    const std::string text(name);
    // An existing entry is acceptable here; the open and the checks below decide whether it is
    // usable.
    if (create && ::mkdirat(root, text.c_str(), 0700) != 0 && errno != EEXIST) {
        error = errno_code();
        return {};
    }
    beneath::Fd fd(::openat(root, text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // A link or anything else that is no folder is not ours to use.
        error = errno_code(errno == ENOTDIR || errno == ELOOP ? EPERM : errno);
        return {};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        error = errno_code();
        return {};
    }
    if (st.st_uid != ::geteuid()) {
        error = errno_code(EPERM);
        return {};
    }
    // No group or other permission bits set: the folder is already private.
    if ((st.st_mode & 077) == 0) return fd;
    bool launchers = true;
    const bool listed = beneath::for_each_entry(fd.get(), "", [&](std::string_view entry, bool) {
        launchers = launchers && is_launcher_entry(name, entry);
    });
    // A failed listing refuses the folder just as a foreign entry name does.
    if (!listed || !launchers) {
        error = errno_code(EPERM);
        return {};
    }
    if (::fchmod(fd.get(), 0700) != 0) {
        error = errno_code();
        return {};
    }
    return fd;
}

std::string foreign_folder_message(std::string_view name) {
    return "The install folder's " + std::string(name) +
           " belongs to another user or is not a folder; remove it or choose another install folder";
}

}  // namespace zv
