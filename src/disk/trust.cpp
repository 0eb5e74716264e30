#include "disk/trust.h"

#include "disk/own_files.h"

#include "ground/slug.h"
#include "ground/unicode_text.h"
#include "state/files.h"
#include "state/records.h"

#include <fcntl.h>
#include <grp.h>
#include <gshadow.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace zv {

namespace fs = std::filesystem;

namespace {

// Set when a walk of a database on this thread was cut short by an error.
thread_local bool t_walk_failed = false;

// The user and group databases are walked with their process-wide cursors: one walk at a
// time.
std::mutex& database_walk() {
    static std::mutex mutex;
    return mutex;
}

// True when a user other than `self` has `gid` as login group, or when the walk fails.
bool another_user_has_login_group(gid_t gid, uid_t self) {
    std::lock_guard guard(database_walk());
    std::vector<char> buffer(16384);
    bool found = false;
    ::setpwent();
    for (;;) {
        passwd entry{};
        passwd* next = nullptr;
        const int failed = ::getpwent_r(&entry, buffer.data(), buffer.size(), &next);
        if (failed == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (failed == ENOENT || (failed == 0 && !next)) break;
        if (failed != 0) {
            found = true;  // a walk cut short proves nothing
            t_walk_failed = true;
            break;
        }
        if (entry.pw_gid == gid && entry.pw_uid != self) {
            found = true;
            break;
        }
    }
    ::endpwent();
    return found;
}

// True when a group other than `name` has the id `gid`, when any group of that id lists
// a member, or when the walk fails.
bool group_is_shared(gid_t gid, const std::string& name) {
    std::lock_guard guard(database_walk());
    std::vector<char> buffer(16384);
    bool shared = false;
    ::setgrent();
    for (;;) {
        group entry{};
        group* next = nullptr;
        const int failed = ::getgrent_r(&entry, buffer.data(), buffer.size(), &next);
        if (failed == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (failed == ENOENT || (failed == 0 && !next)) break;
        if (failed != 0) {
            shared = true;
            t_walk_failed = true;
            break;
        }
        if (entry.gr_gid != gid) continue;
        if (!entry.gr_name || name != entry.gr_name || (entry.gr_mem && entry.gr_mem[0])) {
            shared = true;
            break;
        }
    }
    ::endgrent();
    return shared;
}

// True when the shadow group entry lets anyone in by `newgrp` or `sg`: it lists a member or
// an administrator (who may add members), or sets a password (a field neither empty nor
// locked with "!" or "*").
bool shadow_entry_opens(const sgrp& entry) {
    const char* password = entry.sg_passwd ? entry.sg_passwd : "";
    return (entry.sg_mem && entry.sg_mem[0]) || (entry.sg_adm && entry.sg_adm[0]) ||
           (password[0] != '\0' && password[0] != '!' && password[0] != '*');
}

// True when /etc/gshadow (and any other source of shadow groups the system names) lets
// anyone into the group `name`, or when it can't be read. The name service reads a file
// it may not open as if the group had no entry, so the file is read here itself: every
// error counts, but one. Only root may read it on most systems, and a user who may not
// (EACCES) judges the group by the public databases alone, as sshd judges ~/.ssh:
// refusing there would refuse every group-writable folder of every user but root.
bool shadow_lets_others_in(const std::string& name) {
    std::lock_guard guard(database_walk());
    std::vector<char> buffer(16384);
    std::FILE* file = std::fopen("/etc/gshadow", "re");
    if (!file) {
        const int failed = errno;
        if (failed != ENOENT && !((failed == EACCES || failed == EPERM) && ::geteuid() != 0)) {
            t_walk_failed = true;
            return true;
        }
    } else {
        bool opens = false;
        for (;;) {
            sgrp entry{};
            sgrp* next = nullptr;
            const int failed = ::fgetsgent_r(file, &entry, buffer.data(), buffer.size(), &next);
            if (failed == ERANGE && buffer.size() < (1u << 20)) {
                buffer.resize(buffer.size() * 2);
                continue;
            }
            // The end, an error or a read cut short (which proves nothing).
            if (failed != 0 || !next || std::ferror(file)) {
                opens = (failed != 0 && failed != ENOENT) || std::ferror(file);
                if (opens) t_walk_failed = true;
                break;
            }
            if (entry.sg_namp && name == entry.sg_namp && shadow_entry_opens(entry)) {
                opens = true;
                break;
            }
        }
        std::fclose(file);
        if (opens) return true;
    }
    for (;;) {
        sgrp entry{};
        sgrp* found = nullptr;
        const int failed = ::getsgnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (failed == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (failed == 0 && found) return shadow_entry_opens(entry);
        if (failed != 0 && failed != ENOENT) t_walk_failed = true;
        return failed != 0 && failed != ENOENT;
    }
}

}  // namespace

namespace {

// The account files whose change may change the verdict: their identity, size and time of
// change (a file that can't be examined counts by its error).
struct AccountFilesStamp {
    uid_t user = 0;
    struct File {
        int error = 0;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime{};
        timespec ctime{};
        bool operator==(const File& o) const {
            return error == o.error && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
                   mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
        }
    };
    File files[4];
    bool operator==(const AccountFilesStamp& o) const {
        if (user != o.user) return false;
        for (int i = 0; i < 4; ++i) {
            if (!(files[i] == o.files[i])) return false;
        }
        return true;
    }
};

AccountFilesStamp account_files_stamp() {
    AccountFilesStamp stamp;
    stamp.user = ::geteuid();
    const char* const paths[] = {"/etc/passwd", "/etc/group", "/etc/gshadow", "/etc/nsswitch.conf"};
    for (int i = 0; i < 4; ++i) {
        struct stat st {};
        auto& file = stamp.files[i];
        if (::stat(paths[i], &st) != 0) {
            file.error = errno ? errno : EIO;
            continue;
        }
        file.dev = st.st_dev;
        file.ino = st.st_ino;
        file.size = st.st_size;
        file.mtime = st.st_mtim;
        file.ctime = st.st_ctim;
    }
    return stamp;
}

// The last verdict and the account files it was reached from. Its lock is held only to
// copy it in or out, never across a walk.
struct KeptVerdict {
    std::mutex mutex;
    bool known = false;
    AccountFilesStamp stamp;
    std::optional<gid_t> group;
};

KeptVerdict& kept_verdict() {
    static KeptVerdict* kept = new KeptVerdict;
    return *kept;
}

std::optional<gid_t> walk_private_group(uid_t self, bool& complete);

}  // namespace

namespace trust_testing {
void forget_private_group() {
    KeptVerdict& kept = kept_verdict();
    std::lock_guard guard(kept.mutex);
    kept.known = false;
}
}  // namespace trust_testing

std::optional<gid_t> private_group() {
    // Kept while the account files stay as they were; the answer belongs to the user the
    // process runs as now. A walk that failed is never kept.
    const AccountFilesStamp stamp = account_files_stamp();
    KeptVerdict& kept = kept_verdict();
    {
        std::lock_guard guard(kept.mutex);
        if (kept.known && kept.stamp == stamp) return kept.group;
    }
    bool complete = true;
    std::optional<gid_t> group = walk_private_group(stamp.user, complete);
    // Kept only when the files did not change during the walk.
    if (complete && account_files_stamp() == stamp) {
        std::lock_guard guard(kept.mutex);
        kept.known = true;
        kept.stamp = stamp;
        kept.group = group;
    }
    return group;
}

namespace {

std::optional<gid_t> walk_private_group(uid_t self, bool& complete) {
    t_walk_failed = false;
    complete = false;
    std::vector<char> buffer(16384);
    passwd user{};
    passwd* found_user = nullptr;
    if (const int failed = ::getpwuid_r(self, &user, buffer.data(), buffer.size(), &found_user); failed != 0 || !found_user || !user.pw_name) {
        complete = failed == 0;
        return std::nullopt;
    }
    const std::string name = user.pw_name;
    const gid_t gid = user.pw_gid;
    group entry{};
    group* found_group = nullptr;
    if (const int failed = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found_group); failed != 0 || !found_group || !entry.gr_name) {
        complete = failed == 0;
        return std::nullopt;
    }
    complete = true;
    if (name != entry.gr_name) return std::nullopt;
    if (entry.gr_mem && entry.gr_mem[0]) return std::nullopt;
    // Nobody else in it: no other user logs in with it, no other group shares its id.
    if (another_user_has_login_group(gid, self) || group_is_shared(gid, name) || shadow_lets_others_in(name)) {
        // A walk cut short proves nothing, and is asked again next time.
        complete = !t_walk_failed;
        return std::nullopt;
    }
    return gid;
}

}  // namespace

namespace {

bool group_write_allowed(gid_t group) {
    auto own = private_group();
    return own && *own == group;
}

std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The binary access list the kernel keeps in "system.posix_acl_access" and
// "system.posix_acl_default": a version word (2), then entries of a tag, permissions and
// an id, little-endian.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08, kAclMask = 0x10,
                        kAclOther = 0x20;
constexpr std::uint16_t kAclWrite = 0x02;

struct AclEntry {
    std::uint16_t tag = 0;
    std::uint16_t perm = 0;
    std::uint32_t id = 0;
};

std::uint32_t little32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[3]) << 24;
}

enum class AclRead { none, read, unreadable };

// The list `name` of the entry open as `fd`. A file system without access lists has none.
AclRead read_acl(int fd, const char* name, std::vector<AclEntry>& out) {
    std::vector<unsigned char> bytes(4 + 8 * 64);
    ssize_t size;
    for (;;) {
        size = ::fgetxattr(fd, name, bytes.data(), bytes.size());
        if (size >= 0) break;
        if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return AclRead::none;
        if (errno == ERANGE && bytes.size() < 65536) {
            bytes.resize(bytes.size() * 4);
            continue;
        }
        return AclRead::unreadable;
    }
    if (size < 4 || (size - 4) % 8 != 0 || little32(bytes.data()) != kAclVersion) {
        errno = 0;  // read, and no list this program knows
        return AclRead::unreadable;
    }
    for (ssize_t at = 4; at < size; at += 8) {
        const unsigned char* p = bytes.data() + at;
        out.push_back(AclEntry{static_cast<std::uint16_t>(p[0] | p[1] << 8), static_cast<std::uint16_t>(p[2] | p[3] << 8), little32(p + 4)});
    }
    return AclRead::read;
}

// Who besides the user (and, with `owners_too`, root and the owner) may write through
// `entries`: "user 1001", "group 100", "group of the folder", "everyone"; empty when
// nobody. With `masked`, the list's mask limits named entries and the owning group.
std::string acl_writer(const std::vector<AclEntry>& entries, const struct stat& st, bool owners_too, bool masked) {
    std::uint16_t mask = 07;
    if (masked) {
        for (const AclEntry& e : entries) {
            if (e.tag == kAclMask) mask = e.perm;
        }
    }
    const uid_t self = ::geteuid();
    for (const AclEntry& e : entries) {
        const bool writes = (e.perm & kAclWrite) != 0;
        if (!writes) continue;
        switch (e.tag) {
            case kAclUser:
                if ((mask & kAclWrite) == 0 || e.id == self || (owners_too && (e.id == 0 || e.id == st.st_uid))) break;
                return "user " + std::to_string(e.id);
            case kAclGroup:
                if ((mask & kAclWrite) == 0 || group_write_allowed(e.id)) break;
                return "group " + std::to_string(e.id);
            case kAclGroupObj:
                if ((mask & kAclWrite) == 0 || group_write_allowed(st.st_gid)) break;
                return "group " + std::to_string(st.st_gid);
            case kAclOther:
                return "everyone";
            case kAclUserObj:
            case kAclMask:
            default:
                break;
        }
    }
    return {};
}

// A read of an access list that failed, in words: a failed look, which says nothing of
// who may change the entry.
std::string acl_unread(int error) {
    return examine_failure_words("its access list (ACL) couldn't be read (" + io_error_text(errno_code(error)) + ")");
}

}  // namespace

bool is_trusted_entry(const struct stat& st) { return !distrust_reason(st); }

std::optional<std::string> distrust_reason(const struct stat& st) {
    if (st.st_uid != ::geteuid()) return std::string("belongs to another user");
    return others_can_change(-1, st);
}

std::optional<std::string> acl_write_reason(int fd, const struct stat& st, bool owners_too, int* failed) {
    if (S_ISLNK(st.st_mode)) return std::nullopt;
    std::vector<AclEntry> entries;
    errno = 0;
    switch (read_acl(fd, "system.posix_acl_access", entries)) {
        case AclRead::none: return std::nullopt;
        case AclRead::unreadable:
            // The read itself failed (errno set): no answer, when the caller tells it apart;
            // otherwise a failed look in words, which gives no advice (nothing is known).
            if (errno != 0) {
                if (failed) {
                    *failed = errno;
                    return std::nullopt;
                }
                return acl_unread(errno);
            }
            return std::string("has an access list (ACL) that can't be read");
        case AclRead::read: break;
    }
    const std::string who = acl_writer(entries, st, owners_too, true);
    if (who.empty()) return std::nullopt;
    return "can be changed by other users: its access list (ACL) lets " + who + " write";
}

std::optional<std::string> others_can_change(int fd, const struct stat& st, bool owners_too, int* failed) {
    if ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && !group_write_allowed(st.st_gid))) {
        return "can be changed by other users (mode " + mode_text(st.st_mode) + ")";
    }
    if (fd < 0) return std::nullopt;
    return acl_write_reason(fd, st, owners_too, failed);
}

namespace {

// A read of a folder's default access list that failed, in words.
std::string default_acl_unread(int error) {
    return examine_failure_words("its default access list (ACL) couldn't be read (" + io_error_text(errno_code(error)) + ")");
}

// As acl_write_reason, for the folder's default list.
std::optional<std::string> default_acl_reason(int fd, const struct stat& st, int* failed = nullptr) {
    std::vector<AclEntry> entries;
    errno = 0;
    switch (read_acl(fd, "system.posix_acl_default", entries)) {
        case AclRead::none: return std::nullopt;
        case AclRead::unreadable:
            if (errno != 0) {
                if (failed) {
                    *failed = errno;
                    return std::nullopt;
                }
                return default_acl_unread(errno);
            }
            return std::string("has a default access list (ACL) that can't be read");
        case AclRead::read: break;
    }
    // The mask of what is made comes from its mode and may be widened later: not counted.
    const std::string who = acl_writer(entries, st, false, false);
    if (who.empty()) return std::nullopt;
    return "has a default access list (ACL) that lets " + who + " write to everything made in it";
}

}  // namespace

std::optional<std::string> default_acl_write_reason(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return examine_failure_words(errno_code());
    return default_acl_reason(fd, st);
}

std::optional<std::string> distrust_reason(int fd, const struct stat& st) {
    if (st.st_uid != ::geteuid()) return std::string("belongs to another user");
    return others_can_change(fd, st);
}

std::optional<std::string> distrust_reason(int fd, const struct stat& st, int& failed) {
    failed = 0;
    if (st.st_uid != ::geteuid()) return std::string("belongs to another user");
    return others_can_change(fd, st, false, &failed);
}

bool is_trusted_fd(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && !distrust_reason(fd, st);
}

mode_t trusted_mode(mode_t mode, gid_t group) {
    mode &= 07777;
    mode &= ~static_cast<mode_t>(S_IWOTH);
    if ((mode & S_IWGRP) != 0 && !group_write_allowed(group)) mode &= ~static_cast<mode_t>(S_IWGRP);
    return mode;
}


std::string open_failure_words(int error) {
    switch (error) {
        case ENOENT: return "does not exist";
        case ENOTDIR: return "is not a folder";
        case ELOOP: return "is a symbolic link (only real folders are used)";
        case ENOSPC:
        case EDQUOT: return unmade_words(errno_code(error));
        default: return "can't be opened: " + disk_error_words(errno_code(error));
    }
}

std::string unmade_words(const std::error_code& error) { return "can't be made: " + disk_error_words(error); }

std::string examine_failure_words(std::string_view detail) { return "couldn't be examined: " + std::string(detail); }

std::string examine_failure_words(const std::error_code& error) { return examine_failure_words(disk_error_words(error)); }

namespace {

// open_trusted_path; with `holder`, the last folder is judged as one on the way (root's
// or the user's, and a sticky one others can write passes): it holds an entry that must
// then be the user's own, which its caller judges.
PathCheck judge_path(const fs::path& path, bool holder) {
    PathCheck out;
    const fs::path target = absolute_normal(path);
    const uid_t self = ::geteuid();
    fs::path at = "/";
    beneath::Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        out.error = errno;
        out.folder = "/";
        out.why = open_failure_words(out.error);
        return out;
    }
    std::vector<fs::path> parts;
    for (const fs::path& part : target.relative_path()) {
        if (!part.empty() && part != ".") parts.push_back(part);
    }
    bool after_sticky = false;  // the folder before this one let others write but is sticky
    for (std::size_t i = 0;; ++i) {
        const bool last = i == parts.size();
        struct stat st {};
        if (::fstat(dir.get(), &st) != 0) {
            out.error = errno;
            out.folder = path_text(at);
            out.why = examine_failure_words(errno_code(out.error));
            return out;
        }
        out.folder = path_text(at);
        if (!S_ISDIR(st.st_mode)) {
            out.why = "is not a folder";
            return out;
        }
        if (last && !holder ? st.st_uid != self : st.st_uid != self && st.st_uid != 0) {
            // A folder of root's that others can write (/tmp) is refused for that: it is
            // everyone's, not another user's.
            if (auto open = st.st_uid == 0 ? others_can_change(-1, st) : std::nullopt) {
                out.why = *open;
                return out;
            }
            out.why = after_sticky ? "belongs to another user and lies in a folder everyone can write to"
                                   : "belongs to another user";
            return out;
        }
        int unread = 0;
        const std::optional<std::string> open_to_others = others_can_change(dir.get(), st, !last || holder, &unread);
        if (unread != 0) {
            // A look that failed: nothing is known of who may change the folder.
            out.error = unread;
            out.why = acl_unread(unread);
            return out;
        }
        // In a sticky folder only an entry's owner (or the folder's) can move or remove the
        // entry: the next folder, owned by root or the user, stays where it is.
        after_sticky = false;
        if (open_to_others) {
            if ((last && !holder) || (st.st_mode & S_ISVTX) == 0) {
                out.why = *open_to_others;
                return out;
            }
            after_sticky = true;
        }
        if (last) break;
        const fs::path& name = parts[i];
        beneath::Fd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        at /= name;
        if (!next) {
            out.error = errno;
            out.folder = path_text(at);
            if (out.error == ENOTDIR || out.error == ELOOP) {
                struct stat link {};
                if (::fstatat(dir.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
                    out.error = 0;  // looked at: a rule, not a failure
                    out.why = "is a symbolic link (only real folders are used)";
                    return out;
                }
            }
            out.why = open_failure_words(out.error);
            return out;
        }
        dir = std::move(next);
    }
    out.folder.clear();
    out.why.clear();
    out.fd = std::move(dir);
    return out;
}

}  // namespace

PathCheck open_trusted_path(const fs::path& path) { return judge_path(path, false); }

namespace {

AppError root_refusal(const std::string& shown, const PathCheck& check) {
    // A folder that could not be opened or examined (no permission, a disk error) says
    // nothing of who can change it; one that is not there, or is no folder, is another
    // folder's to choose.
    if (check.error != 0) {
        const std::string advice = check.error == ENOTDIR || check.error == ENOENT ? "; choose a folder of your own" : "";
        if (check.folder == shown) return AppError{"install_dir", "The install folder " + shown + " " + check.why + advice, 0};
        return AppError{"install_dir", "The install folder " + shown + " can't be used: the folder " + check.sentence() + advice, 0};
    }
    if (check.folder == shown) return AppError{"install_dir", "The install folder " + shown + " " + check.why + "; choose a folder of your own", 0};
    return AppError{"install_dir", "The install folder " + shown + " can't be trusted: the folder " + check.sentence() +
                                       ", so other users could replace what lies in it; choose a folder of your own", 0};
}

}  // namespace

std::optional<AppError> check_install_root(int fd, const fs::path& path) {
    const std::string shown = path_text(absolute_normal(path));
    struct stat st {};
    if (::fstat(fd, &st) != 0) return AppError{"install_dir", "The install folder " + shown + " " + examine_failure_words(errno_code()), 0};
    if (!S_ISDIR(st.st_mode)) return AppError{"install_dir", "The install folder " + shown + " is not a folder; choose another folder", 0};
    // A list that could not be read is a failed look: its error, and no advice.
    int unseen = 0;
    if (auto why = distrust_reason(fd, st, unseen)) {
        return AppError{"install_dir", "The install folder " + shown + " " + *why + "; choose a folder of your own", 0};
    }
    if (unseen != 0) return AppError{"install_dir", "The install folder " + shown + " " + acl_unread(unseen), 0};
    int unseen_default = 0;
    if (auto why = default_acl_reason(fd, st, &unseen_default)) {
        return AppError{"install_dir", "The install folder " + shown + " " + *why +
                                           "; remove that default entry (setfacl -k) or choose a folder of your own", 0};
    }
    if (unseen_default != 0) {
        return AppError{"install_dir", "The install folder " + shown + " " + default_acl_unread(unseen_default), 0};
    }
    // The path leads to this very folder through folders nobody else can change.
    PathCheck check = open_trusted_path(path);
    if (!check) return root_refusal(shown, check);
    struct stat walked {};
    if (::fstat(check.fd.get(), &walked) != 0) return AppError{"install_dir", "The install folder " + shown + " " + examine_failure_words(errno_code()), 0};
    if (walked.st_dev != st.st_dev || walked.st_ino != st.st_ino) {
        return AppError{"install_dir", "The install folder " + shown + " was replaced while it was in use; try again", 0};
    }
    return std::nullopt;
}

namespace {

std::mutex g_made_hook_mutex;
std::function<void(int, const std::string&, int)> g_made_hook;

void after_made(int parent, const std::string& name, int made) {
    std::function<void(int, const std::string&, int)> hook;
    {
        std::lock_guard lock(g_made_hook_mutex);
        hook = g_made_hook;
    }
    if (hook) hook(parent, name, made);
}

}  // namespace

namespace trust_testing {
void set_made_folder_hook(std::function<void(int parent, const std::string& name, int made)> hook) {
    std::lock_guard lock(g_made_hook_mutex);
    g_made_hook = std::move(hook);
}
}  // namespace trust_testing

MadeFolder make_judged_folder(int parent, const std::string& name, mode_t mode) {
    MadeFolder out;
    const auto failed_look = [&out](int error) {
        out.error = errno_code(error);
        out.why = examine_failure_words(errno_code(error));
    };
    // The folder it is made in: the user's own, closed to others, also through what it
    // hands down to what is made in it. A sticky folder others can write is no exception.
    out.parent_refused = true;
    struct stat held {};
    if (::fstat(parent, &held) != 0) {
        failed_look(errno);
        return out;
    }
    // A reason, or a list that couldn't be read (`unseen`), ends the making.
    int unseen = 0;
    const auto refused_by = [&out, &unseen](const std::optional<std::string>& why, std::string (*unread)(int)) {
        if (why) {
            out.why = *why;
        } else if (unseen != 0) {
            out.error = errno_code(unseen);
            out.why = unread(unseen);
        }
        return why || unseen != 0;
    };
    if (!S_ISDIR(held.st_mode)) {
        out.why = "is not a folder";
        return out;
    }
    // A folder of root's that others can write (/tmp) is refused for that, as the judged
    // path refuses it: it is everyone's, not another user's.
    if (refused_by(others_can_change(parent, held, false, &unseen), acl_unread)) return out;
    if (held.st_uid != ::geteuid()) {
        out.why = "belongs to another user";
        return out;
    }
    if (refused_by(default_acl_reason(parent, held, &unseen), default_acl_unread)) return out;
    out.parent_refused = false;
    if (::mkdirat(parent, name.c_str(), mode) != 0) {
        const int failed = errno;
        if (failed == EEXIST) {
            out.existed = true;
            return out;
        }
        out.make_failed = true;
        out.error = errno_code(failed);
        out.why = failed == ELOOP || failed == ENOTDIR ? open_failure_words(failed) : unmade_words(out.error);
        return out;
    }
    after_made(parent, name, -1);
    // What stands at the name now: swapped for a link or something else meanwhile, or gone,
    // it is refused as it is found, never followed.
    beneath::Fd made(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made) {
        const int failed = errno;
        struct stat link {};
        if (failed == ELOOP || failed == ENOTDIR) {
            const bool is_link = ::fstatat(parent, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
            out.why = open_failure_words(is_link ? ELOOP : ENOTDIR);
        } else if (failed == ENOENT) {
            out.why = open_failure_words(failed);
        } else {
            failed_look(failed);
        }
        return out;
    }
    struct stat st {};
    if (::fstat(made.get(), &st) != 0) {
        failed_look(errno);
        return out;
    }
    // Another user's folder put in its place is left as it is.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        out.why = S_ISDIR(st.st_mode) ? "belongs to another user" : "is not a folder";
        return out;
    }
    if (auto failed = beneath::set_made_mode(made.get(), mode)) {
        out.make_failed = true;
        out.error = failed;
        out.why = unmade_words(failed);
        return out;
    }
    after_made(parent, name, made.get());
    if (::fstat(made.get(), &st) != 0) {
        failed_look(errno);
        return out;
    }
    if (refused_by(distrust_reason(made.get(), st, unseen), acl_unread)) return out;
    out.fd = std::move(made);
    return out;
}

namespace {

// Words for a folder of the install path that can't be made.
AppError unmakeable(const fs::path& at, int failed) {
    // A file where its parent is to be is named; every error else is told by the one rule.
    std::string why = failed == ENOTDIR ? "can't be made: " + path_text(at.parent_path()) + " is not a folder"
                                        : unmade_words(errno_code(failed));
    return AppError{"io", "The folder " + path_text(at) + " " + why + "; choose another install folder", 0};
}

// Makes the missing folders of the install path `target`, outermost first, 0755, each by
// make_judged_folder beneath the folder before it. The walk there passes only folders on
// the way (opened beneath their own parent, never through a link; owned by root or the
// user; nobody else may write to them, unless they are sticky); it stops, making nothing,
// at the first that fails or can't be looked at, and the judgement of the whole path that
// follows says why. An error for a folder that can't be made, or that the maker refuses
// (or refuses to make in), naming that folder.
std::optional<AppError> make_missing_folders(const fs::path& target) {
    beneath::Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::nullopt;
    const uid_t self = ::geteuid();
    fs::path at = "/";
    std::vector<fs::path> parts;
    for (const fs::path& part : target.relative_path()) {
        if (!part.empty() && part != ".") parts.push_back(part);
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const fs::path& part = parts[i];
        struct stat st {};
        if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
        if (st.st_uid != self && st.st_uid != 0) return std::nullopt;
        int unseen = 0;
        const bool open_to_others = others_can_change(dir.get(), st, true, &unseen).has_value();
        if (unseen != 0) return std::nullopt;
        if (open_to_others && (st.st_mode & S_ISVTX) == 0) return std::nullopt;
        at /= part;
        beneath::Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            const int missing = errno;
            if (missing == ENOTDIR && i + 1 < parts.size()) {
                // A file where a folder of the path is to be: nothing can be made beneath it.
                struct stat entry {};
                if (::fstatat(dir.get(), part.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(entry.st_mode)) {
                    return unmakeable(at / parts[i + 1], ENOTDIR);
                }
            }
            if (missing != ENOENT) return std::nullopt;
            MadeFolder made = make_judged_folder(dir.get(), part.string(), 0755);
            if (made.existed) {
                next.reset(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!next) return std::nullopt;
            } else if (!made) {
                if (made.make_failed) return unmakeable(at, made.error.value());
                const fs::path refused = made.parent_refused ? at.parent_path() : at;
                return AppError{"install_dir", "The install folder " + path_text(target) + " can't be made: the folder " +
                                                   path_text(refused) + " " + made.why +
                                                   (made.error ? "" : "; choose a folder of your own"),
                                0};
            } else {
                next = std::move(made.fd);
            }
        }
        dir = std::move(next);
    }
    return std::nullopt;
}

}  // namespace

Result<beneath::Fd> open_install_root(const fs::path& root, bool create) {
    const fs::path target = absolute_normal(root);
    const std::string shown = path_text(target);
    // Judged before anything is made: a folder is made only beneath one that passed.
    if (create && !root.empty()) {
        if (auto failed = make_missing_folders(target)) return *failed;
    }
    PathCheck check = open_trusted_path(target);
    if (!check) return root_refusal(shown, check);
    if (auto refused = check_install_root(check.fd.get(), target)) return *refused;
    return std::move(check.fd);
}

namespace {

fs::path folder_of(const fs::path& folder) {
    fs::path out = absolute_normal(folder);
    if (out.filename().empty()) out = out.parent_path();
    return out;
}

// A refusal of the game's folder, in words naming it (and where a link leads).
void refuse_game_folder(GameFolder& out, const std::string& shown, const std::string& what) {
    out.error = errno_code(EPERM);
    out.why = "The game's folder " + shown + " " + what;
}

// A look that failed: nothing is known of the folder.
void failed_game_folder(GameFolder& out, int error, const std::string& folder) {
    out.error = errno_code(error);
    out.why = "The folder " + folder + " " + (error == EACCES || error == EPERM ? open_failure_words(error) : examine_failure_words(errno_code(error)));
}

}  // namespace

GameFolder open_game_folder_at(int parent, const fs::path& folder) {
    GameFolder out;
    const fs::path normal = folder_of(folder);
    const std::string name = normal.filename().string();
    const std::string shown = path_text(normal);
    if (name.empty() || name == "." || name == "..") {
        out.error = errno_code(ENOENT);
        return out;
    }
    out.parent = beneath::Fd(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
    if (!out.parent) {
        failed_game_folder(out, errno, path_text(normal.parent_path()));
        return out;
    }
    beneath::Fd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        const int failed = errno;
        if (failed != ELOOP && failed != ENOTDIR) {
            if (failed == ENOENT) out.error = errno_code(ENOENT);
            else failed_game_folder(out, failed, shown);
            return out;
        }
        // A link at the game folder's own name (the user's choice of another disk) is read,
        // never followed by the system: where it leads is judged from "/" down like the
        // install folder, and that judged folder is the game's.
        std::vector<char> text(4096);
        const ssize_t n = ::readlinkat(parent, name.c_str(), text.data(), text.size());
        if (n < 0) {
            if (errno == EINVAL) out.error = errno_code(ENOTDIR);  // a file, not a link: no game folder
            else if (errno == ENOENT) out.error = errno_code(ENOENT);
            else failed_game_folder(out, errno, shown);
            return out;
        }
        if (static_cast<std::size_t>(n) >= text.size() || n == 0) {
            refuse_game_folder(out, shown, "is a link whose target can't be used");
            return out;
        }
        // Only the user (or root) may have put the link there: in a folder everyone can
        // write to (sticky), anyone could have made it.
        struct stat made {};
        if (::fstatat(parent, name.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0) {
            failed_game_folder(out, errno, shown);
            return out;
        }
        if (made.st_uid != ::geteuid() && made.st_uid != 0) {
            refuse_game_folder(out, shown, "is a link that belongs to another user");
            return out;
        }
        out.linked = true;
        const fs::path lead(std::string(text.data(), static_cast<std::size_t>(n)));
        out.target = absolute_normal(lead.is_absolute() ? lead : normal.parent_path() / lead);
        PathCheck check = open_trusted_path(out.target);
        if (!check) {
            if (check.error == ENOENT || check.error == ENOTDIR) {
                out.error = errno_code(check.error);  // the link leads nowhere
            } else if (check.error != 0) {
                failed_game_folder(out, check.error, check.folder);
            } else if (check.folder == path_text(out.target)) {
                refuse_game_folder(out, shown, "is a link to " + path_text(out.target) + ", which " + check.why);
            } else {
                refuse_game_folder(out, shown, "is a link to " + path_text(out.target) + ", which can't be trusted: the folder " +
                                                   check.sentence() + ", so other users could replace the game");
            }
            return out;
        }
        out.dir = std::move(check.fd);
        return out;
    }
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) {
        failed_game_folder(out, errno, shown);
        return out;
    }
    int failed = 0;
    if (auto reason = distrust_reason(dir.get(), st, failed)) {
        refuse_game_folder(out, shown, *reason);
        return out;
    }
    if (failed != 0) {
        failed_game_folder(out, failed, shown);
        return out;
    }
    out.dir = std::move(dir);
    return out;
}

GameFolder open_game_folder(const fs::path& folder) {
    GameFolder out;
    const fs::path normal = folder_of(folder);
    if (normal.empty() || !normal.has_parent_path() || normal == normal.root_path()) {
        out.error = errno_code(ENOENT);
        return out;
    }
    // Every folder down to the one holding the game is judged; the game folder is then
    // opened beneath the one judged.
    PathCheck parent = judge_path(normal.parent_path(), true);
    if (!parent) {
        if (parent.error == ENOENT || parent.error == ENOTDIR) {
            out.error = errno_code(parent.error);
        } else if (parent.error != 0) {
            failed_game_folder(out, parent.error, parent.folder);
        } else {
            refuse_game_folder(out, path_text(normal),
                               "can't be trusted: the folder " + parent.sentence() + ", so other users could replace the game");
        }
        return out;
    }
    return open_game_folder_at(parent.fd.get(), normal);
}

beneath::Fd open_trusted_game_folder(const fs::path& folder, std::error_code& error, std::string* why) {
    GameFolder game = open_game_folder(folder);
    error = game.error;
    if (why) *why = game.why;
    return std::move(game.dir);
}

GameRecord read_game_record(int dir, const fs::path& folder) {
    GameRecord out;
    const fs::path shown = folder_of(folder) / kInstallRecordFile;
    OwnFile file = read_own_file_at(dir, kInstallRecordFile, shown, kRecordFileCap);
    if (file.error) {
        out.error = file.error;
        return out;
    }
    if (!file.bytes) {
        // Missing: no record of a game. Anything else in its place (a link, a FIFO, a file
        // others can change, one larger than any record) is never read and proves nothing
        // either way.
        if (!file.why.empty()) out.why = file.sentence(shown);
        return out;
    }
    out.record = parse_install_record(*file.bytes);
    if (out.record && !is_valid_slug(out.record->slug)) out.record.reset();
    if (out.record) out.record->dir = path_text(folder);
    return out;
}

std::optional<InstallRecord> read_trusted_install_record(const fs::path& folder) {
    GameFolder game = open_game_folder(folder);
    if (!game) return std::nullopt;
    return read_game_record(game.dir.get(), folder).record;
}

}  // namespace zv
