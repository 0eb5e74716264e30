/*
 * Opens folders and files along a path only after judging them the user's own and unchangeable by
 * others, then reads, writes, deletes and locks beneath the judged folder's descriptor rather than
 * through the path again. open_own_folder walks up to the deepest folder that is there, judges it
 * and makes the missing ones beneath it. The renew functions set aside a folder of the user's that
 * others could change and make a fresh one in its place. Failures come back as OwnFolder, OwnFile
 * or OwnChange values carrying a sentence, plus an error code when a look itself failed, so
 * "couldn't look" stays apart from "not trusted".
 */
#include "disk/own_files.h"

#include "disk/atomic_write.h"
#include "disk/root_lock.h"
#include "disk/trust.h"
#include "ground/app_error.h"
#include "state/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace zv {

namespace fs = std::filesystem;

namespace {

// A missing folder is returned as only `missing`, with no refusal, so a caller can still choose to
// make it; every other result carries the check's sentence.
OwnFolder refused(const fs::path& path, const PathCheck& check) {
    OwnFolder out;
    out.path = path;
    if (check.error == ENOENT) {
        out.missing = true;
        return out;
    }
    out.refusal = check.sentence();
    // A folder on the way that could not be opened or examined for another reason than
    // an answer (missing, no folder, a link) says nothing of who may change it.
    if (check.error != 0 && !is_answer_error(check.error)) out.error = errno_code(check.error);
    return out;
}

// The folder `name` of the judged folder `parent` (`path` names it): made when missing
// and `create` (make_judged_folder: 0700, judged before anything is made in it), else
// opened without following a link and judged. `path` is the folder's; a refusal names the
// folder that failed.
OwnFolder own_folder_at(int parent, const fs::path& path, const std::string& name, bool create) {
    OwnFolder out;
    out.path = path;
    if (create) {
        MadeFolder made = make_judged_folder(parent, name, 0700);
        if (made) {
            out.fd = std::move(made.fd);
            return out;
        }
        // A folder that already existed falls through to the plain open below and is judged as
        // found; any other failure is worded here.
        if (!made.existed) {
            // An error that did not come from the make itself is a failed look and gets the
            // examine wording; otherwise made.why holds the reason, and a refused parent is named
            // in place of the folder.
            const bool looked = made.error && !made.make_failed;
            out.refusal = path_text(made.parent_refused ? path.parent_path() : path) + " " + (looked ? examine_failure_words(made.error) : made.why);
            if (made.error && !is_answer_error(made.error.value())) out.error = made.error;
            return out;
        }
    }
    // O_NOFOLLOW with O_DIRECTORY makes the open itself fail on a link (ELOOP) or a non-folder
    // (ENOTDIR), so neither is ever entered.
    beneath::Fd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        const std::error_code error = errno_code();
        if (error.value() == ENOENT) {
            out.missing = true;
            return out;
        }
        struct stat link {};
        // A second look that does not follow links tells a link from another kind of entry for the
        // wording; if that look fails too, the open's error is reported as a failed examination
        // with `error` set.
        if ((error.value() == ELOOP || error.value() == ENOTDIR) && ::fstatat(parent, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0) {
            out.refusal = path_text(out.path) + " " + (S_ISLNK(link.st_mode) ? open_failure_words(ELOOP) : "is not a folder (" + kind_words(link.st_mode) + ")");
            return out;
        }
        out.refusal = path_text(out.path) + " " + examine_failure_words(error);
        out.error = error;
        return out;
    }
    struct stat st {};
    int failed = 0;
    std::optional<std::string> why;
    // `failed` takes an errno from the fstat or from distrust_reason's own looks; a reason and a
    // failure are both refusals, but only a failure sets `error`.
    if (::fstat(dir.get(), &st) != 0) failed = errno;
    else why = distrust_reason(dir.get(), st, failed);
    if (why || failed) {
        out.refusal = path_text(out.path) + " " + (why ? *why : examine_failure_words(errno_code(failed)));
        if (failed) out.error = errno_code(failed);
        return out;
    }
    out.fd = std::move(dir);
    return out;
}

// `folder`, a look at which failed with `error`: that failure in words.
OwnFolder unexamined(OwnFolder folder, const std::error_code& error) {
    folder.refusal = path_text(folder.path) + " " + examine_failure_words(error);
    folder.error = error;
    // The descriptor goes with the rewritten refusal, so the caller gets no open folder together
    // with a failure.
    folder.fd = {};
    return folder;
}

}  // namespace

std::string OwnFile::sentence(const fs::path& path) const { return path_text(path) + " " + why; }

OwnFolder open_own_folder(const fs::path& folder, bool create) {
    // The path is made absolute first, so walking up by parent_path ends at the root.
    const fs::path target = absolute_normal(folder);
    PathCheck check = open_trusted_path(target);
    if (check) {
        OwnFolder out;
        out.fd = std::move(check.fd);
        out.path = target;
        return out;
    }
    // Only a missing folder with `create` goes on to be made; any other refusal, or a missing one
    // without `create`, is returned as it stands.
    if (check.error != ENOENT || !create) return refused(target, check);
    // The deepest folder that is there is judged; the missing ones are made beneath it.
    std::vector<std::string> missing;
    fs::path at = target;
    for (;;) {
        // Reaching the root without finding a folder that is there returns the target's own
        // missing result.
        if (at == at.root_path() || !at.has_parent_path()) return refused(target, check);
        missing.push_back(at.filename().string());
        at = at.parent_path();
        check = open_trusted_path(at);
        if (check) break;
        if (check.error != ENOENT) return refused(target, check);
    }
    beneath::Fd dir = std::move(check.fd);
    // Names are made in the reverse of the order they were collected: for /home/u/x/y with only
    // /home/u there, missing is {y, x}, so x is made under /home/u's descriptor and y under x's. A
    // failure partway returns that step's refusal, with the target as its path.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        at /= *it;
        OwnFolder next = own_folder_at(dir.get(), at, *it, true);
        if (!next) {
            next.path = target;
            return next;
        }
        dir = std::move(next.fd);
    }
    OwnFolder out;
    out.fd = std::move(dir);
    out.path = target;
    return out;
}

OwnFolder open_own_subfolder(int parent, const fs::path& parent_path, const std::string& name, bool create) {
    return own_folder_at(parent, parent_path / name, name, create);
}

OwnFolder renew_own_subfolder(int parent, const fs::path& parent_path, const std::string& name, fs::path& set_aside) {
    // Cleared first, so it names a moved folder only when this call moved one.
    set_aside.clear();
    OwnFolder out = own_folder_at(parent, parent_path / name, name, true);
    // Success, a failed look and a missing folder return at once; only a refusal goes on to the
    // set-aside check.
    if (out || out.error || out.missing) return out;
    // Set aside only what this look shows to be a folder of the user's own that others
    // could change; `parent` is judged, so nobody else can swap the name meanwhile. A look
    // that fails is told as such, never as the refusal seen before it.
    beneath::Fd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir && is_answer_error(errno)) return out;  // a link or no folder there: refused as it is
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0) return unexamined(std::move(out), errno_code());
    // Another user's folder is never moved, only refused.
    if (st.st_uid != ::geteuid()) return out;
    int unseen = 0;
    const bool open_to_others = static_cast<bool>(others_can_change(dir.get(), st, false, &unseen));
    // `unseen` carries an errno from working out others' write access; the folder is then reported
    // unexamined, not judged either way.
    if (unseen != 0) return unexamined(std::move(out), errno_code(unseen));
    if (!open_to_others) return out;
    // Nothing is set aside where no fresh folder could be made.
    if (auto why = default_acl_write_reason(parent)) {
        out.refusal += "; it can't be set aside: " + path_text(parent_path) + " " + *why;
        return out;
    }
    // The look's descriptor is let go before the move; set_aside answers the new name within
    // `parent`, or an empty name with `error` set.
    dir = {};
    std::error_code error;
    const std::string kept = zv::set_aside(parent, name, error);
    if (kept.empty()) {
        out.refusal += "; it couldn't be set aside: " + disk_error_words(error);
        return out;
    }
    set_aside = parent_path / kept;
    // A second own_folder_at makes a fresh 0700 folder at the freed name and judges it; its result
    // is returned as it is, with set_aside already naming where the old one went.
    return own_folder_at(parent, parent_path / name, name, true);
}

OwnFolder renew_own_folder(const fs::path& folder, fs::path& set_aside) {
    set_aside.clear();
    const fs::path target = absolute_normal(folder);
    OwnFolder out = open_own_folder(target, true);
    // A path with no relative part is the root, which has no folder above it to set it aside in.
    if (out || out.error || out.missing || !target.has_relative_path()) return out;
    // Refused: what holds it must pass, and be the user's own, for it to be set aside in
    // there and a fresh one made; else it is refused as it stands.
    OwnFolder parent = open_own_folder(target.parent_path(), false);
    // A parent that is only refused or missing leaves the target's own refusal standing; only a
    // parent whose look failed reports that failure.
    if (!parent && !parent.error) return out;
    struct stat st {};
    // The judged parent's owner is needed for the check below; a failed fstat turns the parent
    // into an unexamined result, reported under the target's path.
    if (parent && ::fstat(parent.fd.get(), &st) != 0) parent = unexamined(std::move(parent), errno_code());
    if (!parent) {
        parent.path = target;
        return parent;
    }
    // The folder is set aside only in a parent owned by the effective user.
    if (st.st_uid != ::geteuid()) return out;
    OwnFolder renewed = renew_own_subfolder(parent.fd.get(), parent.path, target.filename().string(), set_aside);
    renewed.path = target;
    return renewed;
}

std::string shown_to_others_words(const fs::path& folder) {
    return path_text(folder) +
           " is on a disk that shows what it holds to other users (it keeps no modes of its own); mount that disk with "
           "the options uid=" +
           std::to_string(::geteuid()) + " and umask=077 to keep it yours alone";
}

OwnFile read_own_file_at(int folder, const std::string& name, const fs::path& path, std::uint64_t cap, std::string_view log_tag) {
    OwnFile out;
    // Never through a link, and a FIFO or a device never blocks the open.
    beneath::Fd file(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!file) {
        // errno is kept before the fstatat below can overwrite it.
        const int failed = errno;
        // A missing file is an empty OwnFile: no why, no error and nothing logged.
        if (failed == ENOENT) return out;
        // An answer error is reworded by what stands at the name; if that second look fails, the
        // open's own errno is reported instead.
        if (is_answer_error(failed) && ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            out.why = "is not a regular file (" + kind_words(st.st_mode) + ")";
            out.kind = st.st_mode & S_IFMT;
        } else {
            out.error = errno_code(failed);
            out.why = examine_failure_words(out.error);
        }
    } else if (::fstat(file.get(), &st) != 0) {
        out.error = errno_code();
        out.why = examine_failure_words(out.error);
    } else if (!S_ISREG(st.st_mode)) {
        out.why = "is not a regular file (" + kind_words(st.st_mode) + ")";
        out.kind = st.st_mode & S_IFMT;
    } else if (int failed = 0; auto reason = distrust_reason(file.get(), st, failed)) {
        out.why = *reason;
    } else if (failed != 0) {
        out.error = errno_code(failed);
        out.why = examine_failure_words(out.error);
    } else if (static_cast<std::uint64_t>(st.st_size) > cap) {
        out.why = "is larger than " + std::to_string(cap) + " bytes";
    } else {
        // errno is zeroed first, so an empty result with errno still 0 means the file grew past
        // the cap, not that a read failed.
        errno = 0;
        out.bytes = read_open_file(file.get(), cap);
        if (!out.bytes) {
            // Grown past the cap while read, or a read that failed.
            if (errno == 0) {
                out.why = "is larger than " + std::to_string(cap) + " bytes";
            } else {
                out.error = errno_code();
                out.why = examine_failure_words(out.error);
            }
        }
    }
    // Every outcome goes to log_own_file, which prints only when `why` is set.
    if (!log_tag.empty()) log_own_file(log_tag, path, out);
    return out;
}

std::string folder_refusal_words(const OwnFolder& folder) {
    const std::string words = "the folder " + folder.refusal;
    // An error means the folder couldn't be examined; without one, it is a trust refusal.
    return folder.error ? examine_failure_words(words) : "can't be trusted: " + words;
}

OwnFile read_own_file(const fs::path& path, std::uint64_t cap, std::string_view log_tag) {
    OwnFolder folder = open_own_folder(path.parent_path(), false);
    if (!folder) {
        OwnFile out;
        // A missing folder means a missing file: an empty result, with nothing logged.
        if (folder.missing) return out;
        // folder_refused marks a refusal on trust grounds; a failed look leaves it false and sets
        // `error`.
        out.folder_refused = !folder.error;
        out.error = folder.error;
        out.why = folder_refusal_words(folder);
        if (!log_tag.empty()) log_own_file(log_tag, path, out);
        return out;
    }
    return read_own_file_at(folder.fd.get(), path.filename().string(), path, cap, log_tag);
}

void log_own_file(std::string_view log_tag, const fs::path& path, const OwnFile& file) {
    if (file.why.empty()) return;
    // Prints "<tag> not used: <path> <why>" for a refusal and "<tag> couldn't look: …" when an
    // error is set.
    std::fprintf(stderr, "%.*s %s: %s\n", static_cast<int>(log_tag.size()), log_tag.data(), file.error ? "couldn't look" : "not used",
                 file.sentence(path).c_str());
}

namespace {

OwnChange folder_failure(const OwnFolder& folder) {
    OwnChange out;
    // A refusal on trust grounds is reported as EPERM; a failed look keeps its own error.
    out.error = folder.error ? folder.error : errno_code(EPERM);
    out.words = "the folder " + folder.refusal;
    return out;
}

OwnChange call_failure(const fs::path& path, const std::error_code& error) {
    return OwnChange{error, path_text(path) + ": " + disk_error_words(error)};
}

}  // namespace

OwnChange write_own_file(const fs::path& path, std::string_view bytes, bool durable, bool private_file, bool secret) {
    OwnFolder folder = open_own_folder(path.parent_path(), true);
    if (!folder) {
        // A folder reported missing even with `create` is worded as ENOENT on the folder's path.
        if (folder.missing) return call_failure(path.parent_path(), errno_code(ENOENT));
        return folder_failure(folder);
    }
    // The write goes beneath the judged descriptor, so the file lands in the folder that was
    // judged even if its path names something else by now.
    if (auto error = write_atomic_at(folder.fd.get(), path.filename().string(), bytes, private_file, durable, secret)) {
        return call_failure(path, error);
    }
    return {};
}

OwnChange delete_own_file(const fs::path& path) {
    OwnFolder folder = open_own_folder(path.parent_path(), false);
    if (!folder) {
        // A missing folder, or a file that is already gone (ENOENT from unlinkat), counts as
        // deleted.
        if (folder.missing) return {};
        return folder_failure(folder);
    }
    if (::unlinkat(folder.fd.get(), path.filename().c_str(), 0) != 0 && errno != ENOENT) return call_failure(path, errno_code());
    return {};
}

OwnChange delete_own_tree_at(int folder, const fs::path& folder_path, const std::string& name) {
    if (auto error = beneath::remove_entry(folder, name, true)) return call_failure(folder_path / name, error);
    return {};
}

namespace {
std::function<void(const fs::path&)>& folder_judged_hook() {
    // A function-local static: empty until a test sets a hook, and skipped while empty.
    static std::function<void(const fs::path&)> hook;
    return hook;
}
}  // namespace

namespace own_files_testing {
void set_folder_judged(std::function<void(const fs::path& folder)> hook) { folder_judged_hook() = std::move(hook); }
}  // namespace own_files_testing

OwnLock lock_own_file(const fs::path& folder_path, const std::string& name) {
    OwnLock out;
    const fs::path shown = folder_path / name;
    OwnFolder folder = open_own_folder(folder_path, true);
    if (!folder) {
        out.failure = folder.missing ? call_failure(folder_path, errno_code(ENOENT)) : folder_failure(folder);
        // Each folder failure is prefixed so the sentence names the lock file first:
        // "<folder>/<name> can't be used: the folder …".
        out.failure.words = path_text(shown) + " can't be used: " + out.failure.words;
        return out;
    }
    // The hook runs after the folder is judged and before the lock is taken.
    if (folder_judged_hook()) folder_judged_hook()(folder_path);
    // Beneath the judged folder's descriptor: whatever its path names by now.
    LockFailure failure;
    out.lock = FileLock::acquire_at(folder.fd.get(), name, failure);
    if (!out.lock) {
        out.failure = OwnChange{failure.error, failure.words(shown)};
        return out;
    }
    // The judged folder stays in the result with the lock, so its descriptor remains open while
    // the lock is held.
    out.folder = std::move(folder);
    return out;
}

}  // namespace zv
