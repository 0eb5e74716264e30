// The zip unpacking.
#include "unpack/unpacking.h"
#include "unpack/write_behind.h"

#include "ground/unicode_text.h"

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zv {

namespace fs = std::filesystem;

using namespace unpacking;

namespace {

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// The Unix mode a zip entry reports, from its external attributes.
std::optional<std::uint32_t> zip_unix_mode(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0 || attributes == 0) {
        return std::nullopt;
    }
    if (opsys == ZIP_OPSYS_UNIX) return (attributes >> 16) & ~std::uint32_t{07000};
    if (opsys == ZIP_OPSYS_DOS) {
        std::uint32_t mode = (attributes & 0x10) ? 0775 : 0664;
        if (attributes & 0x01) mode &= ~std::uint32_t{0222};
        return mode;
    }
    if ((attributes >> 16) != 0) return attributes >> 16;
    return std::nullopt;
}

std::string zip_text(zip_t* archive) { return zip_strerror(archive); }

std::string zip_file_text(zip_file_t* file) {
    zip_error_t* error = zip_file_get_error(file);
    if (zip_error_code_zip(error) == ZIP_ER_CRC) return "Invalid checksum";
    return zip_file_strerror(file);
}

bool is_drive_prefix(std::string_view part) {
    return part.size() >= 2 && part[1] == ':' && ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

std::size_t count_dotdot(std::string_view text) {
    std::size_t count = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        if (text.substr(start, end - start) == "..") ++count;
        start = end + 1;
    }
    return count;
}


}  // namespace

std::optional<std::string> zip_safe_path(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return std::nullopt;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    bool first = true;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(start, end - start);
        if (first && is_drive_prefix(part)) return std::nullopt;
        first = false;
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    if (parts.empty()) return std::nullopt;
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += '/';
        out.append(part);
    }
    return out;
}


namespace unpacking {

Result<void> extract_zip(int archive_fd, int staging, const UnpackLimits& limits, KnownDigests* digests, DataSync how) {
    auto file = reopen_download(archive_fd);
    if (!file) return file.error();
    std::error_code error;
    beneath::Fd root(::fcntl(staging, F_DUPFD_CLOEXEC, 0));
    if (!root) return app_error_from_io(errno_code());
    const auto budget = budget_for(limits, file->get(), root.get());
    if (!budget) return budget.error();

    int code = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(zip_fdopen(file->get(), ZIP_RDONLY, &code));
    if (!archive) {
        zip_error_t reason;
        zip_error_init_with_code(&reason, code);
        const std::string text = zip_error_strerror(&reason);
        zip_error_fini(&reason);
        return bad_archive(text);
    }
    file->release();  // the archive owns the descriptor now

    struct Link {
        std::string rel;
        std::string text;
    };
    std::vector<Link> links;
    std::vector<char> buffer(kCopyBuffer);
    WriteBehind writer(how);
    std::uint64_t total = 0;     // file content written so far
    beneath::Fd parent;          // the folder of the last file written
    std::string parent_cached;
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        if (is_cancelled(limits.cancel)) return install_cancelled_error();
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive.get(), index, 0, &st) != 0) return bad_archive(zip_text(archive.get()));
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
            return bad_archive("unsupported Zip archive: Password required to decrypt file");
        }
        const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
        const char* decoded = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
        if (!raw || !decoded) return bad_archive(zip_text(archive.get()));
        const std::string_view raw_name = raw;
        // A name holding a NUL byte: the stored length runs past the C text.
        if ((st.valid & ZIP_STAT_NAME) && st.name && std::strlen(st.name) != std::strlen(decoded)) continue;
        auto rel = zip_safe_path(decoded);
        if (!rel) continue;

        if (!raw_name.empty() && (raw_name.back() == '/' || raw_name.back() == '\\')) {
            beneath::Fd dir = beneath::make_dirs(root.get(), *rel, error);
            if (!dir) return app_error_from_io(error);
            continue;
        }
        const auto mode = zip_unix_mode(archive.get(), index);
        const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), index, 0));
        if (!entry) return bad_archive(zip_text(archive.get()));

        if (mode && (*mode & S_IFMT) == S_IFLNK) {
            std::string text;
            while (true) {
                const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
                if (n < 0) return bad_archive(zip_file_text(entry.get()));
                if (n == 0) break;
                text.append(buffer.data(), static_cast<std::size_t>(n));
                if (text.size() > declared) return bad_archive("File is larger than its declared uncompressed size");
                if (text.size() > kMaxLinkText) return bad_archive("symbolic link target too long");
            }
            if (!is_valid_utf8(text)) return bad_archive("symbolic link target is not valid UTF-8");
            std::string name;
            beneath::Fd parent = beneath::open_parent(root.get(), *rel, name, true, error);
            if (!parent) return app_error_from_io(error);
            links.push_back({std::move(*rel), std::move(text)});
            continue;
        }
        // The declared size bounds what is read, so the budget is judged before writing.
        if (declared > *budget - total) return too_large(*budget);

        // Consecutive entries mostly share their folder: keep it open between them.
        const std::size_t slash = rel->rfind('/');
        const std::string parent_rel = slash == std::string::npos ? std::string() : rel->substr(0, slash);
        const std::string name = slash == std::string::npos ? *rel : rel->substr(slash + 1);
        if (!parent || parent_rel != parent_cached) {
            parent = beneath::make_dirs(root.get(), parent_rel, error);
            parent_cached = parent_rel;
            if (!parent) return app_error_from_io(error);
        }
        struct stat existing {};
        if (::fstatat(parent.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(existing.st_mode)) {
            ::unlinkat(parent.get(), name.c_str(), 0);
        }
        beneath::Fd out(::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out) return app_error_from_io(errno_code());
        writer.begin(std::move(out), mode ? std::optional<mode_t>((*mode | 0600) & 0777) : std::nullopt);
        std::uint64_t written = 0;
        while (true) {
            if (is_cancelled(limits.cancel)) return install_cancelled_error();
            if (writer.failed()) return writer.finish().value_or(bad_archive(""));
            auto [room, room_size] = writer.space();
            const zip_int64_t n = zip_fread(entry.get(), room, room_size);
            if (n < 0) return bad_archive(zip_file_text(entry.get()));
            if (n == 0) break;
            written += static_cast<std::uint64_t>(n);
            if (written > declared) return bad_archive("File is larger than its declared uncompressed size");
            writer.commit(static_cast<std::size_t>(n));
        }
        total += written;
        writer.end();
    }
    if (auto failed = writer.finish()) return *failed;
    if (digests) *digests = writer.take_digests();

    for (const Link& link : links) {
        if (link.text.starts_with("/")) continue;
        if (count_dotdot(link.text) > 8) continue;
        // Other failures leave the one link out, as before; none can be made at all on a
        // file system without links, and a game without them is not installed.
        if (auto failed = make_link(root.get(), link.rel, link.text); failed && is_no_links_error(failed)) {
            return links_unsupported(link.rel);
        }
    }
    return {};
}

}  // namespace unpacking

Result<void> extract_zip(const fs::path& archive, const fs::path& staging, const UnpackLimits& limits, KnownDigests* digests) {
    return unpacking::unpack_by_paths(archive, staging, [&](int file, int folder) {
        return unpacking::extract_zip(file, folder, limits, digests, DataSync::file_system);
    });
}

}  // namespace zv
