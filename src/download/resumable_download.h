// The download of one build into its partial file under the install root's ".downloads":
// resumes across pauses, failures and restarts (a metadata file beside the partial file
// says which build it belongs to), tries the build's links in order, hashes while it
// writes, reports throttled progress, obeys the pause and cancel flags, and checks the
// size and SHA-256 at the end. "fixture://" links are served from the fixtures folder.
#pragma once

#include "disk/beneath.h"
#include "ground/app_error.h"
#include "ground/json.h"
#include "host/runtime.h"
#include "net/http_client.h"
#include "state/app_state.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zv {

class App;

enum class DownloadOutcome { Completed, Paused, Cancelled };

// A running SHA-256 (copyable: a copy continues from the same state).
class Sha256 {
public:
    Sha256();
    Sha256(const Sha256& other);
    Sha256& operator=(const Sha256& other);
    Sha256(Sha256&&) noexcept = default;
    Sha256& operator=(Sha256&&) noexcept = default;

    void update(const void* data, std::size_t size);
    // The digest so far as 64 lower-case hex digits; the state itself goes on unchanged.
    std::string hex() const;

private:
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// Reads the file in 1 MiB blocks into a fresh digest until its end or the first read
// error; (0, fresh digest) when it cannot be opened. When `cut_to_hashed`, a file longer
// than what was hashed is cut to that length, so the file and the digest cover the same
// bytes. Blocks: run it on the blocking pool. Links are not followed.
std::pair<std::uint64_t, Sha256> hash_partial_file(const std::filesystem::path& path, bool cut_to_hashed = false);
// The same for the file `name` in the open folder `dir` (or AT_FDCWD).
std::pair<std::uint64_t, Sha256> hash_partial_file(int dir, const std::filesystem::path& name, bool cut_to_hashed);

// The host of an absolute URL as the URL parser writes it; nothing when it has none.
std::optional<std::string> url_host(std::string_view text);

// A Content-Range of a 206 answer, "bytes first-last/complete" (RFC 9110): first <= last,
// and last < complete when the complete length is given (it may be "*").
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> complete;
};
// Nothing for any other text, which makes the 206 unusable.
std::optional<ContentRange> parse_content_range(std::string_view text);

// "timed out", "can't connect" or "network error".
std::string network_error_reason(HttpFailure failure);

AppError checksum_mismatch_error();

// The monotonic clock the progress meter reads; empty means the steady clock. Tests hand
// in a clock they move themselves.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Smoothed transfer rate of one attempt.
struct ProgressMeter {
    std::uint64_t last_bytes = 0;
    double speed = 0;
    std::chrono::steady_clock::time_point last_time = std::chrono::steady_clock::now();
    MonotonicClock clock{};

    std::chrono::steady_clock::time_point now() const { return clock ? clock() : std::chrono::steady_clock::now(); }
};

// At most every 150 ms: updates the meter and the slug's row ("downloading", counters,
// smoothed rate) and emits it.
void report_download_progress(ProgressMeter& meter, App& app, std::string_view slug, std::uint64_t downloaded,
                              std::uint64_t total);

// Downloads the job's build into `part_path` (partial_download_path of the install root
// the worker resolved; its ".downloads" folder must exist). A network link goes out only as
// an http or https URL without user information; the bearer token goes only to the API
// base's host, and over plain http only when the API base itself is http.
Task<Result<DownloadOutcome>> download_build(App& app, const QueuedDownload& job, std::filesystem::path part_path,
                                             MonotonicClock clock = {});
// The same beneath `part_dir`, the folder holding the partial file already opened (the
// ".downloads" of the install root that was judged): the partial file and its metadata
// file are opened, written and deleted only through it; `part_path` gives their names.
// `finished`, when given, receives the completed file opened for reading beneath that
// folder as it was checked (a regular file of the checked size): the installation reads
// that descriptor, never the file's path again.
// Disk space, for both forms: when the build gives its size and the partial file does
// not hold it all yet, the disk holding the install root must have room for the rest of
// the download plus `room_after` (what the installation writes beside the finished file);
// otherwise the run fails before it writes anything, in the words of build_does_not_fit
// (disk/free_space.h). An attempt that meets a full disk (or a used-up quota) ends the run:
// the partial file and its metadata file are deleted, and the failure says so.
Task<Result<DownloadOutcome>> download_build(App& app, const QueuedDownload& job, beneath::Fd part_dir,
                                             std::filesystem::path part_path, MonotonicClock clock = {},
                                             beneath::Fd* finished = nullptr, std::uint64_t room_after = 0);

namespace download_testing {
// Called on the download's own thread at its steps: "room" just before the look at the
// disk's free space, "meta" just before the metadata file is written, "attempt-ended" once
// an attempt has ended (its partial file written and closed), before its outcome is told,
// "checked" once the download is checked (and, when asked, opened for the installation).
// Null removes it. Tests only; set it while no download runs.
void set_step_hook(std::function<void(std::string_view step)> hook);
}  // namespace download_testing

}  // namespace zv
