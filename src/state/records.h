// Readers and writers of the persisted records: Settings ("settings.json"), Auth
// ("auth.json") and InstallRecord (".zorvane.json"), their JSON forms for the page, the
// download-row JSON form, and the running-game test.
#pragma once

#include "ground/json.h"
#include "state/app_state.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zv {

// Strict readers: one JSON value (an object, or a list in declared field order), no key
// twice, exact types. Nothing when the text is refused.
std::optional<Settings> parse_settings(std::string_view text);
std::optional<Auth> parse_auth(std::string_view text);
// The record as stored; the slug is not checked here.
std::optional<InstallRecord> parse_install_record(std::string_view text);

// File readers: nothing when the file is missing, unreadable or refused.
std::optional<Settings> read_settings_file(const std::filesystem::path& path);
std::optional<Auth> read_auth_file(const std::filesystem::path& path);

// Reads `folder`/.zorvane.json; nothing unless the record parses and its slug is valid.
// The record's `dir` becomes `folder` (as UTF-8 text).
std::optional<InstallRecord> read_install_record(const std::filesystem::path& folder);

// Writers: "settings.json" and ".zorvane.json" pretty-printed, "auth.json" compact;
// keys in declared order.
std::string serialize_settings(const Settings& settings);
std::string serialize_auth(const Auth& auth);
std::string serialize_install_record(const InstallRecord& record);

// {"api_base","auto_update_games","install_dir"} (byte order, like every object the core builds).
json settings_to_json(const Settings& settings);
// The eleven (nine) fields in declared order.
ordered_json install_record_to_json(const InstallRecord& record);
ordered_json download_entry_to_json(const DownloadEntry& entry);

bool is_game_running(AppState& state, std::string_view slug);

// A path as UTF-8 text (invalid bytes become U+FFFD).
std::string path_text(const std::filesystem::path& path);

inline constexpr const char* kInstallRecordFile = ".zorvane.json";

}  // namespace zv
