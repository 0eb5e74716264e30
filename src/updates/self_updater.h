// The launcher's self-updater: asks the update endpoint for a manifest, downloads the
// update file into memory, checks its minisign signature, puts the new program file in
// place of the old one and starts it. Errors carry code "updater" and the updater's own
// text; the launcher wraps them in its messages.
#pragma once

#include "ground/app_error.h"
#include "ground/json.h"
#include "host/runtime.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zv {
class App;
class HttpClient;
}  // namespace zv

namespace zv::updates {

inline constexpr std::string_view kUpdaterUserAgent = "zorvane-launcher-updater/0.1.0";
inline constexpr std::string_view kUpdateTarget = "linux";
inline constexpr std::string_view kUpdateArch = "x86_64";
inline constexpr std::string_view kUpdateBundleType = "appimage";
// Largest update file accepted; the launcher's program file is far smaller.
inline constexpr std::uint64_t kMaxUpdateBytes = 1024ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxManifestBytes = 4ull * 1024 * 1024;

struct UpdaterSettings {
    std::string endpoint;         // absolute URL, placeholders written as they stand or percent-encoded
    std::string current_version;  // the running launcher's version
    std::string public_key;       // base64 of a minisign public key file
    std::chrono::milliseconds timeout{30000};
    std::string user_agent{kUpdaterUserAgent};
    std::string extra_ca_file;  // tests: a further certificate authority (PEM)
    std::uint64_t max_download_bytes = kMaxUpdateBytes;
};

// What a check found: the kept update.
struct UpdateRecord {
    std::string version;  // canonical semantic version
    std::string current_version;
    std::string notes;
    std::optional<std::string> pub_date;   // as the manifest gave it
    std::optional<std::string> date_text;  // its display form
    std::string url;
    std::string signature;
    UpdaterSettings settings;  // the settings of the check that found it
};

// The page's offer: {current, date, notes, version}.
json offer_json(const UpdateRecord& update);

// "2024-05-01 12:00:00.0 +00:00:00" for "2024-05-01T12:00:00Z"; on failure the reason.
std::optional<std::string> rfc3339_display_text(std::string_view text, std::string* error = nullptr);

// Fills {{target}}, {{arch}}, {{current_version}} and {{bundle_type}}, written as they
// stand or with percent-encoded braces.
std::string fill_endpoint_placeholders(std::string endpoint, std::string_view current_version);

// Reads an endpoint's 2xx answer: nothing when the version is not newer.
Result<std::optional<UpdateRecord>> read_update_manifest(std::string_view body, const UpdaterSettings& settings);

class SelfUpdater {
public:
    // Refuses an endpoint that is not an absolute https URL.
    static Result<std::unique_ptr<SelfUpdater>> create(UpdaterSettings settings);
    ~SelfUpdater();

    // query_update_endpoint.
    Task<Result<std::optional<UpdateRecord>>> check();

    // download_launcher_update: the whole file in memory. `on_chunk` runs for every body
    // piece (its length, the announced total) before the next is read, `on_done` once
    // after the last byte.
    using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
    Task<Result<std::string>> download(const UpdateRecord& update, ChunkCallback on_chunk,
                                       std::function<void()> on_done);

private:
    explicit SelfUpdater(UpdaterSettings settings);
    UpdaterSettings settings_;
    std::shared_ptr<HttpClient> http_;
};

// verify_update_signature: the signature over the whole file against the public key; a
// version named in the trusted comment must equal the offered one.
Result<void> verify_update_signature(std::string_view bytes, const UpdateRecord& update);

// The program bytes of an update file: the file itself, or the first ".AppImage" entry
// of a gzip-compressed tar archive.
Result<std::string> program_bytes_of_update(std::string_view update_file, std::uint64_t cap = kMaxUpdateBytes);

// The launcher's program file: APPIMAGE when it names an existing regular file by an
// absolute path and the running executable lies under $APPDIR (the program runs out of
// that AppImage), else the running executable.
std::optional<std::filesystem::path> launcher_program_file();

struct ReplaceOptions {
    // Test seam: runs after the old file was moved aside; an error fails the replacement.
    std::function<std::error_code()> after_move_aside;
};

// Writes `program` beside `target` under a temporary name (executable, synced), moves the
// old file into a temporary folder beside it, renames the new one into place and removes
// the old one; the old file is put back when a step after its move fails.
Result<void> replace_program_file(const std::filesystem::path& target, std::string_view program,
                                  const ReplaceOptions& options = {});

// apply_launcher_update: program_bytes_of_update, then replace_program_file.
Result<void> apply_launcher_update(std::string_view update_file, const std::filesystem::path& target);

// Gives up the single instance and the window and starts `program` with the launcher's
// arguments, detached (own session, no inherited descriptors above 2, default signals).
// Fails before giving anything up when `program` cannot be run; after that, only when the
// start itself fails.
Result<void> hand_over_to(App& app, const std::filesystem::path& program);

// restart_app: hand_over_to, then the process ends (exit code 0, or 1 when the start
// failed after the instance was given up). Returns only when `program` cannot be run.
Result<void> restart_app(App& app, const std::filesystem::path& program);

// The argument vector of the restarted launcher: `program`, then the arguments after the
// program name.
std::vector<std::string> restart_arguments(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace zv::updates
