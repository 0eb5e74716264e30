#include "download/resumable_download.h"

#include "disk/atomic_write.h"
#include "host/app.h"
#include "disk/beneath.h"
#include "disk/free_space.h"
#include "download/download_queue.h"
#include "disk/root_lock.h"
#include "state/files.h"
#include "state/records.h"
#include "url/url.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <vector>

namespace zv {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::function<void(std::string_view)>& step_hook() {
    static std::function<void(std::string_view)> hook;
    return hook;
}
void download_step(std::string_view step) {
    if (step_hook()) step_hook()(step);
}

constexpr std::size_t kBlock = 1024 * 1024;  // read buffer of the digest seed, write buffer of the transfer
constexpr std::uint64_t kFixtureFileCap = 4ull * 1024 * 1024 * 1024;

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

using beneath::Fd;
using beneath::write_all;

// The folder holding `part`, opened without following a link in its place; an install
// root's ".downloads" only while it is the user's private folder (disk/root_lock.h).
Fd open_part_dir(const fs::path& part, std::error_code& error) {
    const fs::path folder = part.parent_path();
    Fd root(::open(folder.parent_path().empty() ? "." : folder.parent_path().c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        error = last_error();
        return {};
    }
    if (folder.filename() == kDownloadsFolder) return open_downloads_dir(root.get(), false, error);
    Fd dir(::openat(root.get(), folder.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) error = last_error();
    return dir;
}

// The folder holding the partial file, opened once for the whole download (every file of
// it is opened, written and deleted beneath that descriptor, never through a path
// again), and the names of the partial file and its metadata file in it.
struct PartFiles {
    std::shared_ptr<const Fd> dir;
    std::string part;
    std::string meta;
    fs::path path;  // the partial file's, for words

    PartFiles(Fd folder, const fs::path& part_path)
        : dir(std::make_shared<const Fd>(std::move(folder))),
          part(part_path.filename().string()),
          meta(partial_meta_path(part_path).filename().string()),
          path(part_path) {}
    int fd() const { return dir->get(); }
};

void delete_in_part_dir(const PartFiles& files, const std::string& name) { (void)::unlinkat(files.fd(), name.c_str(), 0); }

enum class OpenMode { append, fresh };

// The partial file for appending (never created), or created fresh (an old file is removed
// first; O_EXCL and O_NOFOLLOW, so nothing in its place is written through).
Fd open_part_file(const PartFiles& files, OpenMode mode, std::error_code& error) {
    const int dir = files.fd();
    const char* name = files.part.c_str();
    if (mode == OpenMode::append) {
        Fd fd(::openat(dir, name, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) error = last_error();
        return fd;
    }
    if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) {
        error = last_error();
        return {};
    }
    Fd fd(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) error = last_error();
    return fd;
}

// The metadata file, through the launcher's one writer (a temporary file of its own,
// synced, renamed into place, the folder synced): the first error, or none.
std::error_code write_meta_file(const PartFiles& files, std::string_view text) { return write_atomic_at(files.fd(), files.meta, text); }

// The metadata file as JSON; nothing when it is missing, no regular file or no JSON.
std::optional<json> read_meta_file(const PartFiles& files) {
    Fd fd(::openat(files.fd(), files.meta.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto bytes = read_open_file(fd.get());
    if (!bytes) return std::nullopt;
    return parse_json(*bytes);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

AppError download_failed(std::string message, std::uint16_t status = 0) {
    return AppError{"download_failed", std::move(message), status};
}

// Body bytes on their way to the partial file: collected into a 1 MiB buffer on the
// client's thread; each full buffer is written and hashed on the blocking pool, both at
// once, while the next one fills. At most one buffer is in flight, so the file and the
// digest see the bytes in order.
class PartWriter : public std::enable_shared_from_this<PartWriter> {
public:
    PartWriter(asio::any_io_executor pool, Fd fd, Sha256 digest, std::uint64_t offset)
        : pool_(std::move(pool)), fd_(std::move(fd)), digest_(std::move(digest)), offset_(offset) {
        fill_.reserve(kBlock);
        flight_.reserve(kBlock);
    }
    ~PartWriter() { wait_idle(); }

    // Buffers a piece; false once a write has failed.
    bool add(std::string_view piece) {
        while (!piece.empty()) {
            const std::size_t take = std::min(piece.size(), kBlock - fill_.size());
            fill_.insert(fill_.end(), piece.data(), piece.data() + take);
            piece.remove_prefix(take);
            if (fill_.size() == kBlock && !hand_off()) return false;
        }
        return !failed();
    }

    // Writes and hashes what is buffered, waits for the piece in flight and closes the
    // file. Blocks. The file is closed here, not when the last holder lets go (a callback
    // of the client may outlive the attempt), so a partial file deleted after a failure
    // gives its room back before the failure is told.
    std::error_code finish() {
        wait_idle();
        if (!error_ && !fill_.empty()) {
            digest_.update(fill_.data(), fill_.size());
            offset_ += fill_.size();
            error_ = write_all(fd_.get(), fill_.data(), fill_.size());
            fill_.clear();
        }
        fd_.reset();
        return error_;
    }

    // Valid after finish().
    std::uint64_t offset() const { return offset_; }
    const Sha256& digest() const { return digest_; }

private:
    bool failed() {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(error_);
    }

    void wait_idle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return in_flight_ == 0; });
    }

    bool hand_off() {
        {
            std::unique_lock lock(mutex_);
            idle_.wait(lock, [&] { return in_flight_ == 0; });
            if (error_) return false;
            in_flight_ = 2;
        }
        fill_.swap(flight_);
        fill_.clear();
        auto self = shared_from_this();
        asio::post(pool_, [self] {
            const auto error = write_all(self->fd_.get(), self->flight_.data(), self->flight_.size());
            self->done(error);
        });
        asio::post(pool_, [self] {
            self->digest_.update(self->flight_.data(), self->flight_.size());
            self->offset_ += self->flight_.size();
            self->done({});
        });
        return true;
    }

    void done(std::error_code error) {
        {
            std::lock_guard lock(mutex_);
            if (error && !error_) error_ = error;
            --in_flight_;
        }
        idle_.notify_all();
    }

    asio::any_io_executor pool_;
    Fd fd_;
    Sha256 digest_;
    std::uint64_t offset_;
    std::vector<char> fill_;
    std::vector<char> flight_;
    std::mutex mutex_;
    std::condition_variable idle_;
    int in_flight_ = 0;
    std::error_code error_;
};

// The state of one run, shared by its attempts.
struct RunState {
    std::uint64_t offset = 0;
    Sha256 digest;
    bool disk_full = false;  // an attempt met a full disk (or a used-up quota)
};

// The failure to open or write the partial file, naming it; a full disk is noted for the run.
AppError part_file_failed(RunState& run, const PartFiles& part, std::string_view verb, const std::error_code& error) {
    if (is_disk_full(error)) run.disk_full = true;
    return io_error_at(verb, path_text(part.path), error);
}

// Nothing when the disk holding the install folder (the partial file's folder is its
// ".downloads") has `needed` bytes free; else why not, in the words of the unpacking's
// own check. A look that fails refuses too, with its error.
std::optional<AppError> room_refused(const PartFiles& part, std::uint64_t needed) {
    fs::path folder = part.path.parent_path();
    if (folder.filename() == kDownloadsFolder) folder = folder.parent_path();
    const auto free = free_bytes_of(part.fd(), path_text(folder));
    if (!free) return free.error();
    if (needed > *free) return build_does_not_fit(folder, *free, needed);
    return std::nullopt;
}

// The end of a run that met a full disk: the partial file and its metadata file are
// deleted (a download can't be resumed into a full disk), so that the disk has its room
// back, and the failure says so.
AppError discard_on_full_disk(const PartFiles& part, AppError failure) {
    std::error_code kept;
    for (const std::string* name : {&part.meta, &part.part}) {
        if (::unlinkat(part.fd(), name->c_str(), 0) != 0 && errno != ENOENT && !kept) kept = last_error();
    }
    failure.message += kept ? "; the partial download " + path_text(part.path) + " couldn't be deleted: " + disk_error_words(kept)
                            : "; the partial download was deleted";
    return failure;
}

// What the client's thread decided about one network attempt.
struct NetworkAttempt {
    enum class Stop { none, completed_by_416, http_status, bad_range, open_failed, paused, cancelled, write_failed };
    Stop stop = Stop::none;
    std::uint16_t status = 0;
    std::error_code io_error;
    std::shared_ptr<PartWriter> writer;
    ProgressMeter meter;
    std::uint64_t received = 0;  // offset plus the bytes taken so far
    std::uint64_t total = 0;
};

Task<void> seed_digest(App& app, const PartFiles& files, RunState& run) {
    auto job = app.runtime().spawn_blocking_job([files] { return hash_partial_file(files.fd(), files.part, true); });
    auto seeded = co_await std::move(job);
    if (seeded) {
        run.offset = seeded->first;
        run.digest = std::move(seeded->second);
    } else {
        run.offset = 0;
        run.digest = Sha256();
    }
}

// Whether the bearer token may go with a request to `link`: the API base's host (any
// port), and never in clear text unless the API base itself is plain http.
bool token_goes_to(const url::Url& link, const std::optional<url::Url>& api) {
    if (!api || !api->host || !link.host || *api->host != *link.host) return false;
    return link.scheme == "https" || api->scheme == "http";
}

Task<Result<DownloadOutcome>> network_attempt(App& app, const QueuedDownload& job, const PartFiles& part,
                                               std::uint64_t size, std::string link, RunState& run,
                                               MonotonicClock clock) {
    AppState& state = app.state();
    // The link is read once; what was judged here is what goes out (its serialization).
    // A link with user information is refused: it is never what a build link needs, and
    // it is how a link can look like one host to one reader and another to the next.
    const std::optional<url::Url> address = url::parse(link);
    if (!address || !address->username.empty() || !address->password.empty())
        co_return download_failed("Download failed: network error");

    HttpRequest request;
    request.url = address->href();
    request.headers.emplace_back("Accept-Encoding", "identity");
    if (run.offset > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(run.offset) + "-");
    auto token = state.auth.read([](const std::optional<Auth>& auth) -> std::optional<std::string> {
        if (auth) return auth->token;
        return std::nullopt;
    });
    if (token && token_goes_to(*address, url::parse(resolve_api_base(state))))
        request.headers.emplace_back("Authorization", "Bearer " + *token);

    auto attempt = std::make_shared<NetworkAttempt>();
    auto control = job.control;
    const std::uint64_t offset = run.offset;
    const Sha256 digest = run.digest;
    const asio::any_io_executor pool = app.runtime().blocking_executor();
    const std::string slug = job.slug;
    using Stop = NetworkAttempt::Stop;

    request.on_head = [attempt, offset, digest, size, part, pool, clock](const HttpResponse& head) {
        NetworkAttempt& a = *attempt;
        a.status = head.status;
        OpenMode mode = OpenMode::fresh;
        std::uint64_t start = 0;
        if (head.status == 206 && offset > 0) {
            // Appended only when the range continues the file exactly (and, when the total
            // is given, it is the one expected); any other range starts the file afresh.
            auto range = parse_content_range(head.header("content-range").value_or(""));
            const bool continues =
                range && range->first == offset && (size == 0 || !range->complete || *range->complete == size);
            if (continues) {
                mode = OpenMode::append;
                start = offset;
            } else {
                std::error_code ignored;
                (void)open_part_file(part, OpenMode::fresh, ignored);
                a.stop = Stop::bad_range;
                return false;
            }
        } else if (head.status == 206) {
            auto range = parse_content_range(head.header("content-range").value_or(""));
            if (!range || range->first != 0) {
                a.stop = Stop::bad_range;
                return false;
            }
        } else if (head.status == 416 && size > 0 && offset == size) {
            a.stop = Stop::completed_by_416;
            return false;
        } else if (head.status < 200 || head.status > 299) {
            a.stop = Stop::http_status;
            return false;
        }
        std::error_code error;
        Fd fd = open_part_file(part, mode, error);
        if (!fd) {
            a.stop = Stop::open_failed;
            a.io_error = error;
            return false;
        }
        a.writer = std::make_shared<PartWriter>(pool, std::move(fd), mode == OpenMode::append ? digest : Sha256(), start);
        a.received = start;
        // The meter starts with the body, from the byte the answer continues.
        a.meter = ProgressMeter{start, 0, {}, clock};
        a.meter.last_time = a.meter.now();
        if (size > 0) {
            a.total = size;
        } else if (auto length = parse_u64(head.header("content-length").value_or(""))) {
            a.total = start + *length;
        }
        return true;
    };
    request.on_body = [attempt, control, &app, slug](std::string_view piece) {
        NetworkAttempt& a = *attempt;
        if (!a.writer) return false;
        if (control->cancelled.load()) {
            a.stop = Stop::cancelled;
            return false;
        }
        if (control->paused.load()) {
            a.stop = Stop::paused;
            return false;
        }
        if (!a.writer->add(piece)) {
            a.stop = Stop::write_failed;
            return false;
        }
        a.received += piece.size();
        report_download_progress(a.meter, app, slug, a.received, a.total);
        return true;
    };

    auto fetch = state.download_http->fetch(std::move(request));
    HttpResponse response = co_await std::move(fetch);

    // Whatever arrived is written and hashed before the attempt ends.
    std::error_code flushed;
    if (attempt->writer) {
        auto writer = attempt->writer;
        auto finish = app.runtime().spawn_blocking_job([writer] { return writer->finish(); });
        auto finished = co_await std::move(finish);
        flushed = finished ? *finished : std::make_error_code(std::errc::io_error);
        run.offset = writer->offset();
        run.digest = writer->digest();
    }

    download_step("attempt-ended");
    switch (attempt->stop) {
        case Stop::completed_by_416:
            co_return DownloadOutcome::Completed;
        case Stop::http_status:
            co_return download_failed("Download failed (HTTP " + std::to_string(attempt->status) + ")", attempt->status);
        case Stop::bad_range:
            run.offset = 0;
            run.digest = Sha256();
            co_return download_failed("Download failed (HTTP " + std::to_string(attempt->status) + ")", attempt->status);
        case Stop::open_failed:
            co_return part_file_failed(run, part, "open", attempt->io_error);
        case Stop::write_failed:
            co_return part_file_failed(run, part, "write", flushed ? flushed : std::make_error_code(std::errc::io_error));
        case Stop::cancelled:
            co_return DownloadOutcome::Cancelled;
        case Stop::paused:
            if (flushed) co_return part_file_failed(run, part, "write", flushed);
            co_return DownloadOutcome::Paused;
        case Stop::none:
            break;
    }
    if (!response.head_received || !attempt->writer) {
        co_return download_failed("Download failed: " + network_error_reason(response.failure));
    }
    if (response.failure != HttpFailure::none) {
        // A read error: the flags first, then the interruption.
        if (control->cancelled.load()) co_return DownloadOutcome::Cancelled;
        if (control->paused.load()) {
            if (flushed) co_return part_file_failed(run, part, "write", flushed);
            co_return DownloadOutcome::Paused;
        }
        co_return download_failed("Download interrupted: " + network_error_reason(response.failure));
    }
    if (flushed) co_return part_file_failed(run, part, "write", flushed);
    co_return DownloadOutcome::Completed;
}

struct FixtureFile {
    std::string bytes;
    std::error_code error;
};

FixtureFile read_fixture_file(const fs::path& path) {
    FixtureFile out;
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        out.error = last_error();
        return out;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        out.error = last_error();
        return out;
    }
    if (!S_ISREG(info.st_mode)) {
        out.error = std::make_error_code(std::errc::invalid_argument);
        return out;
    }
    if (static_cast<std::uint64_t>(info.st_size) > kFixtureFileCap) {
        out.error = std::make_error_code(std::errc::file_too_large);
        return out;
    }
    out.bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t got = 0;
    while (got < out.bytes.size()) {
        const ssize_t n = ::read(fd.get(), out.bytes.data() + got, out.bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.error = last_error();
            return out;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.bytes.resize(got);
    return out;
}

Task<Result<DownloadOutcome>> fixture_attempt(App& app, const QueuedDownload& job, const PartFiles& part,
                                               std::string relative, RunState& run, MonotonicClock clock) {
    AppState& state = app.state();
    if (!state.fixtures_dir) co_return download_failed("fixtures disabled");
    if (relative.find("..") != std::string::npos) co_return download_failed("bad fixture path");
    const fs::path source = *state.fixtures_dir / relative;
    auto read = app.runtime().spawn_blocking_job([source] { return read_fixture_file(source); });
    auto file = co_await std::move(read);
    if (!file) co_return download_failed("fixture: " + file.error().message);
    if (file->error) co_return download_failed("fixture: " + io_error_text(file->error));
    const std::string& bytes = file->bytes;
    const std::uint64_t length = bytes.size();

    const std::uint64_t skip = std::min<std::uint64_t>(run.offset, length);
    std::error_code error;
    Fd fd = open_part_file(part, skip > 0 ? OpenMode::append : OpenMode::fresh, error);
    if (!fd) co_return part_file_failed(run, part, "open", error);
    if (skip == 0) {
        run.offset = 0;
        run.digest = Sha256();
    }
    const std::uint64_t slice = std::max<std::uint64_t>(length / 60, 1);
    ProgressMeter meter{run.offset, 0, {}, std::move(clock)};
    meter.last_time = meter.now();
    std::uint64_t pos = skip;
    while (pos < length) {
        if (job.control->cancelled.load()) co_return DownloadOutcome::Cancelled;
        if (job.control->paused.load()) co_return DownloadOutcome::Paused;
        const std::uint64_t end = std::min(pos + slice, length);
        const char* data = bytes.data() + pos;
        const std::size_t count = static_cast<std::size_t>(end - pos);
        if (auto failed = write_all(fd.get(), data, count)) co_return part_file_failed(run, part, "write", failed);
        run.digest.update(data, count);
        run.offset += count;
        pos = end;
        report_download_progress(meter, app, job.slug, run.offset, length);
        auto pause = sleep_for(std::chrono::milliseconds(50));
        co_await std::move(pause);
    }
    co_return DownloadOutcome::Completed;
}

}  // namespace

namespace download_testing {
void set_step_hook(std::function<void(std::string_view step)> hook) { step_hook() = std::move(hook); }
}  // namespace download_testing

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::Sha256(const Sha256& other) : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()) != 1) throw std::bad_alloc();
}

Sha256& Sha256::operator=(const Sha256& other) {
    if (this != &other) *this = Sha256(other);
    return *this;
}

void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }

std::string Sha256::hex() const {
    Sha256 copy(*this);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(copy.ctx_.get(), out, &length);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += digits[out[i] >> 4];
        text += digits[out[i] & 15];
    }
    return text;
}

std::pair<std::uint64_t, Sha256> hash_partial_file(const fs::path& path, bool cut_to_hashed) {
    return hash_partial_file(AT_FDCWD, path, cut_to_hashed);
}

std::pair<std::uint64_t, Sha256> hash_partial_file(int dir, const fs::path& name, bool cut_to_hashed) {
    Sha256 digest;
    Fd fd(::openat(dir, name.c_str(), (cut_to_hashed ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return {0, std::move(digest)};
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {0, std::move(digest)};
    std::vector<char> buffer(kBlock, 0);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        digest.update(buffer.data(), static_cast<std::size_t>(n));
        total += static_cast<std::uint64_t>(n);
    }
    if (cut_to_hashed && ::fstat(fd.get(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) > total) {
        if (::ftruncate(fd.get(), static_cast<off_t>(total)) != 0) {
            // The bytes beyond could not be cut: start over rather than append after them.
            (void)::ftruncate(fd.get(), 0);
            return {0, Sha256()};
        }
    }
    return {total, std::move(digest)};
}

std::optional<ContentRange> parse_content_range(std::string_view text) {
    // range-unit SP first-pos "-" last-pos "/" ( complete-length / "*" ); the unit is
    // compared without regard to case, the numbers are plain digits.
    constexpr std::string_view unit = "bytes ";
    if (text.size() < unit.size()) return std::nullopt;
    for (std::size_t i = 0; i < unit.size(); ++i) {
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != unit[i]) return std::nullopt;
    }
    text.remove_prefix(unit.size());
    const auto dash = text.find('-');
    const auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
    const auto first = parse_u64(text.substr(0, dash));
    const auto last = parse_u64(text.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *first > *last) return std::nullopt;
    ContentRange range{*first, *last, std::nullopt};
    const auto complete = text.substr(slash + 1);
    if (complete != "*") {
        range.complete = parse_u64(complete);
        if (!range.complete || *last >= *range.complete) return std::nullopt;
    }
    return range;
}

std::optional<std::string> url_host(std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed || !parsed->host) return std::nullopt;
    return parsed->host;
}

std::string network_error_reason(HttpFailure failure) {
    if (failure == HttpFailure::timeout) return "timed out";
    if (failure == HttpFailure::connect) return "can't connect";
    return "network error";
}

AppError checksum_mismatch_error() {
    return AppError{"checksum_mismatch", "Downloaded file failed verification (sha256). Try again.", 0};
}

void report_download_progress(ProgressMeter& meter, App& app, std::string_view slug, std::uint64_t downloaded,
                              std::uint64_t total) {
    const auto now = meter.now();
    const auto elapsed = now > meter.last_time ? now - meter.last_time : Clock::duration::zero();
    if (elapsed < std::chrono::milliseconds(150)) return;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double rate =
        static_cast<double>(downloaded > meter.last_bytes ? downloaded - meter.last_bytes : 0) / seconds;
    meter.speed = meter.speed == 0 ? rate : 0.3 * rate + 0.7 * meter.speed;
    meter.last_time = meter.now();
    meter.last_bytes = downloaded;

    std::uint64_t bps = 0;
    if (std::isfinite(meter.speed) && meter.speed > 0) {
        bps = meter.speed >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                     : static_cast<std::uint64_t>(meter.speed);
    }
    auto row = update_download_entry(app.state(), slug, [&](DownloadEntry& e) {
        e.phase = "downloading";
        e.downloaded = downloaded;
        if (total > 0) e.total = total;
        e.bps = bps;
    });
    if (row) emit_download_progress(app, *row);
}

Task<Result<DownloadOutcome>> download_build(App& app, const QueuedDownload& job, fs::path part, MonotonicClock clock) {
    std::error_code error;
    Fd dir = open_part_dir(part, error);
    if (!dir) co_return io_error_at("open", path_text(part.parent_path()), error);
    auto download = download_build(app, job, std::move(dir), std::move(part), std::move(clock));
    co_return co_await std::move(download);
}

Task<Result<DownloadOutcome>> download_build(App& app, const QueuedDownload& job, beneath::Fd part_dir, fs::path part_path,
                                             MonotonicClock clock, beneath::Fd* finished, std::uint64_t room_after) {
    AppState& state = app.state();
    const PartFiles part(std::move(part_dir), part_path);
    const json& build = job.build;
    const std::uint64_t size = build_size_of(build);
    std::string sha256;
    if (build.is_object()) {
        if (auto it = build.find("sha256"); it != build.end() && it->is_string()) sha256 = it->get<std::string>();
    }
    for (char& c : sha256) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    json id = nullptr;
    if (build.is_object()) {
        if (auto it = build.find("id"); it != build.end()) id = *it;
    }

    // The partial file is continued only for the same build, digest and size.
    json meta = json::object();
    meta["build_id"] = id;
    meta["sha256"] = sha256;
    meta["size"] = size;
    const std::string meta_text = dump_json(meta);
    auto stored = read_meta_file(part);
    if (!stored || dump_json(*stored) != meta_text) delete_in_part_dir(part, part.part);

    RunState run;
    {
        auto seed = seed_digest(app, part, run);
        co_await std::move(seed);
    }
    bool complete = false;
    if (size > 0) {
        if (run.offset > size) {
            delete_in_part_dir(part, part.part);
            run.offset = 0;
            run.digest = Sha256();
        } else if (run.offset == size) {
            complete = true;
        }
    }
    // A download the disk can't hold is refused before anything is written: the rest of
    // it (a resumed download needs only what is missing) and what the installation writes
    // beside it must fit in what the disk has free.
    if (!complete && size > 0) {
        download_step("room");
        if (auto refused = room_refused(part, add_capped(size - run.offset, room_after))) co_return *refused;
    }
    // A partial file is resumed only by its metadata file: a download whose metadata file
    // could not be written is no download to continue, and fails in words.
    download_step("meta");
    if (auto unwritten = write_meta_file(part, meta_text)) {
        AppError failure = io_error_at("write", path_text(partial_meta_path(part.path)), unwritten);
        if (is_disk_full(unwritten)) co_return discard_on_full_disk(part, std::move(failure));
        co_return failure;
    }

    if (!complete) {
        std::vector<std::string> candidates;
        if (build.is_object()) {
            for (const char* key : {"download_url", "url"}) {
                auto it = build.find(key);
                if (it == build.end() || !it->is_string()) continue;
                const std::string& link = it->get_ref<const std::string&>();
                if (link.empty() || std::find(candidates.begin(), candidates.end(), link) != candidates.end()) continue;
                candidates.push_back(link);
            }
        }
        if (candidates.empty()) co_return AppError{"no_url", "This build has no download link", 0};

        std::optional<AppError> last_error;
        for (const std::string& link : candidates) {
            Result<DownloadOutcome> outcome = AppError{};
            if (link.starts_with("fixture://")) {
                auto attempt = fixture_attempt(app, job, part, link.substr(10), run, clock);
                outcome = co_await std::move(attempt);
            } else {
                auto attempt = network_attempt(app, job, part, size, link, run, clock);
                outcome = co_await std::move(attempt);
            }
            if (outcome) {
                if (*outcome != DownloadOutcome::Completed) co_return *outcome;
                complete = true;
                last_error.reset();
                break;
            }
            last_error = outcome.error();
            // A full disk takes no further attempt: another link would only fill it again.
            if (run.disk_full) co_return discard_on_full_disk(part, std::move(*last_error));
            auto seed = seed_digest(app, part, run);
            co_await std::move(seed);
        }
        if (!complete) co_return *last_error;
    }

    // Verification.
    auto row = update_download_entry(state, job.slug, [&](DownloadEntry& e) {
        e.phase = "verifying";
        e.downloaded = run.offset;
        e.bps = 0;
    });
    if (row) emit_download_progress(app, *row);
    if (size > 0 && run.offset != size) {
        delete_in_part_dir(part, part.part);
        co_return AppError{"size_mismatch", "Download was incomplete. Try again.", 0};
    }
    if (!sha256.empty() && run.digest.hex() != sha256) {
        delete_in_part_dir(part, part.part);
        delete_in_part_dir(part, part.meta);
        co_return checksum_mismatch_error();
    }
    if (finished) {
        // The checked file, opened beneath the folder it was written in, never through a
        // link: a regular file of the size that was checked.
        Fd file(::openat(part.fd(), part.part.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (!file || ::fstat(file.get(), &st) != 0) co_return io_error_at("read", path_text(part.path), last_error());
        if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != run.offset) {
            delete_in_part_dir(part, part.part);
            co_return AppError{"size_mismatch", "Download was incomplete. Try again.", 0};
        }
        *finished = std::move(file);
    }
    download_step("checked");
    co_return DownloadOutcome::Completed;
}

}  // namespace zv
