// Which of a game's builds this program installs on Linux (x64, then universal, then
// any; never an Android package), the browser and phone alternatives, and the version
// rule; together they form the "_dl" member added to game records.
#pragma once

#include "ground/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace zv {

inline constexpr std::string_view SERVICE_PLATFORM = "linux";
inline constexpr std::string_view SERVICE_ARCH = "x64";

// A copy of the first acceptable Linux build, trying the architectures in preference order.
std::optional<json> pick_linux_build(const json& builds);

// The value's "version" when it is a non-empty text, else `fallback`.
std::string read_version_or(const json& value, std::string_view fallback);

// Adds or replaces "_dl" {android, build, version, web} on an object; other values stay as they are.
void pick_download_options(json& record);

}  // namespace zv
