#include "state/records.h"

#include "ground/slug.h"
#include "ground/unicode_text.h"
#include "state/files.h"

#include <cstdint>
#include <limits>
#include <set>
#include <span>
#include <variant>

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

// A record's fields, named once: the readers and the writers below walk the same table,
// in declared order.
template <class Record>
struct RecordField {
    const char* name;
    std::variant<std::string Record::*, bool Record::*, std::int64_t Record::*, std::uint64_t Record::*,
                 json Record::*, std::optional<std::string> Record::*>
        member;
};

const RecordField<Settings> kSettingsFields[] = {
    {"install_dir", &Settings::install_dir},
    {"auto_update_games", &Settings::auto_update_games},
    {"api_base", &Settings::api_base},
};

const RecordField<Auth> kAuthFields[] = {
    {"token", &Auth::token},
    {"user", &Auth::user},
};

const RecordField<InstallRecord> kInstallRecordFields[] = {
    {"slug", &InstallRecord::slug},
    {"title", &InstallRecord::title},
    {"version", &InstallRecord::version},
    {"build_id", &InstallRecord::build_id},
    {"platform", &InstallRecord::platform},
    {"arch", &InstallRecord::arch},
    {"kind", &InstallRecord::kind},
    {"exec", &InstallRecord::exec},
    {"installed_at", &InstallRecord::installed_at},
    {"size", &InstallRecord::size},
    {"dir", &InstallRecord::dir},
};

const RecordField<DownloadEntry> kDownloadEntryFields[] = {
    {"slug", &DownloadEntry::slug},
    {"title", &DownloadEntry::title},
    {"version", &DownloadEntry::version},
    {"phase", &DownloadEntry::phase},
    {"downloaded", &DownloadEntry::downloaded},
    {"total", &DownloadEntry::total},
    {"bps", &DownloadEntry::bps},
    {"error", &DownloadEntry::error},
    {"update", &DownloadEntry::update},
};

// Stores a JSON value into a field of its type; false when the value has another type.
bool store(const json& v, std::string& target) {
    if (!v.is_string()) return false;
    target = v.get<std::string>();
    return true;
}

bool store(const json& v, bool& target) {
    if (!v.is_boolean()) return false;
    target = v.get<bool>();
    return true;
}

// An integer from -2^63 to 2^63-1; fractions and exponent forms are floats and refused.
bool store(const json& v, std::int64_t& target) {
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
}

// An integer from 0 to 2^64-1.
bool store(const json& v, std::uint64_t& target) {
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
}

// Any value, taken as it is.
bool store(const json& v, json& target) {
    target = v;
    return true;
}

// Text or null.
bool store(const json& v, std::optional<std::string>& target) {
    if (v.is_null()) {
        target.reset();
        return true;
    }
    if (!v.is_string()) return false;
    target = v.get<std::string>();
    return true;
}

template <class Record>
bool store_field(const json& v, const RecordField<Record>& field, Record& record) {
    return std::visit([&](auto member) { return store(v, record.*member); }, field.member);
}

// Fills the fields from an object (unknown keys skipped) or from a list in declared
// order. With `all_required`, every field must be present (a list of exactly N).
template <class Record>
bool read_fields(const json& value, std::span<const RecordField<Record>> fields, Record& record, bool all_required) {
    if (value.is_object()) {
        std::size_t present = 0;
        for (const auto& field : fields) {
            auto it = value.find(field.name);
            if (it == value.end()) continue;
            if (!store_field(*it, field, record)) return false;
            ++present;
        }
        return !all_required || present == fields.size();
    }
    if (value.is_array()) {
        if (value.size() > fields.size()) return false;
        if (all_required && value.size() != fields.size()) return false;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (!store_field(value[i], fields[i], record)) return false;
        }
        return true;
    }
    return false;
}

// A record parsed from text with the strict rules of parse_record_text.
template <class Record>
std::optional<Record> parse_record(std::string_view text, std::span<const RecordField<Record>> fields,
                                   bool all_required) {
    auto value = parse_record_text(text);
    if (!value) return std::nullopt;
    Record record;
    if (!read_fields(*value, fields, record, all_required)) return std::nullopt;
    return record;
}

template <class Json>
Json field_value(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

template <class Json, class T>
Json field_value(const T& value) {
    return Json(value);
}

// The record as a JSON object: `json` keeps keys in byte order, `ordered_json` in
// declared order.
template <class Json, class Record>
Json fields_to_json(const Record& record, std::span<const RecordField<Record>> fields) {
    Json out = Json::object();
    for (const auto& field : fields)
        out[field.name] = std::visit([&](auto member) { return field_value<Json>(record.*member); }, field.member);
    return out;
}

}  // namespace

std::optional<Settings> parse_settings(std::string_view text) {
    return parse_record<Settings>(text, kSettingsFields, false);
}

std::optional<Auth> parse_auth(std::string_view text) { return parse_record<Auth>(text, kAuthFields, true); }

std::optional<InstallRecord> parse_install_record(std::string_view text) {
    return parse_record<InstallRecord>(text, kInstallRecordFields, false);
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
    return dump_json(fields_to_json<ordered_json, Settings>(settings, kSettingsFields), 2);
}

std::string serialize_auth(const Auth& auth) {
    return dump_json(fields_to_json<ordered_json, Auth>(auth, kAuthFields));
}

std::string serialize_install_record(const InstallRecord& record) {
    return dump_json(install_record_to_json(record), 2);
}

json settings_to_json(const Settings& settings) { return fields_to_json<json, Settings>(settings, kSettingsFields); }

ordered_json install_record_to_json(const InstallRecord& record) {
    return fields_to_json<ordered_json, InstallRecord>(record, kInstallRecordFields);
}

ordered_json download_entry_to_json(const DownloadEntry& entry) {
    return fields_to_json<ordered_json, DownloadEntry>(entry, kDownloadEntryFields);
}

bool is_game_running(AppState& state, std::string_view slug) {
    return state.running.with([&](const auto& running) { return running.contains(std::string(slug)); });
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace zv
