#include "installer/install_build.h"

#include "ground/hex.h"
#include "ground/slug.h"
#include "ground/unicode_text.h"
#include "installer/beneath.h"
#include "installer/exec_choice.h"
#include "installer/manifest.h"
#include "installer/placement.h"
#include "installer/root_lock.h"
#include "state/records.h"

#include <archive.h>
#include <archive_entry.h>
#include <zip.h>

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zv {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBuffer = 8192;
constexpr std::uint64_t kMaxLinkText = 4096;

AppError bad_archive(std::string_view text) {
    return AppError{"bad_archive", "Couldn't extract the game: " + std::string(text), 0};
}

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The downloaded file, opened as a regular file without blocking.
Result<beneath::Fd> open_download(const fs::path& path) {
    beneath::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return app_error_from_io(errno_code());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return app_error_from_io(errno_code());
    if (!S_ISREG(st.st_mode)) return app_error_from_io(errno_code(EINVAL));
    return fd;
}

using beneath::write_all;

std::atomic<install_testing::DataSync> g_data_sync{install_testing::DataSync::file_system};

using beneath::fsync_fd;

// ---- writing and hashing ------------------------------------------------------------------

// Writes unpacked file content on one thread and hashes it on another, so that the
// unpacking thread only decompresses: the bytes are in memory once, and the digest of
// every file is known when the unpacking ends (the file list then reads nothing again).
// Each thread takes the jobs in the order given; buffers are bounded, so memory is too.
// Unless the data is not to be synced, the writer starts the write-back of each buffer
// it wrote, so that the disk works while the unpacking goes on and the sync at the end
// has less left to wait for; with DataSync::each_file it also syncs every file, some
// files after it ended.
class WriteBehind {
public:
    WriteBehind()
        : write_back_(g_data_sync.load() != install_testing::DataSync::none),
          sync_each_(g_data_sync.load() == install_testing::DataSync::each_file),
          writer_([this] { write_files(); }), hasher_([this] { hash_files(); }) {}
    ~WriteBehind() { (void)finish(); }
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // A new file: the writer owns `fd` from here on; `mode` is set once it is written.
    void begin(beneath::Fd fd, std::optional<mode_t> mode) {
        flush();
        Job job(Job::Begin);
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0) job.id = FileIdentity{st.st_dev, st.st_ino};
        job.fd = fd.release();
        job.mode = mode;
        push(job);
    }
    // Room for the next bytes of the current file; `commit` says how many were put there.
    std::pair<char*, std::size_t> space() {
        if (current_ < 0) {
            current_ = take_buffer();
            current_size_ = 0;
        }
        return {storage_[static_cast<std::size_t>(current_)].get() + current_size_, kBufferSize - current_size_};
    }
    void commit(std::size_t size) {
        current_size_ += size;
        if (current_size_ == kBufferSize) flush();
    }
    void append(const char* data, std::size_t size) {
        while (size > 0) {
            auto [room, room_size] = space();
            const std::size_t n = std::min(size, room_size);
            std::memcpy(room, data, n);
            commit(n);
            data += n;
            size -= n;
        }
    }
    void end() {
        flush();
        push(Job(Job::End));
    }
    // True once a write or a sync failed; the unpacking stops then.
    bool failed() const { return failed_.load(); }
    // Waits until everything queued is done (and synced); the first failure: a write's as
    // "bad_archive", a sync's as "io".
    std::optional<AppError> finish() {
        if (writer_.joinable()) {
            flush();
            push(Job(Job::Stop));
            writer_.join();
            hasher_.join();
        }
        if (!failed()) return std::nullopt;
        if (sync_failed_) return app_error_from_io(error_);
        return bad_archive(io_error_text(error_));
    }
    // Only after finish().
    KnownDigests take_digests() { return std::move(digests_); }

private:
    static constexpr std::size_t kBufferSize = 1024 * 1024;
    static constexpr int kBuffers = 4;
    static constexpr std::size_t kSyncsBehind = 32;  // files written but not yet synced

    // The same jobs go to the writer and to the hasher; a buffer is free again once both
    // are done with it.
    struct Job {
        enum Kind { Begin, Data, End, Stop };
        explicit Job(Kind k = Stop) : kind(k) {}
        Kind kind;
        int fd = -1;
        std::optional<mode_t> mode;
        std::optional<FileIdentity> id;
        int buffer = -1;
        std::size_t size = 0;
    };
    struct Lane {
        std::deque<Job> jobs;
        std::condition_variable ready;
    };

    void flush() {
        if (current_ < 0) return;
        if (current_size_ == 0) {
            std::lock_guard lock(mutex_);
            free_.push_back(current_);
        } else {
            Job job(Job::Data);
            job.buffer = current_;
            job.size = current_size_;
            push(job);
        }
        current_ = -1;
        current_size_ = 0;
    }
    void push(const Job& job) {
        {
            std::lock_guard lock(mutex_);
            if (job.kind == Job::Data) users_[job.buffer] = 2;
            for (Lane& lane : lanes_) lane.jobs.push_back(job);
        }
        for (Lane& lane : lanes_) lane.ready.notify_one();
    }
    Job next(Lane& lane) {
        std::unique_lock lock(mutex_);
        lane.ready.wait(lock, [&] { return !lane.jobs.empty(); });
        Job job = lane.jobs.front();
        lane.jobs.pop_front();
        return job;
    }
    int take_buffer() {
        std::unique_lock lock(mutex_);
        if (free_.empty() && static_cast<int>(storage_.size()) < kBuffers) {
            storage_.push_back(std::make_unique<char[]>(kBufferSize));
            return static_cast<int>(storage_.size()) - 1;
        }
        buffer_free_.wait(lock, [&] { return !free_.empty(); });
        const int buffer = free_.back();
        free_.pop_back();
        return buffer;
    }
    void done_with(int buffer) {
        {
            std::lock_guard lock(mutex_);
            if (--users_[buffer] > 0) return;
            free_.push_back(buffer);
        }
        buffer_free_.notify_one();
    }
    const char* bytes(int buffer) {
        std::lock_guard lock(mutex_);  // storage_ may grow meanwhile
        return storage_[static_cast<std::size_t>(buffer)].get();
    }
    void fail(const std::error_code& error, bool sync = false) {
        std::lock_guard lock(mutex_);
        if (failed()) return;
        error_ = error;
        sync_failed_ = sync;
        failed_.store(true);
    }
    // Syncs the oldest written files until at most `keep` wait; a failure fails the unpacking.
    void sync_written(std::deque<beneath::Fd>& written, std::size_t keep) {
        while (written.size() > keep) {
            if (!failed()) {
                if (auto error = fsync_fd(written.front().get())) fail(error, true);
            }
            written.pop_front();
        }
    }

    void write_files() {
        beneath::Fd file;
        std::optional<mode_t> mode;
        std::deque<beneath::Fd> written;  // each_file: waiting for their fsync
        off_t offset = 0;                 // of the next buffer in the file
        while (true) {
            const Job job = next(lanes_[0]);
            switch (job.kind) {
            case Job::Begin:
                file.reset(job.fd);
                mode = job.mode;
                offset = 0;
                break;
            case Job::Data:
                if (!failed() && file) {
                    if (auto error = write_all(file.get(), bytes(job.buffer), job.size)) {
                        fail(error);
                    } else if (write_back_) {
                        (void)::sync_file_range(file.get(), offset, static_cast<off_t>(job.size), SYNC_FILE_RANGE_WRITE);
                    }
                    offset += static_cast<off_t>(job.size);
                }
                done_with(job.buffer);
                break;
            case Job::End:
                if (!failed() && file && mode) (void)::fchmod(file.get(), *mode);
                if (sync_each_ && !failed() && file) {
                    written.push_back(std::move(file));
                    sync_written(written, kSyncsBehind);
                }
                file.reset();
                break;
            case Job::Stop:
                sync_written(written, 0);
                return;
            }
        }
    }

    void hash_files() {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        std::optional<FileIdentity> id;
        std::uint64_t size = 0;
        bool ok = false;
        while (true) {
            const Job job = next(lanes_[1]);
            switch (job.kind) {
            case Job::Begin:
                id = job.id;
                size = 0;
                ok = id && ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
                break;
            case Job::Data:
                if (ok) ok = EVP_DigestUpdate(ctx.get(), bytes(job.buffer), job.size) == 1;
                size += job.size;
                done_with(job.buffer);
                break;
            case Job::End: {
                unsigned char digest[EVP_MAX_MD_SIZE];
                unsigned int length = 0;
                // Files are finished in the order they were made, so a number that a
                // removed file gave back ends with the digest of the file that took it.
                if (ok && EVP_DigestFinal_ex(ctx.get(), digest, &length) == 1) {
                    digests_[*id] = KnownDigest{size, hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length))};
                } else if (id) {
                    digests_.erase(*id);
                }
                ok = false;
                break;
            }
            case Job::Stop:
                return;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable buffer_free_;
    Lane lanes_[2];  // 0: the writer's, 1: the hasher's
    std::vector<int> free_;
    std::vector<std::unique_ptr<char[]>> storage_;
    int users_[kBuffers] = {};
    int current_ = -1;  // the unpacking thread's buffer being filled
    std::size_t current_size_ = 0;
    const bool write_back_;
    const bool sync_each_;
    std::atomic<bool> failed_{false};
    std::error_code error_;     // set before failed_
    bool sync_failed_ = false;  // error_ is a sync's
    KnownDigests digests_;    // the hasher's until it is joined
    std::thread writer_;      // the threads last: started once everything above exists
    std::thread hasher_;
};

// The budget of file content an unpacking may write.
Result<std::uint64_t> budget_for(const UnpackLimits& limits, int archive_fd, int staging_fd) {
    if (limits.max_bytes) return *limits.max_bytes;
    struct stat st {};
    struct statvfs fs_info {};
    if (::fstat(archive_fd, &st) != 0 || ::fstatvfs(staging_fd, &fs_info) != 0) return app_error_from_io(errno_code());
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(fs_info.f_bavail) * fs_info.f_frsize;
    return unpack_budget(static_cast<std::uint64_t>(st.st_size), free_bytes);
}

AppError too_large(std::uint64_t budget) {
    return bad_archive("the archive unpacks to more than " + std::to_string(budget) +
                       " bytes (the free space, or 1000 times its own size)");
}

// ---- zip ---------------------------------------------------------------------------------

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

// Replaces whatever non-folder entry stands at `rel` by a symbolic link to `text`. With
// `inside`, the folders on the way may be links that stay beneath `root` (a tar archive's).
std::error_code make_link(int root, std::string_view rel, const std::string& text, bool inside = false) {
    std::string name;
    std::error_code error;
    beneath::Fd parent = inside ? beneath::open_parent_inside(root, rel, name, error) : beneath::open_parent(root, rel, name, true, error);
    if (!parent) return error;
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
        ::unlinkat(parent.get(), name.c_str(), 0);
    }
    if (::symlinkat(text.c_str(), parent.get(), name.c_str()) != 0) return errno_code();
    return {};
}

// ---- tar ---------------------------------------------------------------------------------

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

// A fresh file at `rel` for a tar entry (folders on the way as make_link's `inside`); a
// non-folder entry already there, a link included, is removed first, never followed.
beneath::Fd create_tar_file(int root, std::string_view rel, std::error_code& error) {
    std::string name;
    beneath::Fd parent = beneath::open_parent_inside(root, rel, name, error);
    if (!parent) return beneath::Fd();
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
        ::unlinkat(parent.get(), name.c_str(), 0);
    }
    beneath::Fd out(::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) error = errno_code();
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

// Syncs the folder `rel` beneath `root` and every folder in it, never through a link.
std::error_code sync_folders(int root, const std::string& rel) {
    std::error_code error;
    beneath::Fd dir = beneath::open_at(root, rel, O_RDONLY | O_DIRECTORY, 0, error);
    if (!dir) return error;
    std::vector<std::string> folders;
    if (!beneath::for_each_entry(root, rel, [&](std::string_view name, bool is_dir) {
            if (is_dir) folders.push_back(rel + "/" + std::string(name));
        })) {
        return errno_code(EIO);
    }
    for (const std::string& folder : folders) {
        if (auto failed = sync_folders(root, folder)) return failed;
    }
    return fsync_fd(dir.get());
}

// Puts the unpacked build in the staging folder `staging_rel` on disk before anything
// points at it, as g_data_sync says. `root` was opened before the unpacking, so syncfs
// also reports a write-back that failed meanwhile. `touched`: files changed after their
// writer synced them (the executable's mode, a single-file build).
Result<void> make_durable(int root, const std::string& staging_rel, const std::vector<std::string>& touched) {
    switch (g_data_sync.load()) {
    case install_testing::DataSync::file_system:
        if (::syncfs(root) != 0) return app_error_from_io(errno_code());
        return {};
    case install_testing::DataSync::each_file:
        for (const std::string& rel : touched) {
            if (rel.empty()) continue;
            std::error_code error;
            beneath::Fd file = beneath::open_at(root, staging_rel + "/" + rel, O_RDONLY | O_NONBLOCK, 0, error, beneath::Links::inside);
            if (!file) continue;  // not a file it could change either
            if (auto failed = fsync_fd(file.get())) return app_error_from_io(failed);
        }
        if (auto failed = sync_folders(root, staging_rel)) return app_error_from_io(failed);
        return {};
    case install_testing::DataSync::none:
        return {};
    }
    return {};
}

AppError tar_failure(std::string_view path, const std::error_code& error) {
    if (error.value() == ELOOP || error.value() == EXDEV || error.value() == ENOTDIR) {
        return bad_archive("trying to unpack outside of destination path: " + std::string(path));
    }
    return bad_archive("failed to unpack `" + std::string(path) + "`: " + io_error_text(error));
}

}  // namespace

namespace install_testing {
void set_data_sync(DataSync how) { g_data_sync.store(how); }
}  // namespace install_testing

std::uint64_t unpack_budget(std::uint64_t archive_size, std::uint64_t free_bytes) {
    const std::uint64_t ratio_cap = archive_size > std::numeric_limits<std::uint64_t>::max() / kMaxUnpackRatio
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : archive_size * kMaxUnpackRatio;
    return std::min(ratio_cap, free_bytes);
}

// ---- kinds and names ---------------------------------------------------------------------

std::string detect_build_kind(const json& build) {
    if (build.is_object()) {
        if (auto kind = build.find("kind"); kind != build.end() && kind->is_string() && !kind->get_ref<const std::string&>().empty()) {
            return lower_ascii(kind->get<std::string>());
        }
        if (auto name = build.find("filename"); name != build.end() && name->is_string()) {
            const std::string lower = lower_ascii(name->get<std::string>());
            if (lower.ends_with(".zip")) return "zip";
            if (lower.ends_with(".tar.gz") || lower.ends_with(".tgz")) return "tar.gz";
            if (lower.ends_with(".dmg")) return "dmg";
            if (lower.ends_with(".appimage")) return "appimage";
        }
    }
    return "exe";
}

std::int64_t read_build_id(const json& build) {
    if (!build.is_object()) return 0;
    auto id = build.find("id");
    if (id == build.end() || !id->is_number_integer()) return 0;
    if (id->is_number_unsigned()) {
        const auto value = id->get<std::uint64_t>();
        return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(value) : 0;
    }
    return id->get<std::int64_t>();
}

std::string single_file_name(const json& build, const std::string& slug) {
    if (build.is_object()) {
        if (auto name = build.find("filename"); name != build.end() && name->is_string()) {
            // A backslash separates too: the file list could not name a file holding one.
            std::string full = name->get<std::string>();
            std::replace(full.begin(), full.end(), '\\', '/');
            const fs::path last = fs::path(full).filename();
            if (!last.empty() && last != "." && last != "..") {
                std::string text = utf8_lossy(last.native());
                if (!text.empty() && text.front() != '.') return text;
            }
        }
    }
    return slug + ".bin";
}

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

// ---- unpacking ---------------------------------------------------------------------------

Result<void> extract_zip(const fs::path& archive_path, const fs::path& staging, const UnpackLimits& limits, KnownDigests* digests) {
    auto file = open_download(archive_path);
    if (!file) return file.error();
    std::error_code error;
    beneath::Fd root = beneath::open_dir(staging, error);
    if (!root) return app_error_from_io(error);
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
    WriteBehind writer;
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
        (void)make_link(root.get(), link.rel, link.text);
    }
    return {};
}

Result<void> extract_tar_gz(const fs::path& archive_path, const fs::path& staging, const UnpackLimits& limits,
                            KnownDigests* digests) {
    auto file = open_download(archive_path);
    if (!file) return file.error();
    std::error_code error;
    beneath::Fd root = beneath::open_dir(staging, error);
    if (!root) return app_error_from_io(error);
    const auto budget = budget_for(limits, file->get(), root.get());
    if (!budget) return budget.error();

    std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
    if (!reader) return bad_archive("out of memory");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_fd(reader.get(), file->get(), kCopyBuffer) != ARCHIVE_OK) {
        return bad_archive(archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "unreadable archive");
    }
    const auto reader_text = [&] {
        const char* text = archive_error_string(reader.get());
        return std::string(text ? text : "unreadable archive");
    };

    WriteBehind writer;
    std::uint64_t total = 0;  // file content written so far
    bool first = true;
    while (true) {
        if (is_cancelled(limits.cancel)) return install_cancelled_error();
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (first) {
            // The reader takes uncompressed input too, whatever filters it was given.
            first = false;
            if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) return bad_archive("not a gzip-compressed archive");
        }
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) return bad_archive(reader_text());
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
            beneath::Fd target_parent = find_parent_inside(root.get(), *target, target_name, error);
            struct stat st {};
            if (!target_parent || ::fstatat(target_parent.get(), target_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode)) {
                continue;
            }
            beneath::Fd parent = beneath::open_parent_inside(root.get(), *rel, link_name, error);
            if (!parent) return tar_failure(name, error);
            struct stat old {};
            if (::fstatat(parent.get(), link_name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(old.st_mode)) {
                ::unlinkat(parent.get(), link_name.c_str(), 0);
            }
            if (::linkat(target_parent.get(), target_name.c_str(), parent.get(), link_name.c_str(), 0) != 0) {
                return tar_failure(name, errno_code());
            }
            continue;
        }
        if (type == AE_IFDIR) {
            beneath::Fd dir = beneath::make_dirs_inside(root.get(), *rel, error);
            if (!dir) return tar_failure(name, error);
            (void)::fchmod(dir.get(), perm | 0700);  // we must still be able to fill and remove it
            continue;
        }
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target) target = archive_entry_symlink_utf8(entry);
            if (!target) continue;
            if (!is_valid_utf8(target)) return bad_archive("a link target is not UTF-8: " + *rel);
            if (auto failed = make_link(root.get(), *rel, target, true)) return tar_failure(name, failed);
            continue;
        }

        // A sparse entry stands for a file of any size made of holes: never unpacked.
        if (archive_entry_sparse_count(entry) > 0) return bad_archive("sparse files are not supported: " + *rel);
        const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        if (declared < 0 || static_cast<std::uint64_t>(declared) > *budget - total) return too_large(*budget);
        beneath::Fd out = create_tar_file(root.get(), *rel, error);
        if (!out) return tar_failure(name, error);
        writer.begin(std::move(out), perm);
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        la_int64_t end = 0;
        while (true) {
            if (is_cancelled(limits.cancel)) return install_cancelled_error();
            if (writer.failed()) return writer.finish().value_or(bad_archive(""));
            const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (read == ARCHIVE_EOF) break;
            if (read < ARCHIVE_WARN) return bad_archive(reader_text());
            if (offset != end) return bad_archive("sparse files are not supported: " + *rel);
            if (size > *budget - total) return too_large(*budget);
            total += size;
            writer.append(static_cast<const char*>(block), size);
            end = offset + static_cast<la_int64_t>(size);
        }
        if (archive_entry_size_is_set(entry) && end != declared) return bad_archive("sparse files are not supported: " + *rel);
        writer.end();
    }
    if (auto failed = writer.finish()) return *failed;
    if (digests) *digests = writer.take_digests();
    return {};
}

Result<void> place_bare_file(const fs::path& downloaded, const fs::path& staging, const std::string& name) {
    std::error_code error;
    beneath::Fd root = beneath::open_dir(staging, error);
    if (!root) return app_error_from_io(error);
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return app_error_from_io(errno_code(EINVAL));
    }
    if (::renameat(AT_FDCWD, downloaded.c_str(), root.get(), name.c_str()) == 0) return {};

    auto source = open_download(downloaded);
    if (!source) return source.error();
    struct stat st {};
    ::fstat(source->get(), &st);
    beneath::Fd out = beneath::create_file(root.get(), name, st.st_mode & 07777, error);
    if (!out) return app_error_from_io(error);
    (void)::fchmod(out.get(), st.st_mode & 07777);
    off_t remaining = st.st_size;
    while (remaining > 0) {
        const ssize_t n = ::sendfile(out.get(), source->get(), nullptr, static_cast<std::size_t>(std::min<off_t>(remaining, 1 << 30)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return app_error_from_io(errno_code());
        }
        if (n == 0) break;
        remaining -= n;
    }
    return {};
}

// ---- the installation --------------------------------------------------------------------

Result<InstallRecord> install_build(const fs::path& install_root, const std::string& slug, const std::string& title,
                                    const std::string& version, const json& build, const fs::path& downloaded_file,
                                    CancelFlag cancel, const CommitInstall& commit) {
    if (!is_valid_slug(slug)) return AppError{"bad_slug", "Invalid game id", 0};
    const std::int64_t id = read_build_id(build);
    const std::string kind = detect_build_kind(build);

    const std::string staging_rel = ".staging/" + slug + "-" + std::to_string(id);
    const fs::path staging = install_root / ".staging" / (slug + "-" + std::to_string(id));
    const fs::path install_folder = install_root / slug;
    std::error_code error;
    fs::create_directories(install_root, error);
    beneath::Fd root = beneath::open_dir(install_root, error);
    if (!root) return app_error_from_io(error);
    // Held from the staging folder to the placement: another launcher's start-up sweep
    // must not take the folder being unpacked.
    RootLock lock = RootLock::acquire(root.get(), error);
    if (!lock) return app_error_from_io(error);
    if (auto prepared = prepare_staging(root.get()); !prepared) return prepared.error();
    (void)beneath::remove_tree(root.get(), staging_rel);
    if (!beneath::make_dirs(root.get(), staging_rel, error)) return app_error_from_io(error);

    const std::string file_name = single_file_name(build, slug);
    const UnpackLimits limits{std::nullopt, cancel};
    KnownDigests digests;  // taken while unpacking: the file list reads nothing again
    if (kind == "zip") {
        if (auto unpacked = extract_zip(downloaded_file, staging, limits, &digests); !unpacked) return unpacked.error();
    } else if (kind == "tar.gz" || kind == "tgz") {
        if (auto unpacked = extract_tar_gz(downloaded_file, staging, limits, &digests); !unpacked) return unpacked.error();
    } else if (kind == "dmg") {
        return AppError{"unsupported", "Disk images can only be installed on macOS", 0};
    } else if (auto placed = place_bare_file(downloaded_file, staging, file_name); !placed) {
        return placed.error();
    }

    std::string build_exec;
    if (build.is_object()) {
        if (auto it = build.find("exec"); it != build.end() && it->is_string()) build_exec = it->get<std::string>();
    }
    const std::string exec = choose_exec(staging, kind, file_name, build_exec);
    mark_executable(staging, exec);

    auto entries = collect_file_entries(staging, &digests, cancel);
    if (!entries) return entries.error();
    if (is_cancelled(cancel)) return install_cancelled_error();
    // Nothing may point at the new build before its data is on disk: a power cut after
    // the placement must not leave empty or short files under a record that says done.
    const bool single_file = kind != "zip" && kind != "tar.gz" && kind != "tgz";
    if (auto durable = make_durable(root.get(), staging_rel, {exec, single_file ? file_name : std::string()}); !durable) {
        return durable.error();
    }
    std::uint64_t size = 0;
    for (const FileEntry& entry : *entries) size += entry.s;

    const auto text_of = [&](const char* key) {
        if (!build.is_object()) return std::string();
        auto it = build.find(key);
        return it != build.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    InstallRecord record;
    record.slug = slug;
    record.title = title;
    record.version = version;
    record.build_id = id;
    record.platform = text_of("platform");
    record.arch = text_of("arch");
    record.kind = kind;
    record.exec = exec;
    record.installed_at = format_utc_now();
    record.size = size;
    record.dir = path_text(install_folder);

    // Journalled: the files, ".zorvane-files.json", ".zorvane.json" and installs.json
    // (through `commit`) reach the new build together, also across a kill.
    if (auto placed = place_build(install_root, staging, install_folder, *entries, record, commit); !placed) {
        return placed.error();
    }
    return record;
}

}  // namespace zv
