#include "disk/root_lock.h"

#include "disk/file_lock.h"
#include "ground/slug.h"
#include "disk/trust.h"
#include "state/records.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace zv {

namespace {

using RootKey = std::pair<dev_t, ino_t>;

// The things of an install root that folder_error names, by index.
constexpr std::array<std::string_view, 5> kFolderNames{".staging", ".trash", ".sweep", ".downloads", ".zorvane.lock"};

class InstallFolderCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "install folder"; }
    std::string message(int value) const override {
        switch (static_cast<install_folder_errc>(value)) {
            case install_folder_errc::cancelled:
                return "Cancelled while waiting for this install folder's lock";
            case install_folder_errc::busy:
                return "Another process holds this install folder's lock; try again when it has finished";
            case install_folder_errc::root_untrusted:
                return "The install folder belongs to another user or can be changed by other users; choose a folder of your own";
            default:
                break;
        }
        const int kind = value & ~15;
        const int index = value & 15;
        if (index >= static_cast<int>(kFolderNames.size())) return "Unknown install folder error";
        const std::string name(kFolderNames[static_cast<std::size_t>(index)]);
        const bool lock = index == static_cast<int>(kFolderNames.size()) - 1;
        const std::string what = lock ? "The install folder's lock file " + name : "The install folder's " + name;
        const std::string advice = lock ? "; remove it, or choose another install folder" : "; move it away, or choose another install folder";
        switch (static_cast<install_folder_errc>(kind)) {
            case install_folder_errc::not_ours: return what + " was not made by the launcher and holds files" + advice;
            case install_folder_errc::foreign: return what + " belongs to another user or can be changed by other users" + advice;
            case install_folder_errc::wrong_type:
                return what + (lock ? " is not a regular file" : " is not a folder") + advice;
            default: return "Unknown install folder error";
        }
    }
};

// The mark the launcher gives a folder it made (an extended attribute: it goes with the
// folder, so removing the empty folder needs no step of its own).
constexpr const char* kMadeMark = "user.zorvane.made";
constexpr char kMadeValue = '1';
// Where a file system keeps no extended attributes, the mark is this file in the folder
// (the folder lies in a root only its user can change, so only the user could forge it).
constexpr const char* kMadeFile = ".zorvane-made";

}  // namespace

const std::error_category& install_folder_category() {
    static const InstallFolderCategory instance;
    return instance;
}

std::error_code make_error_code(install_folder_errc value) { return {static_cast<int>(value), install_folder_category()}; }

std::error_code folder_error(install_folder_errc kind, std::string_view name) {
    const auto it = std::find(kFolderNames.begin(), kFolderNames.end(), name);
    const int index = static_cast<int>(it - kFolderNames.begin());
    return {static_cast<int>(kind) + (it == kFolderNames.end() ? 15 : index), install_folder_category()};
}

namespace {

// The words for the lock of the install folder `root` held past the wait, naming its
// holder as seen now.
std::string held_root_words(const std::filesystem::path& root) {
    const std::filesystem::path lock_file = root / kRootLockFile;
    struct stat st {};
    LockHolder holder;
    if (::lstat(lock_file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) holder = lock_holder(st);
    return "The install folder " + path_text(root) + " is in use: " + held_lock_words(lock_file, holder);
}

}  // namespace

std::string folder_error_text(const std::error_code& error, const std::filesystem::path& root) {
    const std::string shown = path_text(root);
    if (error.category() != install_folder_category()) {
        if (error.category() == std::system_category() || error.category() == std::generic_category()) {
            return "The lock file " + path_text(root / kRootLockFile) + " " + open_failure_words(error.value());
        }
        return error.message();
    }
    switch (static_cast<install_folder_errc>(error.value())) {
        case install_folder_errc::cancelled: return "Cancelled while waiting for the lock of the install folder " + shown;
        case install_folder_errc::busy: return held_root_words(root);
        case install_folder_errc::root_untrusted:
            return "The install folder " + shown + " belongs to another user or can be changed by other users; choose a folder of your own";
        default: break;
    }
    const int index = error.value() & 15;
    std::string text = error.message();
    if (index < static_cast<int>(kFolderNames.size())) {
        // "The install folder's lock file .zorvane.lock" becomes "The lock file <its path>",
        // "The install folder's .staging" "The folder <its path>".
        const std::string name(kFolderNames[static_cast<std::size_t>(index)]);
        const std::string lock_name = "The install folder's lock file " + name;
        const std::string folder_name = "The install folder's " + name;
        if (text.starts_with(lock_name)) {
            text.replace(0, lock_name.size(), "The lock file " + path_text(root / name));
        } else if (text.starts_with(folder_name)) {
            text.replace(0, folder_name.size(), "The folder " + path_text(root / name));
        }
    }
    return text;
}

bool is_folder_refusal(const std::error_code& error) {
    return error.category() == install_folder_category() && error.value() >= static_cast<int>(install_folder_errc::not_ours);
}

// One open lock file per install root and process, shared by every holder in the process.
struct RootLock::Entry {
    RootKey key;
    beneath::Fd fd;
};

namespace {

// The roots this process holds. The mutex guards the map only, never a wait.
struct Registry {
    std::mutex mutex;
    std::map<RootKey, std::weak_ptr<RootLock::Entry>> held;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

std::shared_ptr<RootLock::Entry> held_entry(const RootKey& key) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (auto it = reg.held.find(key); it != reg.held.end()) return it->second.lock();
    return nullptr;
}

std::error_code unexamined(int root, std::string_view name, int error);

// Opens the root's lock file by the one lock-file rule (open_lock_file_at): a failure is
// named as one of the install folder's lock file; a look at it that failed names it with
// the error.
beneath::Fd open_lock_file(int root, std::error_code& error) {
    const std::string name(kRootLockFile);
    LockFailure failure;
    beneath::Fd fd(open_lock_file_at(root, name, failure));
    if (fd) return fd;
    if (failure.kind != 0) error = folder_error(install_folder_errc::wrong_type, name);
    else if (failure.foreign) error = folder_error(install_folder_errc::foreign, name);
    else if (failure.unexamined) error = unexamined(root, name, failure.error.value());
    else error = failure.error;
    return {};
}

}  // namespace

RootLock::~RootLock() {
    // The last holder's reset closes the file, which lets the lock go; nothing is awaited.
    entry_.reset();
}

RootLock RootLock::acquire(int root, std::error_code& error, const LockWait& wait) { return take(root, true, wait, error); }
RootLock RootLock::try_acquire(int root, std::error_code& error) { return take(root, false, LockWait{}, error); }

RootLock RootLock::take(int root, bool wait, const LockWait& how, std::error_code& error) {
    RootLock out;
    struct stat st {};
    if (::fstat(root, &st) != 0) {
        error = unexamined(root, "", errno);
        return out;
    }
    // Only a look that answered says the root is not the user's own.
    int unseen = 0;
    const bool trusted = S_ISDIR(st.st_mode) && !distrust_reason(root, st, unseen);
    if (unseen != 0) {
        error = unexamined(root, "", unseen);
        return out;
    }
    if (!trusted) {
        error = make_error_code(install_folder_errc::root_untrusted);
        return out;
    }
    const RootKey key{st.st_dev, st.st_ino};
    if (auto entry = held_entry(key)) {
        out.entry_ = std::move(entry);
        return out;
    }
    beneath::Fd fd = open_lock_file(root, error);
    if (!fd) return out;

    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    auto pause = std::chrono::milliseconds(5);
    bool told = false;
    for (;;) {
        int locked;
        while ((locked = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (locked == 0) {
            auto entry = std::make_shared<Entry>();
            entry->key = key;
            entry->fd = std::move(fd);
            Registry& reg = registry();
            std::lock_guard lock(reg.mutex);
            // Another thread of this process may have taken the root meanwhile: impossible
            // while its lock stands (this one would have failed), so any entry is stale.
            std::erase_if(reg.held, [](const auto& item) { return item.second.expired(); });
            reg.held[key] = entry;
            out.entry_ = std::move(entry);
            return out;
        }
        if (errno != EWOULDBLOCK) {
            error = errno_code();
            return out;
        }
        // Held by another thread of this process (which took it just now): shared.
        if (auto entry = held_entry(key)) {
            out.entry_ = std::move(entry);
            return out;
        }
        if (!wait) return out;
        if (how.cancel && how.cancel->load()) {
            error = make_error_code(install_folder_errc::cancelled);
            return out;
        }
        if (how.limit && Clock::now() - start >= *how.limit) {
            error = make_error_code(install_folder_errc::busy);
            return out;
        }
        if (!told) {
            told = true;
            if (how.on_wait) how.on_wait();
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

bool is_private_entry(const struct stat& st) { return is_trusted_entry(st); }

bool is_number(std::string_view text) {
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
    if (name.ends_with(kTemp)) return is_journal_name(name.substr(0, name.size() - kTemp.size()));
    if (name.ends_with(kListCopy)) return is_staging_name(name.substr(0, name.size() - kListCopy.size()));
    return is_staging_name(name);
}

bool is_trash_name(std::string_view name) {
    for (std::string_view suffix : {std::string_view("-old"), std::string_view("-removed")}) {
        if (name.ends_with(suffix) && is_trash_name(name.substr(0, name.size() - suffix.size()))) return true;
    }
    const std::size_t dash = name.rfind('-');
    return dash != std::string_view::npos && dash > 0 && is_valid_slug(name.substr(0, dash)) && is_number(name.substr(dash + 1));
}

namespace {

std::atomic<bool> g_no_xattrs{false};

bool xattrs_off() { return g_no_xattrs.load(); }

// What a look at a work folder's mark found. `failed` is no answer: the call that looks
// failed (EIO, ENOMEM...), and nothing can be said of whose folder it is.
enum class Found { ours, not_ours, failed };

struct MarkLook {
    Found found = Found::not_ours;
    // The folder's disk keeps extended attributes (the read of the mark answered): there
    // the marker file proves nothing, and is an entry like any other.
    bool xattrs = false;
    int error = 0;  // for `failed`
};

// The marker file in `fd`: the running user's regular file, never a link. Looked at only
// where the disk keeps no extended attributes.
MarkLook look_at_mark_file(int fd) {
    MarkLook out;
    struct stat st {};
    if (::fstatat(fd, kMadeFile, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            out.found = Found::failed;
            out.error = errno;
        }
        return out;
    }
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) out.found = Found::ours;
    return out;
}

// The folder's mark: the extended attribute, or (only where the disk answers that it keeps
// none) the marker file. ENODATA is the one answer "no mark"; ENOTSUP says "look at the
// marker file"; any other failure is no answer.
MarkLook look_at_mark(int fd) {
    if (xattrs_off()) return look_at_mark_file(fd);
    MarkLook out;
    char value[2] = {};
    const ssize_t read = ::fgetxattr(fd, kMadeMark, value, sizeof value);
    if (read >= 0 || errno == ENODATA || errno == ERANGE) {
        out.xattrs = true;
        if (read == 1 && value[0] == kMadeValue) out.found = Found::ours;
        return out;
    }
    if (errno == ENOTSUP || errno == EOPNOTSUPP) return look_at_mark_file(fd);
    out.found = Found::failed;
    out.error = errno;
    return out;
}

// Marks a folder the launcher made or adopted: the extended attribute where the file
// system keeps one, else the marker file inside it (exFAT, vfat, NFS, older tmpfs).
std::error_code mark(int fd) {
    if (!xattrs_off()) {
        if (::fsetxattr(fd, kMadeMark, &kMadeValue, 1, 0) == 0) return {};
        if (errno != ENOTSUP && errno != EOPNOTSUPP) return errno_code();
    }
    beneath::Fd file(::openat(fd, kMadeFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        if (errno != EEXIST) return errno_code();
        const MarkLook marker = look_at_mark_file(fd);
        if (marker.found == Found::ours) return {};
        return errno_code(marker.found == Found::failed ? marker.error : EEXIST);
    }
    if (::write(file.get(), &kMadeValue, 1) != 1) return errno_code(errno ? errno : EIO);
    if (auto failed = beneath::fsync_fd(file.get())) return failed;
    return beneath::fsync_fd(fd);
}

std::mutex g_closed_hook_mutex;
std::function<void(int)> g_closed_hook;

void closed_to_others(int fd) {
    std::function<void(int)> hook;
    {
        std::lock_guard lock(g_closed_hook_mutex);
        hook = g_closed_hook;
    }
    if (hook) hook(fd);
}

// 1 empty, 0 something in it, -1 unreadable (errno set). The marker file counts as
// something only where `marker_counts` (a disk that keeps extended attributes, where it
// is no mark of the launcher's).
int emptiness(int fd, bool marker_counts) {
    bool any = false;
    const bool listed = beneath::for_each_entry(fd, "", [&](std::string_view name, bool) {
        if (marker_counts || name != kMadeFile) any = true;
    });
    if (!listed) {
        if (errno == 0) errno = EIO;
        return -1;
    }
    return any ? 0 : 1;
}

// The path an open folder was reached by, for messages.
std::string folder_path_of(int fd) {
    std::string path = path_of(fd);
    return path.empty() ? std::string("(the install folder)") : path;
}

// A look at a work folder (its status, its mark, its listing) that failed, which says
// nothing of whose folder it is. Its value is the system's error; its message names the
// folder by its full path, so that every text made from the error alone (a log line,
// app_error_from_io) says which folder could not be examined.
class UnexaminedCategory : public std::error_category {
public:
    explicit UnexaminedCategory(std::string where) : where_(std::move(where)) {}
    const char* name() const noexcept override { return "install folder look"; }
    std::string message(int value) const override {
        return where_ + " " + examine_failure_words(errno_code(value));
    }

private:
    std::string where_;
};

// The error for a failed look at `name` in `root` (the root itself when `name` is empty).
// One category per folder path, kept for the process's life: an error code may outlive any
// call.
std::error_code unexamined(int root, std::string_view name, int error) {
    static std::mutex mutex;
    static auto* made = new std::map<std::string, std::unique_ptr<UnexaminedCategory>>;
    const std::filesystem::path folder(folder_path_of(root));
    const std::string where = path_text(name.empty() ? folder : folder / std::string(name));
    std::lock_guard lock(mutex);
    auto& category = (*made)[where];
    if (!category) category = std::make_unique<UnexaminedCategory>(where);
    return {error ? error : EIO, *category};
}

// Opens `name` in `root` as a folder of the launcher's: `marked` asks for the mark (or an
// empty folder, which is then marked).
beneath::Fd open_work_dir_once(int root, std::string_view name, bool create, bool marked, std::error_code& error) {
    const std::string text(name);
    bool made = false;
    if (create) {
        if (::mkdirat(root, text.c_str(), 0700) == 0) {
            made = true;
        } else if (errno != EEXIST) {
            error = errno_code();
            return {};
        }
    }
    beneath::Fd fd(::openat(root, text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // A link or anything else that is no folder is not ours to use.
        error = errno == ENOTDIR || errno == ELOOP ? folder_error(install_folder_errc::wrong_type, name) : errno_code();
        return {};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        error = unexamined(root, name, errno);
        return {};
    }
    if (st.st_uid != ::geteuid()) {
        error = folder_error(install_folder_errc::foreign, name);
        return {};
    }
    // The folder, marked as the launcher's where it is to be.
    const auto adopt = [&]() -> beneath::Fd {
        if (marked) {
            if (auto failed = mark(fd.get())) {
                error = failed;
                return {};
            }
        }
        return std::move(fd);
    };
    if (made) {
        // mkdir's mode went through the umask; 0700 whatever it is.
        if (auto failed = beneath::set_made_mode(fd.get(), 0700)) {
            error = failed;
            return {};
        }
        return adopt();
    }
    // Only a look that answered tells whose folder it is: a failed one fails the open, and
    // nothing is set aside for it.
    MarkLook look;
    if (marked) {
        look = look_at_mark(fd.get());
        if (look.found == Found::failed) {
            error = unexamined(root, name, look.error);
            return {};
        }
    }
    int unseen = 0;
    const bool trusted = !distrust_reason(fd.get(), st, unseen);
    if (unseen != 0) {
        error = unexamined(root, name, unseen);
        return {};
    }
    if (trusted && (!marked || look.found == Found::ours)) return fd;
    // Unmarked, or others could write into it: the launcher's only when nothing is in it.
    // Closed to others first, then looked at again: nothing can come in between.
    const bool marker_counts = marked && look.xattrs;
    const int before = emptiness(fd.get(), marker_counts);
    if (before < 0) {
        error = unexamined(root, name, errno);
        return {};
    }
    if (before == 0) {
        error = folder_error(trusted ? install_folder_errc::not_ours : install_folder_errc::foreign, name);
        return {};
    }
    const mode_t old_mode = st.st_mode & 07777;
    if (auto failed = beneath::set_made_mode(fd.get(), 0700)) {
        error = failed;
        return {};
    }
    closed_to_others(fd.get());
    const int after = emptiness(fd.get(), marker_counts);
    if (after != 1) {
        const int failed = errno;
        (void)::fchmod(fd.get(), old_mode);
        error = after < 0 ? unexamined(root, name, failed)
                          : folder_error(trusted ? install_folder_errc::not_ours : install_folder_errc::foreign, name);
        return {};
    }
    return adopt();
}

std::mutex g_notes_mutex;
std::vector<std::string> g_notes;

// Opens the work folder; one the launcher cannot prove it made is, when the folder is to
// be made anyway, set aside whole under a new name beside it and a fresh one made, so
// that it never blocks the install folder. Nothing in it is deleted.
beneath::Fd open_work_dir(int root, std::string_view name, bool create, bool marked, std::error_code& error) {
    beneath::Fd fd = open_work_dir_once(root, name, create, marked, error);
    if (fd || !create || !marked || !is_folder_refusal(error)) return fd;
    const std::string why = error.message();
    std::error_code failed;
    const std::string kept = set_aside(root, name, failed);
    if (kept.empty()) {
        std::fprintf(stderr, "[install] %s/%s: %s; it can't be set aside: %s\n", folder_path_of(root).c_str(), std::string(name).c_str(),
                     why.c_str(), failed.message().c_str());
        return fd;
    }
    const std::string where = folder_path_of(root);
    const std::string what = where + "/" + std::string(name);
    std::string reason = why.substr(0, why.find(';'));
    std::fprintf(stderr, "[install] %s: %s; set aside whole as %s/%s, nothing in it deleted\n", what.c_str(), reason.c_str(),
                 where.c_str(), kept.c_str());
    {
        std::lock_guard lock(g_notes_mutex);
        g_notes.push_back(reason + ", so it was set aside whole as " + where + "/" + kept + "; nothing in it was deleted");
    }
    error.clear();
    return open_work_dir_once(root, name, create, marked, error);
}

}  // namespace

std::string set_aside(int root, std::string_view name, std::error_code& error) { return set_aside(root, name, root, name, error); }

std::string set_aside(int from_dir, std::string_view from_name, int root, std::string_view name, std::error_code& error) {
    for (int n = 1; n <= 999; ++n) {
        const std::string kept = std::string(name) + ".kept-" + std::to_string(n);
        const std::string from(from_name);
        if (beneath::rename_unless_taken(from_dir, from.c_str(), root, kept.c_str()) == 0) {
            (void)beneath::fsync_fd(root);
            if (from_dir != root) (void)beneath::fsync_fd(from_dir);
            return kept;
        }
        if (errno != EEXIST && errno != ENOTEMPTY) {
            error = errno_code();
            return {};
        }
    }
    error = errno_code(EEXIST);
    return {};
}

beneath::Fd open_private_dir(int root, std::string_view name, bool create, std::error_code& error) {
    return open_work_dir(root, name, create, true, error);
}

beneath::Fd open_downloads_dir(int root, bool create, std::error_code& error) {
    return open_work_dir(root, ".downloads", create, false, error);
}

std::vector<std::string> take_set_aside_notes() {
    std::lock_guard lock(g_notes_mutex);
    return std::exchange(g_notes, {});
}

void remove_work_dir(int root, std::string_view name) {
    const std::string text(name);
    beneath::Fd fd(::openat(root, text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return;
    // The marker file goes first only where it is the mark (a disk without extended
    // attributes, and the user's own regular file); elsewhere it is an entry like any
    // other, and the folder goes only when empty. A failed look removes nothing.
    const MarkLook look = look_at_mark(fd.get());
    if (look.found == Found::failed) return;
    if (!look.xattrs && look.found == Found::ours) {
        if (emptiness(fd.get(), false) != 1) return;
        if (::unlinkat(fd.get(), kMadeFile, 0) != 0) return;
        if (::unlinkat(root, text.c_str(), AT_REMOVEDIR) != 0) (void)mark(fd.get());  // in use after all: marked again
        return;
    }
    (void)::unlinkat(root, text.c_str(), AT_REMOVEDIR);
}

namespace work_folder_testing {
void pretend_no_xattrs(bool on) { g_no_xattrs.store(on); }
void set_closed_hook(std::function<void(int folder)> hook) {
    std::lock_guard lock(g_closed_hook_mutex);
    g_closed_hook = std::move(hook);
}
}  // namespace work_folder_testing

std::string foreign_folder_message(std::string_view name) {
    return folder_error(install_folder_errc::foreign, name).message();
}

}  // namespace zv
