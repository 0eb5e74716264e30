// The gzip-compressed tar unpacking.
#include "unpack/unpacking.h"
#include "download/resumable_download.h"
#include "unpack/gzip_stream.h"
#include "unpack/write_behind.h"

#include "ground/unicode_text.h"

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_map>

namespace zv {

namespace fs = std::filesystem;

using namespace unpacking;

namespace {

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};

// The tar rule: a leading "/" and "." components are ignored; ".." or an empty result
// skips the entry.
std::optional<std::string> tar_safe_path(std::string_view name) {
    std::string out;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(start, end - start);
        if (part == "..") return std::nullopt;
        if (part.find('\0') != std::string_view::npos) return std::nullopt;
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out.append(part);
        }
        start = end + 1;
    }
    if (out.empty()) return std::nullopt;
    return out;
}


// The folder holding `rel`'s last component, looked up (never created) through links
// that stay beneath `root`.
beneath::Fd find_parent_inside(int root, const std::string& rel, std::string& name, std::error_code& error) {
    const std::size_t slash = rel.rfind('/');
    name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    return beneath::open_at(root, slash == std::string::npos ? std::string() : rel.substr(0, slash), O_RDONLY | O_DIRECTORY, 0,
                            error, beneath::Links::inside);
}


// The symbolic links this unpacking made, by where they stand (the links among their
// folders resolved), so that an EXDEV can be judged: the archive's own links leading a
// path out of the folder (the kernel refuses that with EXDEV: the archive's fault), or
// the system refusing a call (the disk's). The staging folder is fresh: every link in it
// is one of these.
class MadeLinks {
public:
    void made(const std::string& rel, const std::string& target) {
        if (auto at = where(rel)) links_[*at] = target;
    }
    // A file or a hard link took the place of whatever stood at `rel`.
    void replaced(const std::string& rel) {
        if (auto at = where(rel)) links_.erase(*at);
    }
    // True when `rel` leads out of the folder through these links: its folders, and with
    // `whole` the last component too.
    bool leads_out(const std::string& rel, bool whole) const { return !resolve(rel, whole); }

private:
    static constexpr int kMaxHops = 40;  // as the kernel's

    // `rel` with its folders resolved, or none when they lead out.
    std::optional<std::string> where(const std::string& rel) const {
        const std::size_t slash = rel.rfind('/');
        if (slash == std::string::npos) return rel;
        auto parent = resolve(rel.substr(0, slash), true);
        if (!parent) return std::nullopt;
        return parent->empty() ? rel.substr(slash + 1) : *parent + "/" + rel.substr(slash + 1);
    }
    // The path `rel` names inside the folder, following the links made, or none when it
    // leads out (an absolute target, a ".." above the folder, too many links).
    std::optional<std::string> resolve(const std::string& rel, bool follow_last) const {
        std::deque<std::string> left;
        const auto push_front_parts = [&](std::string_view path) {
            std::vector<std::string> parts;
            std::size_t start = 0;
            while (start <= path.size()) {
                std::size_t end = path.find('/', start);
                if (end == std::string_view::npos) end = path.size();
                parts.emplace_back(path.substr(start, end - start));
                start = end + 1;
            }
            left.insert(left.begin(), parts.begin(), parts.end());
        };
        push_front_parts(rel);
        std::vector<std::string> out;
        int hops = 0;
        while (!left.empty()) {
            std::string part = std::move(left.front());
            left.pop_front();
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (out.empty()) return std::nullopt;
                out.pop_back();
                continue;
            }
            out.push_back(std::move(part));
            if (left.empty() && !follow_last) break;
            std::string joined;
            for (const std::string& each : out) joined += (joined.empty() ? "" : "/") + each;
            const auto link = links_.find(joined);
            if (link == links_.end()) continue;
            if (++hops > kMaxHops || link->second.starts_with('/')) return std::nullopt;
            out.pop_back();
            push_front_parts(link->second);
        }
        std::string joined;
        for (const std::string& each : out) joined += (joined.empty() ? "" : "/") + each;
        return joined;
    }

    std::unordered_map<std::string, std::string> links_;
};

// An entry that could not be made at `rel`: EXDEV is the archive's only where its own
// links lead the path out (`whole`: through its last component too); else entry_unmade's rule.
AppError tar_entry_unmade(const MadeLinks& links, int root, const std::string& rel, std::string_view name,
                          const std::error_code& error, bool whole) {
    if (error == std::errc::cross_device_link && !links.leads_out(rel, whole)) return file_unwritable(root, rel, error);
    return entry_unmade(root, rel, name, error);
}

}  // namespace

namespace unpacking {

namespace {

// What the whole build needs, for the words of a disk too small for it: `needed` (what was
// written and the entry that did not fit) and the declared sizes of the entries after it,
// read header by header. It stops past the archive's own cap (that is the archive's
// fault, whatever the disk has free) and at the first header that can't be read. A header
// read with a warning counts, as it does when unpacking (a name the locale can't show).
std::uint64_t whole_build(struct archive* reader, std::uint64_t needed, const Budget& budget, CancelFlag cancel) {
    if (needed > budget.ratio_cap) return needed;
    archive_entry* entry = nullptr;
    while (needed <= budget.ratio_cap && !is_cancelled(cancel)) {
        const int status = archive_read_next_header(reader, &entry);
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) break;
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) || !archive_entry_size_is_set(entry)) continue;
        const la_int64_t size = archive_entry_size(entry);
        if (size > 0) needed = add_capped(needed, static_cast<std::uint64_t>(size));
    }
    return needed;
}

// The archive's bytes as they are read, hashed on the way when `hashing`, and inflated
// for the reader. A read that fails is kept with its error: the reader's own text would
// tell a failing disk as a damaged archive.
struct HashedSource {
    int fd = -1;
    bool hashing = false;
    Sha256 digest;
    std::error_code failed;  // the first read that failed
    GzipStream gzip{[this](unsigned char* buffer, std::size_t size) { return next(buffer, size); }};

    // The next piece of the file, hashed: its size, 0 at the end, -1 on an error (errno).
    ssize_t next(unsigned char* buffer, std::size_t size) {
        while (true) {
            const auto& faults = unpack_testing::faults();
            ssize_t n;
            if (const int fault = faults.read ? faults.read(0) : 0) {
                errno = fault;
                n = -1;
            } else {
                n = ::read(fd, buffer, size);
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && !failed) failed = errno_code();
            if (n > 0 && hashing) digest.update(buffer, static_cast<std::size_t>(n));
            return n;
        }
    }
    static la_ssize_t read(archive* reader, void* data, const void** block) {
        auto* self = static_cast<HashedSource*>(data);
        const ssize_t n = self->gzip.next(block);
        if (n < 0) {
            archive_set_error(reader, self->failed ? self->failed.value() : EINVAL, "%s",
                              self->failed ? std::strerror(self->failed.value()) : self->gzip.damaged().c_str());
            return -1;
        }
        return n;
    }
};

}  // namespace

Result<void> extract_tar_gz(int archive_fd, int staging, const UnpackLimits& limits, KnownDigests* digests,
                            DataSync how, const std::string& expected_sha256, ArchiveModes* modes, bool* all_synced) {
    if (all_synced) *all_synced = false;
    auto file = reopen_download(archive_fd);
    if (!file) return file.error();
    std::error_code error;
    beneath::Fd root(::fcntl(staging, F_DUPFD_CLOEXEC, 0));
    if (!root) return file_unwritable(staging, "", errno_code());
    const auto budget = budget_for(limits, file->get(), root.get());
    if (!budget) return budget.error();

    std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
    if (!reader) return download_unreadable(file->get(), errno_code(ENOMEM));
    // The gzip stream is inflated on the way in (HashedSource): the reader sees a plain tar.
    archive_read_support_format_tar(reader.get());
    HashedSource source;
    source.fd = file->get();
    source.hashing = !expected_sha256.empty();
    // The reader's failure: the disk's when a read of the file failed, the archive's otherwise.
    const auto reader_failure = [&] {
        if (source.failed) return download_unreadable(source.fd, source.failed);
        if (!source.gzip.damaged().empty()) return bad_archive(source.gzip.damaged());
        // Memory the reader could not have is the system's, not the archive's.
        if (archive_errno(reader.get()) == ENOMEM) return download_unreadable(source.fd, errno_code(ENOMEM));
        const char* text = archive_error_string(reader.get());
        return bad_archive(text ? text : "unreadable archive");
    };
    if (archive_read_open(reader.get(), &source, nullptr, &HashedSource::read, nullptr) != ARCHIVE_OK) return reader_failure();
    if (modes) modes->clear();

    WriteBehind writer(how, root.get(), WriteBehind::kDeepBuffers, true);
    std::uint64_t total = 0;  // file content written so far
    bool made_link = false;  // a symbolic link
    MadeLinks links;
    while (true) {
        if (is_cancelled(limits.cancel)) return install_cancelled_error();
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) return reader_failure();
        const char* name = archive_entry_pathname(entry);
        if (!name) name = archive_entry_pathname_utf8(entry);
        if (!name) continue;
        auto rel = tar_safe_path(name);
        if (!rel) continue;
        const mode_t type = archive_entry_filetype(entry);
        const mode_t perm = archive_entry_perm(entry) & 0777;
        const char* hardlink = archive_entry_hardlink(entry);
        if (!hardlink && type != AE_IFDIR && type != AE_IFLNK && type != AE_IFREG) continue;  // FIFOs, devices, sockets
        // Names are taken byte for byte, and the file list must name them exactly.
        if (!listable_path(*rel)) return bad_archive("a file name is not UTF-8 or holds a backslash: " + utf8_lossy(*rel));

        if (hardlink) {
            // Only to a regular file this archive already put inside the folder.
            auto target = tar_safe_path(hardlink);
            if (!target) continue;
            std::string target_name, link_name;
            // A target that is not there, or lies outside (through the archive's own
            // links), is skipped; a look that failed fails the unpacking (it says nothing
            // of what is there).
            const auto not_there = [](int failed) { return failed == ENOENT || failed == ENOTDIR || failed == ELOOP; };
            beneath::Fd target_parent = find_parent_inside(root.get(), *target, target_name, error);
            if (!target_parent) {
                if (not_there(error.value()) || (error.value() == EXDEV && links.leads_out(*target, false))) continue;
                return file_unwritable(root.get(), *target, error);
            }
            struct stat st {};
            if (::fstatat(target_parent.get(), target_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (not_there(errno)) continue;
                return file_unwritable(root.get(), *target, errno_code());
            }
            if (!S_ISREG(st.st_mode)) continue;
            beneath::Fd parent = beneath::open_parent_inside(root.get(), *rel, link_name, error);
            if (!parent) return tar_entry_unmade(links, root.get(), *rel, name, error, false);
            struct stat old {};
            if (::fstatat(parent.get(), link_name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
                if (!S_ISDIR(old.st_mode) && ::unlinkat(parent.get(), link_name.c_str(), 0) != 0 && errno != ENOENT) {
                    return file_unwritable(root.get(), *rel, errno_code());
                }
            } else if (errno != ENOENT) {
                return file_unwritable(root.get(), *rel, errno_code());
            }
            if (::linkat(target_parent.get(), target_name.c_str(), parent.get(), link_name.c_str(), 0) != 0) {
                // Two names in folders already opened inside: EXDEV here is the system's.
                const std::error_code failed = errno_code();
                if (is_no_links_error(failed)) return links_unsupported(*rel);
                return failed.value() == EXDEV ? file_unwritable(root.get(), *rel, failed) : entry_unmade(root.get(), *rel, name, failed);
            }
            links.replaced(*rel);
            // The same file under a second name: the same mode.
            if (modes) {
                if (const auto given = modes->find(*target); given != modes->end()) {
                    (*modes)[*rel] = given->second;
                } else {
                    modes->erase(*rel);
                }
            }
            continue;
        }
        if (type == AE_IFDIR) {
            beneath::Fd dir = beneath::make_dirs_inside(root.get(), *rel, error);
            if (!dir) return tar_entry_unmade(links, root.get(), *rel, name, error, true);
            // We must still be able to fill and remove it.
            if (auto failed = set_unpacked_mode(dir.get(), perm | 0700)) return file_unwritable(root.get(), *rel, failed);
            continue;
        }
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target) target = archive_entry_symlink_utf8(entry);
            if (!target) continue;
            if (!is_valid_utf8(target)) return bad_archive("a link target is not UTF-8: " + *rel);
            bool at_link = false;
            if (auto failed = make_link(root.get(), *rel, target, true, &at_link)) {
                if (at_link && is_no_links_error(failed)) return links_unsupported(*rel);
                // The link's own making names one entry in a folder opened inside.
                if (at_link && failed.value() == EXDEV) return file_unwritable(root.get(), *rel, failed);
                return tar_entry_unmade(links, root.get(), *rel, name, failed, false);
            }
            links.made(*rel, target);
            made_link = true;
            if (modes) modes->erase(*rel);
            continue;
        }

        // A sparse entry stands for a file of any size made of holes: never unpacked.
        if (archive_entry_sparse_count(entry) > 0) return bad_archive("sparse files are not supported: " + *rel);
        const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        if (declared < 0) return bad_archive("failed to unpack `" + std::string(name) + "`: its size is negative");
        if (static_cast<std::uint64_t>(declared) > budget->bytes - total) {
            const std::uint64_t needed = whole_build(reader.get(), add_capped(total, static_cast<std::uint64_t>(declared)), *budget, limits.cancel);
            if (is_cancelled(limits.cancel)) return install_cancelled_error();
            return budget->exceeded(needed);
        }
        std::string out_name;
        beneath::Fd out_parent = beneath::open_parent_inside(root.get(), *rel, out_name, error);
        if (!out_parent) return tar_entry_unmade(links, root.get(), *rel, name, error, false);
        auto out = fresh_file(root.get(), out_parent.get(), out_name, *rel, 0600);
        if (!out) return out.error();
        links.replaced(*rel);
        writer.begin(std::move(*out), perm, *rel);
        if (modes) (*modes)[*rel] = perm;
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        la_int64_t end = 0;
        while (true) {
            if (is_cancelled(limits.cancel)) return install_cancelled_error();
            if (writer.failed()) return writer.finish().value_or(bad_archive(""));
            const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (read == ARCHIVE_EOF) break;
            if (read < ARCHIVE_WARN) return reader_failure();
            if (offset != end) return bad_archive("sparse files are not supported: " + *rel);
            if (size > budget->bytes - total) return budget->exceeded(add_capped(total, size));
            total += size;
            writer.append(static_cast<const char*>(block), size);
            end = offset + static_cast<la_int64_t>(size);
        }
        if (archive_entry_size_is_set(entry) && end != declared) return bad_archive("sparse files are not supported: " + *rel);
        writer.end();
    }
    if (auto failed = writer.finish()) return *failed;
    // The reader stops at the archive's end: the gzip stream is read to its own (the
    // trailer's CRC-32 and size checked), as a damaged end is the archive's too.
    for (const void* block = nullptr;;) {
        const ssize_t n = source.gzip.next(&block);
        if (n == 0) break;
        if (n < 0) return reader_failure();
    }
    if (digests) *digests = writer.take_digests();
    // A link's text is the file system's to write: only its sync is sure to have it.
    const bool synced = writer.all_synced() && !made_link;
    if (!expected_sha256.empty()) {
        // The rest of the file (what follows the archive's end) counts too.
        std::vector<unsigned char> rest(256 * 1024);
        for (ssize_t n = 1; n > 0;) {
            n = source.next(rest.data(), rest.size());
            if (n < 0) return download_unreadable(source.fd, source.failed);
        }
        if (source.digest.hex() != expected_sha256) return checksum_mismatch_error();
    }
    if (all_synced) *all_synced = synced;
    return {};
}

}  // namespace unpacking

Result<void> extract_tar_gz(const fs::path& archive, const fs::path& staging, const UnpackLimits& limits, KnownDigests* digests) {
    return unpacking::unpack_by_paths(archive, staging, [&](int file, int folder) {
        return unpacking::extract_tar_gz(file, folder, limits, digests, DataSync::file_system, {});
    });
}

}  // namespace zv
