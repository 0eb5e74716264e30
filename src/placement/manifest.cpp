/*
 * Builds, stores and reads back the install's file list. collect_file_entries walks a folder
 * without following links and sorts the names with path_order_less. On run_parallel's threads it
 * then records each link's target, reuses a digest known for the file's device, inode and size, or
 * hashes the file with sha256_fd_hex. render_manifest and parse_manifest convert the list to
 * compact JSON and back, refusing anything malformed. write_manifest stores it atomically under
 * kManifestCap; read_file_list_at and read_manifest read it back, telling a missing list apart
 * from one that is present but unreadable.
 */
#include "placement/manifest.h"

#include "disk/atomic_write.h"
#include "ground/hex.h"
#include "ground/json.h"
#include "ground/unicode_text.h"
#include "disk/beneath.h"
#include "state/files.h"
#include "state/records.h"

#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

namespace zv {

namespace fs = std::filesystem;

namespace {

// Bytes asked of each read() while hashing, and the size of each thread's reusable buffer (1 MiB).
constexpr std::size_t kHashBlock = 1024 * 1024;

// Returns the text before the first slash and moves `rest` past that slash; with no slash the
// whole rest is returned and `rest` becomes empty. "a//b" yields "a", then "", then "b".
std::string_view next_component(std::string_view& rest) {
    const std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    return part;
}

// The digest taken while `st`'s file was written, when it still has that size.
const KnownDigest* known_digest(const KnownDigests* known, const struct stat& st) {
    // A hit needs a regular file whose identity is in the map with the same size as now; a file
    // that grew or shrank since it was written is hashed again.
    if (!known || !S_ISREG(st.st_mode)) return nullptr;
    auto hit = known->find(FileIdentity{st.st_dev, st.st_ino});
    if (hit == known->end() || hit->second.size != static_cast<std::uint64_t>(st.st_size)) return nullptr;
    return &hit->second;
}

}  // namespace

// Comparing whole strings would put "a.txt" before "a/b", since '.' is 0x2E and '/' is 0x2F. Here
// the first components "a" and "a.txt" are compared, and "a" is a prefix, so "a/b" comes first.
// When one path runs out first it is the smaller; equal paths give false.
bool path_order_less(std::string_view a, std::string_view b) {
    while (true) {
        if (a.empty() || b.empty()) return a.empty() && !b.empty();
        const std::string_view pa = next_component(a);
        const std::string_view pb = next_component(b);
        if (pa != pb) return pa < pb;  // byte order (string_view compares as unsigned char)
    }
}

// Example: "./a\\b//c" becomes "./a/b//c", whose components ".", "a", "b", "", "c" leave "a/b/c".
std::optional<std::string> normalize_entry_path(std::string_view text) {
    std::string slashed(text);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    // Checked after the backslash swap, so "\\x" is refused as absolute too.
    if (!slashed.empty() && slashed.front() == '/') return std::nullopt;
    std::string out;
    std::string_view rest = slashed;
    bool more = !rest.empty();
    while (more) {
        // Taken before the component is consumed: after "a/" the rest is empty, but one more
        // (empty) component still has to be visited and skipped.
        more = rest.find('/') != std::string_view::npos;
        const std::string_view part = next_component(rest);
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        if (!out.empty()) out += '/';
        out.append(part);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Walks both paths element by element while they match. With base "/g/" and path "/g/x/y", "/" and
// "g" match and base's last element is the empty one, so the result is "x/y". When base is not a
// prefix, the whole path is returned, and a path equal to base gives "".
std::string relative_slash_path(const fs::path& base, const fs::path& path) {
    auto b = base.begin();
    auto p = path.begin();
    while (b != base.end() && p != path.end() && *b == *p) {
        ++b;
        ++p;
    }
    // A trailing empty component of the base ("dir/") matches nothing.
    if (b != base.end() && b->empty() && std::next(b) == base.end()) b = base.end();
    fs::path rest;
    if (b == base.end()) {
        for (; p != path.end(); ++p) rest /= *p;
    } else {
        rest = path;
    }
    std::string text = utf8_lossy(rest.native());
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

AppError install_cancelled_error() { return AppError{"cancelled", "The installation was cancelled", 0}; }

// The fstat comes first, so a FIFO, device or folder fails with EINVAL before any read could block
// on it.
std::optional<std::string> sha256_fd_hex(int fd, std::error_code* error, CancelFlag cancel) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        if (error) *error = errno_code();
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        if (error) *error = errno_code(EINVAL);
        return std::nullopt;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // One buffer per thread, allocated on that thread's first call and reused, so hashing many
    // files on run_parallel's workers does not allocate per file.
    thread_local std::unique_ptr<unsigned char[]> buffer(new unsigned char[kHashBlock]);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // A context that can't be made or initialised is reported as ENOMEM.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        if (error) *error = errno_code(ENOMEM);
        return std::nullopt;
    }
    while (true) {
        // Checked before every block, so a cancel takes effect within one more 1 MiB read.
        if (is_cancelled(cancel)) {
            if (error) *error = errno_code(ECANCELED);
            return std::nullopt;
        }
        const ssize_t n = ::read(fd, buffer.get(), kHashBlock);
        if (n < 0) {
            if (error) *error = errno_code();
            return std::nullopt;
        }
        // A read of 0 bytes is end of file; short reads just feed fewer bytes to the digest.
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(n));
    }
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::optional<std::string> sha256_file_hex(const fs::path& path, std::error_code* error, CancelFlag cancel) {
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; sha256_fd_hex then refuses
    // it as not a regular file.
    beneath::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        if (error) *error = errno_code();
        return std::nullopt;
    }
    return sha256_fd_hex(fd.get(), error, cancel);
}

std::optional<std::string> listable_path(std::string_view raw) {
    if (raw.find('\\') != std::string_view::npos || !is_valid_utf8(raw)) return std::nullopt;
    return std::string(raw);
}

// Workers take indices from one atomic counter, so each index runs exactly once. The calling
// thread is a worker too, and the jthreads join as the vector is destroyed, so the call returns
// only after every work(i) ended. With count 3 on 8 cores, two threads are started plus the
// caller. work must tolerate running concurrently for different indices.
void run_parallel(std::size_t count, const std::function<void(std::size_t)>& work) {
    if (count == 0) return;
    // hardware_concurrency may report 0; at least one thread is used.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::min(count, cores);
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i = next++; i < count; i = next++) work(i);
    };
    if (threads == 1) {
        worker();
        return;
    }
    std::vector<std::jthread> pool;
    pool.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
}

Result<std::vector<FileEntry>> collect_file_entries(const fs::path& folder, const KnownDigests* known, CancelFlag cancel) {
    std::error_code error;
    beneath::Fd root = beneath::open_dir(folder, error);
    if (!root) return io_error_at("open", path_text(folder), error);
    return collect_file_entries(root.get(), known, cancel);
}

Result<std::vector<FileEntry>> collect_file_entries(int folder, const KnownDigests* known, CancelFlag cancel) {
    std::error_code error;
    const std::string shown = opened_path(folder);
    // A duplicate, so the walk's descriptor is closed on return while the caller's `folder` stays
    // open.
    beneath::Fd root(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!root) return io_error_at("list the files of", shown, errno_code());

    // 1. The walk: folders by their listed type, never through a link.
    std::vector<std::string> files = beneath::list_files(root.get(), "", error);
    if (error) return io_error_at("list the files of", shown, error);
    // Sorting makes the list's order independent of the order the directory was listed in.
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) { return path_order_less(a, b); });

    // 2. The entries, hashed on every core unless their digest is known. Every name is
    // listed as it is on disk: one that the list could not name exactly fails.
    std::vector<FileEntry> entries;
    // The on-disk names, index-aligned with `entries`; workers open files by these.
    std::vector<std::string> raw;
    entries.reserve(files.size());
    for (auto& file : files) {
        auto p = listable_path(file);
        if (!p) return io_error_at("list", shown + "/" + utf8_lossy(file), errno_code(EILSEQ));
        // `p` is the full relative path, so only the two names at the top are skipped; a nested
        // file of the same name is listed.
        if (*p == ".zorvane.json" || *p == kManifestFile) continue;
        entries.push_back(FileEntry{std::move(*p), 0, {}, std::nullopt});
        raw.push_back(std::move(file));
    }
    // Only the first failure is kept, under the mutex; the other workers carry on with their
    // entries.
    std::mutex failure_mutex;
    std::optional<std::error_code> failure;
    std::string failed_rel;  // the file whose look or hash failed
    run_parallel(entries.size(), [&](std::size_t i) {
        std::error_code step;
        std::string name;
        FileEntry& entry = entries[i];
        beneath::Fd parent = beneath::open_parent(root.get(), raw[i], name, false, step);
        if (parent) {
            struct stat st {};
            // Not following the last component, so a link is listed as a link, never as its
            // target.
            if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                step = errno_code();
            } else if (S_ISLNK(st.st_mode)) {
                // Sized from the link's reported length plus one byte (256 when that length is 0).
                // A target that can't be read is stored as an empty string rather than failing.
                std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
                const ssize_t n = ::readlinkat(parent.get(), name.c_str(), target.data(), target.size());
                entry.l = n >= 0 ? utf8_lossy(std::string_view(target.data(), static_cast<std::size_t>(n))) : std::string();
                return;
            } else if (const KnownDigest* digest = known_digest(known, st)) {
                entry.s = digest->size;
                entry.h = digest->hex;
                return;
            } else {
                // O_NOFOLLOW makes the open fail if the name is now a link, so hashing never
                // leaves the folder through it.
                beneath::Fd file(::openat(parent.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
                if (!file) {
                    step = errno_code();
                } else if (auto digest = sha256_fd_hex(file.get(), &step, cancel)) {
                    struct stat fst {};
                    ::fstat(file.get(), &fst);
                    entry.s = static_cast<std::uint64_t>(fst.st_size);
                    entry.h = std::move(*digest);
                    return;
                }
            }
        }
        std::lock_guard lock(failure_mutex);
        if (!failure) {
            // A failed step that set no error code is reported as EIO.
            failure = step ? step : errno_code(EIO);
            failed_rel = entry.p;
        }
    });
    // Checked before `failure`: a hash stopped by the cancel flag records ECANCELED, but the
    // result is the cancelled error.
    if (is_cancelled(cancel)) return install_cancelled_error();
    if (failure) return io_error_at("read", shown + "/" + failed_rel, *failure);
    return entries;
}

// Built by hand so each entry's keys stay in the order p, s, h, l. "h" is left out when empty and
// "l" appears only when set, so a link renders as {"p":"x","s":0,"l":"t"}. write_manifest catches
// anything dump_json throws.
std::string render_manifest(const Manifest& manifest) {
    std::string out = "{\"files\":[";
    bool first = true;
    for (const FileEntry& entry : manifest.files) {
        if (!first) out += ',';
        first = false;
        out += "{\"p\":";
        out += dump_json(json(entry.p));
        out += ",\"s\":";
        out += std::to_string(entry.s);
        if (!entry.h.empty()) {
            out += ",\"h\":";
            out += dump_json(json(entry.h));
        }
        if (entry.l) {
            out += ",\"l\":";
            out += dump_json(json(*entry.l));
        }
        out += '}';
    }
    out += "]}";
    return out;
}

std::optional<Manifest> parse_manifest(std::string_view text) {
    JsonParseOptions options;
    // A repeated key anywhere makes the text a refusal; keys other than files, p, s, h and l are
    // ignored.
    options.reject_duplicate_keys = true;
    auto value = parse_json(text, nullptr, options);
    if (!value || !value->is_object()) return std::nullopt;
    auto files = value->find("files");
    if (files == value->end() || !files->is_array()) return std::nullopt;
    Manifest manifest;
    manifest.files.reserve(files->size());
    for (const json& item : *files) {
        if (!item.is_object()) return std::nullopt;
        FileEntry entry;
        auto p = item.find("p");
        auto s = item.find("s");
        if (p == item.end() || !p->is_string()) return std::nullopt;
        // "s" must be a non-negative integer: an unsigned number passes directly, a signed one
        // only when not below 0, and a fraction is refused.
        if (s == item.end() || !s->is_number_unsigned()) {
            if (s == item.end() || !s->is_number_integer() || s->get<std::int64_t>() < 0) return std::nullopt;
        }
        entry.p = p->get<std::string>();
        entry.s = s->get<std::uint64_t>();
        if (auto h = item.find("h"); h != item.end()) {
            if (!h->is_string()) return std::nullopt;
            entry.h = h->get<std::string>();
        }
        if (auto l = item.find("l"); l != item.end()) {
            // A null "l" is read the same as a missing one.
            if (l->is_string()) entry.l = l->get<std::string>();
            else if (!l->is_null()) return std::nullopt;
        }
        manifest.files.push_back(std::move(entry));
    }
    return manifest;
}

Result<void> write_manifest(const fs::path& folder, const Manifest& manifest) {
    std::string text;
    try {
        text = render_manifest(manifest);
    } catch (const std::exception& e) {
        return AppError{"json", e.what(), 0};
    }
    // Checked before the folder is opened, so an oversized list changes nothing on disk.
    if (text.size() > kManifestCap) return manifest_too_large_error();
    std::error_code error;
    beneath::Fd dir = beneath::open_dir(folder, error);
    if (!dir) return io_error_at("open", path_text(folder), error);
    if (auto failed = write_atomic_at(dir.get(), kManifestFile, text)) {
        return io_error_at("write", path_text(folder / kManifestFile), failed);
    }
    return {};
}

AppError manifest_too_large_error() {
    return AppError{"io", "The game has too many files to be listed (the list would exceed " +
                              std::to_string(kManifestCap / (1024 * 1024)) + " MiB)", 0};
}

std::optional<Manifest> read_file_list_at(int dir, std::error_code& failure, const std::string& name) {
    failure.clear();
    struct stat st {};
    // Looking without following lets a link at the name be reported instead of read. Only ENOENT
    // leaves `failure` clear, meaning no list.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) failure = errno_code();
        return std::nullopt;
    }
    auto bytes = read_file_bytes_at(dir, name, kManifestCap, &failure);
    if (failure) return std::nullopt;
    // No bytes and no error means the name holds no regular file within the cap. The errno tells
    // why: ELOOP for a link, EISDIR for a folder, EFBIG for an oversized file, EINVAL for anything
    // else.
    if (!bytes) {
        // There, but no regular file within the cap: never taken for a missing list.
        failure = errno_code(S_ISLNK(st.st_mode)  ? ELOOP
                             : S_ISDIR(st.st_mode) ? EISDIR
                             : S_ISREG(st.st_mode) ? EFBIG
                                                   : EINVAL);
        return std::nullopt;
    }
    // Invalid JSON yields nothing with `failure` clear, the same as a missing list.
    return parse_manifest(*bytes);
}

std::optional<Manifest> read_manifest(const fs::path& folder, std::error_code* failure) {
    std::error_code error;
    beneath::Fd dir = beneath::open_dir(folder, error);
    auto listed = dir ? read_file_list_at(dir.get(), error) : std::nullopt;
    // A missing folder, like a missing list, is no list rather than a failure.
    if (error == std::errc::no_such_file_or_directory) error.clear();
    if (failure) *failure = error;
    return listed;
}

}  // namespace zv
