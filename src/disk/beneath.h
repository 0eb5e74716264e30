// File operations confined to one folder: every path is resolved beneath a folder
// descriptor and no symbolic link is ever followed on the way (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or a component-by-component openat walk with
// O_NOFOLLOW where openat2 is missing). Paths are relative, "/"-separated, and may not
// hold "..", so nothing an archive or an install folder holds can lead a write, a
// permission change or a delete outside the folder.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zv::beneath {

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Writes all of `size` bytes, retrying interrupted and short writes; the first error.
std::error_code write_all(int fd, const char* data, std::size_t size);

// Opens a folder given by an ordinary path (the caller's own trusted path; links in it
// are followed). Fails with the system's error.
Fd open_dir(const std::filesystem::path& path, std::error_code& error);

// How a path beneath the folder may be resolved.
enum class Links {
    none,    // no component may be a symbolic link (the default for every write)
    inside,  // links are followed only while they stay beneath the folder (reads, chmod of
             // an executable); without openat2 this falls back to `none`
};

// Opens `rel` beneath `dir` with open(2) `flags` (O_CLOEXEC and O_NOFOLLOW are added; the
// last component is never followed with Links::none). An empty `rel` or "." opens `dir`
// itself. A ".." component or an absolute path fails with EXDEV.
Fd open_at(int dir, std::string_view rel, int flags, mode_t mode, std::error_code& error, Links links = Links::none);

// Creates every missing folder of `rel` beneath `dir` (mode 0777 before the umask) and
// opens the last one. An existing component that is not a folder (a link included) fails.
Fd make_dirs(int dir, std::string_view rel, std::error_code& error);

// Opens the folder holding `rel`'s last component, creating missing folders when
// `create` is set, and gives that last component's name in `name`.
Fd open_parent(int dir, std::string_view rel, std::string& name, bool create, std::error_code& error);

// The one look at whether something is there: lstat of `rel` beneath `dir` (never
// through a link): 1 found (`st` filled), 0 missing (a folder on the way missing or no
// folder included), -1 when the look failed (`error`). A failed look is no answer: nothing
// is known, and the caller fails with that error in words.
int stat_at(int dir, std::string_view rel, struct stat& st, std::error_code& error);
// The same for a path (links on the way followed, the last component not).
int stat_path(const std::filesystem::path& path, struct stat& st, std::error_code& error);

// stat_at for a run of looks that keeps the first failure: an entry that cannot be
// examined is neither there nor missing, and the step that asked must not go on.
struct Probe {
    std::error_code error;
    std::string where;  // the `rel` of that first failure
    bool operator()(int dir, std::string_view rel) {
        struct stat st {};
        std::error_code failed;
        const int found = stat_at(dir, rel, st, failed);
        if (found < 0 && !error) {
            error = failed;
            where = rel;
        }
        return found == 1;
    }
};

// make_dirs for an unpacked archive: an existing component may be a symbolic link as long
// as it resolves to a folder beneath `dir` (lib -> lib64, then lib/x); one that leads out
// fails with EXDEV. Without openat2 no link is followed, as in make_dirs.
Fd make_dirs_inside(int dir, std::string_view rel, std::error_code& error);

// open_parent with make_dirs_inside for the folders (always creating them).
Fd open_parent_inside(int dir, std::string_view rel, std::string& name, std::error_code& error);

// Creates a fresh file (O_EXCL | O_NOFOLLOW) at `rel`, its folders created first; any
// non-folder entry already there (a link included, never followed) is removed first.
Fd create_file(int dir, std::string_view rel, mode_t mode, std::error_code& error);

// Removes the entry at `rel`: a folder with everything in it, anything else (a link
// included) as a file. Links inside are removed, never followed. A missing entry is
// success when `missing_ok`.
std::error_code remove_tree(int dir, std::string_view rel, bool missing_ok = true);

// Neither enters a folder on another file system or a mount point (EXDEV, before anything
// in it is touched).
//
// The same, for the entry `name` directly inside the folder `parent`.
std::error_code remove_entry(int parent, const std::string& name, bool missing_ok = true);

// Creates the file `name` in the folder `dir` afresh (whatever stood at that name, a link
// included, is unlinked first; O_EXCL | O_NOFOLLOW), writes `bytes` and syncs it. Its mode
// is `mode` without write for the group or others, set whatever the umask.
std::error_code write_synced_file(int dir, const std::string& name, std::string_view bytes, mode_t mode = 0666);

// Looks for a folder under `rel` beneath `dir` (`rel` itself included) that lies on another
// mount than `dir` or is a mount point: EXDEV with its path from `rel` ("." for `rel`
// itself) in `where`. Any other error when the tree cannot be read to its end.
std::error_code find_other_mount(int dir, std::string_view rel, std::string& where);

// renameat that never replaces what stands at `to` (EEXIST then): RENAME_NOREPLACE, and
// where a disk refuses that flag (FUSE, older NFS: EINVAL) a look that the name is free,
// then a plain rename. 0, or -1 with errno set (a failed look gives its own error).
int rename_unless_taken(int from_dir, const char* from, int to_dir, const char* to);

// fsync, retried when interrupted; the error otherwise.
std::error_code fsync_fd(int fd);

// Sets exactly `mode` on the file or folder open as `fd`, one we made: the mode is ours,
// never the umask's or an inherited access list's. What holds is what the disk shows
// afterwards, not what the change answered (a disk that keeps no modes answers a change it
// doesn't keep, or refuses it): the running user must own it, and nobody else may write it
// when `mode` doesn't let them. With `secret` (what holds a secret: a sign-in, a game's
// cookies), nobody else may read it either, unless `mode` lets them: a disk mounted open to
// others fails with shown_to_others(). A group that is the user's private group is no one
// else for reading.
std::error_code set_made_mode(int fd, mode_t mode, bool secret = false);

// The error of set_made_mode for a secret on a disk that shows it to other users.
std::error_code shown_to_others();

// Every entry under the folder `rel` beneath `dir` that is not a folder (links are
// listed, never entered), as raw relative paths from `rel`, in no particular order.
// Fails (with an empty list) when any folder cannot be opened or read to its end.
std::vector<std::string> list_files(int dir, std::string_view rel, std::error_code& error);

// Calls `visit` with the name of every entry of the folder `rel` (never through a link)
// and whether it is a folder (a link counts as no folder). False, with errno set, when the
// folder cannot be opened, a read of it fails or an entry's type cannot be learnt: the
// entries visited until then are not all there are.
bool for_each_entry(int dir, std::string_view rel, const std::function<void(std::string_view name, bool is_dir)>& visit);

// True when openat2 confinement is available on this kernel.
bool has_openat2();

// Splits a relative path at "/" (empty and "." components dropped); false when it is
// absolute or holds "..".
bool split_relative(std::string_view rel, std::string& normalized);

}  // namespace zv::beneath
