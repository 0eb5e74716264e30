// The offline JSON cache: one compact JSON file per key under cache_dir/json, named by the
// key itself when it is short and plain, else by its SHA-256; failures never surface.
// Also the bodies of the cache commands (cache_get, cache_clear, cache_info).
#pragma once

#include "disk/own_files.h"
#include "ground/app_error.h"
#include "ground/json.h"
#include "host/runtime.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zv {

class App;
struct AppState;

// 64 lower-case hex digits of the SHA-256 of the text's bytes.
std::string sha256_hex(std::string_view text);

// cache_dir/json/<name>.json: the key itself when it has 1 to 80 bytes of A-Z, a-z, 0-9,
// "_" and "-", else "k-" and the first 24 hex digits of its SHA-256.
std::filesystem::path json_cache_path(const AppState& state, std::string_view key);
// The file name alone ("<name>.json").
std::string json_cache_name(std::string_view key);

// cache_dir, judged by the trust rule once and kept open (AppState::cache_folder): a copy
// of the kept descriptor. With `create`, made when missing. A folder that fails is judged
// again at the next use.
OwnFolder open_cache_folder(const AppState& state, bool create);
// The sub-folder "json" or "img" of the judged cache folder, itself the user's own that
// nobody else can change, opened without following a link.
OwnFolder open_cache_subfolder(const AppState& state, const std::string& name, bool create);

// Deletes the entry of `key` beneath the judged "json" folder; every failure is dropped.
void cache_delete(const AppState& state, std::string_view key);

// Deletes "json" (and with `images` "img") whole beneath the judged cache folder, never
// through a link at any level. An error in words when the folder fails the rule or a
// deletion fails; nothing when done or there is no cache folder.
std::optional<AppError> clear_cache_folders(const AppState& state, bool images);

// Stores a value under a key, replacing the entry by a rename; every failure is dropped.
// Not synced: an entry lost or torn by a power cut reads as a miss and is fetched again.
void cache_put(const AppState& state, std::string_view key, const json& value);

// The cached value, or null when missing, unreadable or not used by the trust rule (the
// whole path judged, the user's own file that nobody else can change: read_own_file,
// logged). Also the body of the quick command `cache_get`.
json cache_get(const AppState& state, std::string_view key);

// The quick command `cache_get`: the cached value of `key`, or null.
json cache_get_command(App& app, std::string key);

// Command `cache_clear`: removes cache_dir/json and cache_dir/img on the blocking pool
// (clear_cache_folders); answers null, or "io" in words.
Task<Result<json>> cache_clear(App& app);

// Command `cache_info`: the bytes of all regular files under cache_dir (links not followed),
// counted on the blocking pool; 0 when the walk itself failed.
Task<Result<json>> cache_info(App& app);

// The walk behind cache_info.
std::uint64_t regular_file_bytes_under(const std::filesystem::path& root);

}  // namespace zv
