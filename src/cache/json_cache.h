// The offline JSON cache: one compact JSON file per key under cache_dir/json, named by the
// SHA-256 of the key; failures never surface.
#pragma once

#include "lib/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zv {

struct AppState;

std::string sha256_hex(std::string_view text);
std::filesystem::path json_cache_path(const AppState& state, std::string_view key);
void cache_put(const AppState& state, std::string_view key, const json& value);
// The cached value, or null when missing or unreadable.
json cache_get(const AppState& state, std::string_view key);

}  // namespace zv
