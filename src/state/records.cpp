#include "state/records.h"

#include "ground/slug.h"
#include "ground/unicode_text.h"
#include "state/files.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <span>

namespace zv {

namespace {

// Finds a key that occurs twice in the top-level object. Nested values are not looked at:
// a record's unknown members and the user object are taken as they are.
class TopLevelDuplicateFinder : public nlohmann::json_sax<json> {
public:
    bool found = false;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        ++depth_;
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool key(string_t& key) override {
        if (depth_ == 1 && !seen_.insert(key).second) {
            found = true;
            return false;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    int depth_ = 0;
    std::set<std::string> seen_;
};

// One JSON value with only white space around it and no top-level key twice.
std::optional<json> parse_record_text(std::string_view text) {
    auto value = parse_json(text);
    if (!value) return std::nullopt;
    if (value->is_object()) {
        TopLevelDuplicateFinder finder;
        json::sax_parse(text.begin(), text.end(), &finder);
        if (finder.found) return std::nullopt;
    }
    return value;
}

// A record field: its name and how a JSON value is stored into it (false: wrong type).
struct Field {
    const char* name;
    std::function<bool(const json&)> assign;
};

// Fills the fields from an object (unknown keys skipped) or from a list in declared
// order. With `all_required`, every field must be present (a list of exactly N).
bool read_fields(const json& value, std::span<const Field> fields, bool all_required) {
    if (value.is_object()) {
        std::size_t present = 0;
        for (const Field& field : fields) {
            auto it = value.find(field.name);
            if (it == value.end()) continue;
            if (!field.assign(*it)) return false;
            ++present;
        }
        return !all_required || present == fields.size();
    }
    if (value.is_array()) {
        if (value.size() > fields.size()) return false;
        if (all_required && value.size() != fields.size()) return false;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (!fields[i].assign(value[i])) return false;
        }
        return true;
    }
    return false;
}

auto text_into(std::string& target) {
    return [&target](const json& v) {
        if (!v.is_string()) return false;
        target = v.get<std::string>();
        return true;
    };
}

auto bool_into(bool& target) {
    return [&target](const json& v) {
        if (!v.is_boolean()) return false;
        target = v.get<bool>();
        return true;
    };
}

// An integer from -2^63 to 2^63-1; fractions and exponent forms are floats and refused.
auto i64_into(std::int64_t& target) {
    return [&target](const json& v) {
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
            target = static_cast<std::int64_t>(u);
            return true;
        }
        if (v.is_number_integer()) {
            target = v.get<std::int64_t>();
            return true;
        }
        return false;
    };
}

// An integer from 0 to 2^64-1.
auto u64_into(std::uint64_t& target) {
    return [&target](const json& v) {
        if (v.is_number_unsigned()) {
            target = v.get<std::uint64_t>();
            return true;
        }
        if (v.is_number_integer()) {
            const auto s = v.get<std::int64_t>();
            if (s < 0) return false;
            target = static_cast<std::uint64_t>(s);
            return true;
        }
        return false;
    };
}

}  // namespace

std::optional<Settings> parse_settings(std::string_view text) {
    auto value = parse_record_text(text);
    if (!value) return std::nullopt;
    Settings settings;
    const Field fields[] = {
        {"install_dir", text_into(settings.install_dir)},
        {"auto_update_games", bool_into(settings.auto_update_games)},
        {"api_base", text_into(settings.api_base)},
    };
    if (!read_fields(*value, fields, false)) return std::nullopt;
    return settings;
}

std::optional<Auth> parse_auth(std::string_view text) {
    auto value = parse_record_text(text);
    if (!value) return std::nullopt;
    Auth auth;
    const Field fields[] = {
        {"token", text_into(auth.token)},
        {"user",
         [&auth](const json& v) {
             auth.user = v;
             return true;
         }},
    };
    if (!read_fields(*value, fields, true)) return std::nullopt;
    return auth;
}

std::optional<InstallRecord> parse_install_record(std::string_view text) {
    auto value = parse_record_text(text);
    if (!value) return std::nullopt;
    InstallRecord r;
    const Field fields[] = {
        {"slug", text_into(r.slug)},
        {"title", text_into(r.title)},
        {"version", text_into(r.version)},
        {"build_id", i64_into(r.build_id)},
        {"platform", text_into(r.platform)},
        {"arch", text_into(r.arch)},
        {"kind", text_into(r.kind)},
        {"exec", text_into(r.exec)},
        {"installed_at", text_into(r.installed_at)},
        {"size", u64_into(r.size)},
        {"dir", text_into(r.dir)},
    };
    if (!read_fields(*value, fields, false)) return std::nullopt;
    return r;
}

std::optional<Settings> read_settings_file(const std::filesystem::path& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes) return std::nullopt;
    return parse_settings(*bytes);
}

std::optional<Auth> read_auth_file(const std::filesystem::path& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes) return std::nullopt;
    return parse_auth(*bytes);
}

std::optional<InstallRecord> read_install_record(const std::filesystem::path& folder) {
    auto bytes = read_file_bytes(folder / kInstallRecordFile);
    if (!bytes) return std::nullopt;
    auto record = parse_install_record(*bytes);
    if (!record || !is_valid_slug(record->slug)) return std::nullopt;
    record->dir = path_text(folder);
    return record;
}

std::string serialize_settings(const Settings& settings) {
    ordered_json out = ordered_json::object();
    out["install_dir"] = settings.install_dir;
    out["auto_update_games"] = settings.auto_update_games;
    out["api_base"] = settings.api_base;
    return dump_json(out, 2);
}

std::string serialize_auth(const Auth& auth) {
    return "{\"token\":" + dump_json(json(auth.token)) + ",\"user\":" + dump_json(auth.user) + "}";
}

std::string serialize_install_record(const InstallRecord& record) {
    return dump_json(install_record_to_json(record), 2);
}

json settings_to_json(const Settings& settings) {
    json out = json::object();
    out["install_dir"] = settings.install_dir;
    out["auto_update_games"] = settings.auto_update_games;
    out["api_base"] = settings.api_base;
    return out;
}

ordered_json install_record_to_json(const InstallRecord& r) {
    ordered_json out = ordered_json::object();
    out["slug"] = r.slug;
    out["title"] = r.title;
    out["version"] = r.version;
    out["build_id"] = r.build_id;
    out["platform"] = r.platform;
    out["arch"] = r.arch;
    out["kind"] = r.kind;
    out["exec"] = r.exec;
    out["installed_at"] = r.installed_at;
    out["size"] = r.size;
    out["dir"] = r.dir;
    return out;
}

ordered_json download_entry_to_json(const DownloadEntry& e) {
    ordered_json out = ordered_json::object();
    out["slug"] = e.slug;
    out["title"] = e.title;
    out["version"] = e.version;
    out["phase"] = e.phase;
    out["downloaded"] = e.downloaded;
    out["total"] = e.total;
    out["bps"] = e.bps;
    out["error"] = e.error ? ordered_json(*e.error) : ordered_json(nullptr);
    out["update"] = e.update;
    return out;
}

bool is_game_running(AppState& state, std::string_view slug) {
    return state.running.with([&](const auto& running) { return running.contains(std::string(slug)); });
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace zv
