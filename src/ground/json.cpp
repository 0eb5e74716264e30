#include "ground/json.h"

#include <vector>
#include <unordered_set>

namespace zv {

std::string JsonError::text() const {
    if (line > 0) {
        return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
    }
    return description;
}

namespace {

struct ParseAbort {
    std::string description;
};

// Computes the 1-based line and column of a byte offset.
void locate(std::string_view text, std::size_t offset, int& line, int& column) {
    line = 1;
    column = 0;
    const std::size_t end = std::min(offset, text.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    if (column == 0) column = 1;
}

template <class J>
std::optional<J> parse_impl(std::string_view text, JsonError* error, JsonParseOptions options) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        if (error) *error = JsonError{"a byte-order mark is not allowed", 1, 1};
        return std::nullopt;
    }
    // One set of seen keys per open object; arrays push an empty marker so pops pair up.
    std::vector<std::unordered_set<std::string>> seen;
    std::vector<bool> is_object;
    auto callback = [&](int depth, typename J::parse_event_t event, J& parsed) -> bool {
        using E = typename J::parse_event_t;
        // `depth` counts the containers around the event's value; a container that starts
        // here is one level deeper itself, so an empty one counts as much as a full one.
        const bool opens = event == E::object_start || event == E::array_start;
        if (depth + (opens ? 1 : 0) > options.max_depth) throw ParseAbort{"recursion limit exceeded"};
        switch (event) {
            case E::object_start:
                is_object.push_back(true);
                if (options.reject_duplicate_keys) seen.emplace_back();
                break;
            case E::array_start:
                is_object.push_back(false);
                break;
            case E::object_end:
                if (!is_object.empty()) is_object.pop_back();
                if (options.reject_duplicate_keys && !seen.empty()) seen.pop_back();
                break;
            case E::array_end:
                if (!is_object.empty()) is_object.pop_back();
                break;
            case E::key:
                if (options.reject_duplicate_keys && !seen.empty()) {
                    const auto& key = parsed.template get_ref<const std::string&>();
                    if (!seen.back().insert(key).second) {
                        throw ParseAbort{"duplicate field `" + key + "`"};
                    }
                }
                break;
            case E::value:
                break;
        }
        return true;
    };
    try {
        J value = J::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                           /*ignore_comments=*/false);
        return value;
    } catch (const ParseAbort& abort) {
        if (error) *error = JsonError{abort.description, 0, 0};
    } catch (const nlohmann::json::parse_error& e) {
        if (error) {
            int line = 0, column = 0;
            if (e.byte > 0) locate(text, e.byte - 1, line, column);
            std::string what = e.what();
            // Strip nlohmann's "[json.exception.parse_error.101] parse error at line 1, column 2: " prefix.
            auto colon = what.find(": ");
            std::string description = colon == std::string::npos ? what : what.substr(colon + 2);
            *error = JsonError{description, line, column};
        }
    } catch (const std::exception& e) {
        if (error) *error = JsonError{e.what(), 0, 0};
    }
    return std::nullopt;
}

}  // namespace

std::optional<json> parse_json(std::string_view text, JsonError* error, JsonParseOptions options) {
    return parse_impl<json>(text, error, options);
}

std::optional<ordered_json> parse_ordered_json(std::string_view text, JsonError* error,
                                               JsonParseOptions options) {
    return parse_impl<ordered_json>(text, error, options);
}

std::string dump_json(const json& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_json(const ordered_json& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

json to_sorted(const ordered_json& value) {
    // Round-trip through CBOR-free conversion: walk the tree.
    switch (value.type()) {
        case ordered_json::value_t::object: {
            json out = json::object();
            for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = to_sorted(it.value());
            return out;
        }
        case ordered_json::value_t::array: {
            json out = json::array();
            for (const auto& v : value) out.push_back(to_sorted(v));
            return out;
        }
        case ordered_json::value_t::string: return value.get<std::string>();
        case ordered_json::value_t::boolean: return value.get<bool>();
        case ordered_json::value_t::number_integer: return value.get<std::int64_t>();
        case ordered_json::value_t::number_unsigned: return value.get<std::uint64_t>();
        case ordered_json::value_t::number_float: return value.get<double>();
        case ordered_json::value_t::binary:
        case ordered_json::value_t::discarded:
        case ordered_json::value_t::null: return nullptr;
    }
    return nullptr;
}

}  // namespace zv
