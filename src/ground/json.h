// JSON helpers shared by the whole core: bounded-depth parsing, optional refusal of
// duplicate keys, and dumping that never throws on invalid UTF-8.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zv {

using json = nlohmann::json;                  // objects keep keys in byte order
using ordered_json = nlohmann::ordered_json;  // typed records keep declared order

// Deepest nesting accepted from files, the service or the page.
inline constexpr int kMaxJsonDepth = 200;

// Why a parse failed. `line` is 0 when the reader gave no position.
struct JsonError {
    std::string description;
    int line = 0;
    int column = 0;
    // The description, followed by " at line {} column {}" when a position is known.
    std::string text() const;
};

struct JsonParseOptions {
    bool reject_duplicate_keys = false;
    int max_depth = kMaxJsonDepth;
};

// Parses exactly one JSON value surrounded only by JSON white space.
// A leading byte-order mark is refused.
std::optional<json> parse_json(std::string_view text, JsonError* error = nullptr,
                               JsonParseOptions options = {});
std::optional<ordered_json> parse_ordered_json(std::string_view text, JsonError* error = nullptr,
                                               JsonParseOptions options = {});

// Dumps with invalid UTF-8 replaced by U+FFFD. indent < 0 gives compact text.
std::string dump_json(const json& value, int indent = -1);
std::string dump_json(const ordered_json& value, int indent = -1);

// Converts between the two object orders (an ordered value comes out with sorted keys).
json to_sorted(const ordered_json& value);

}  // namespace zv
