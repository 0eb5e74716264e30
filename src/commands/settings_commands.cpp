#include "commands/settings_commands.h"

#include "disk/file_lock.h"
#include "ground/unicode_text.h"
#include "host/app.h"
#include "cache/json_cache.h"
#include "disk/own_files.h"
#include "disk/trust.h"
#include "state/files.h"
#include "state/records.h"
#include "updates/game_updates.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace zv::commands {

namespace fs = std::filesystem;

std::optional<AppError> install_dir_refusal(const std::string& dir) {
    // A relative folder ("~/Games", "Games") would be taken from wherever the launcher
    // happened to start: never resolved against the working folder.
    if (!dir.empty() && !fs::path(dir).is_absolute()) {
        return AppError{"install_dir", "The install folder " + dir + " is not a full path; give the folder's full path, starting with /", 0};
    }
    for (const fs::path& part : fs::path(dir)) {
        if (part == "..") {
            return AppError{"install_dir", "The install folder " + dir + " has \"..\" in it; give the folder's full path without \"..\"", 0};
        }
    }
    return std::nullopt;
}

SettingsPatchOutcome apply_settings_patch(Settings& settings, const json& patch) {
    SettingsPatchOutcome outcome;
    if (!patch.is_object()) return outcome;

    if (auto it = patch.find("install_dir"); it != patch.end() && it->is_string()) {
        std::string dir(trim_unicode_whitespace(it->get_ref<const std::string&>()));
        if (!dir.empty()) {
            // The folder is judged and used in one form, the full path without "." or "..".
            if (auto refused = install_dir_refusal(dir)) {
                outcome.error = std::move(refused);
                return outcome;
            }
            dir = path_text(absolute_normal(fs::path(dir)));
            // Made when missing (the folders made here pass the rule below whatever the
            // umask); refused when another user owns it or others can change it.
            auto opened = open_install_root(fs::path(dir), true);
            if (!opened) {
                const AppError& refused = opened.error();
                outcome.error = refused.code == "install_dir" ? refused : AppError{"install_dir", "Can't use that folder: " + refused.message, 0};
                return outcome;
            }
        }
        settings.install_dir = std::move(dir);
    }

    if (auto it = patch.find("auto_update_games"); it != patch.end() && it->is_boolean()) {
        const bool value = it->get<bool>();
        if (value && !settings.auto_update_games) outcome.switched_on = true;
        settings.auto_update_games = value;
    }

    if (auto it = patch.find("api_base"); it != patch.end() && it->is_string()) {
        std::string_view base = trim_unicode_whitespace(it->get_ref<const std::string&>());
        while (!base.empty() && base.back() == '/') base.remove_suffix(1);
        if (!base.empty() && !base.starts_with("https://") && !base.starts_with("http://")) {
            outcome.error = AppError{"api_base", "The API base must start with https:// or http://", 0};
            return outcome;
        }
        if (base != settings.api_base) outcome.changed_base = true;
        settings.api_base = std::string(base);
    }
    return outcome;
}

std::optional<Settings> read_own_settings(const fs::path& path, std::string& why) {
    OwnFile file = read_own_file(path, kRecordFileCap, "[settings]");
    why = file.why;
    if (!file.bytes) return std::nullopt;
    return parse_settings(*file.bytes);
}

Result<json> settings_set(App& app, json patch) {
    AppState& state = app.state();

    // The new install folder is created while the write lock is held.
    const SettingsPatchOutcome outcome =
        state.settings.write([&](Settings& settings) { return apply_settings_patch(settings, patch); });
    if (outcome.error) return *outcome.error;

    // The file takes this change alone, read and written under its lock file, so that a
    // change another process made meanwhile stays; a file that cannot be used starts from
    // this process's settings.
    // A file that is not the user's own, or that others can change, is not read: the
    // change starts from this process's settings, and the write puts a fresh file of the
    // user's in its place.
    // A quick command, on the UI thread: a lock another process holds is not waited for
    // here; the change fails at once, in words naming the lock file.
    std::optional<AppError> failed;
    {
        FileLock::NoWait no_wait_on_the_ui_thread;
        OwnLock lock = lock_own_file(state.data_dir, kSettingsLockFile);
        if (!lock) {
            failed = AppError{"io", "The settings can't be saved: " + lock.failure.words, 0};
        } else {
            const fs::path path = state.config_dir / "settings.json";
            std::string why;
            Settings stored = read_own_settings(path, why).value_or(state.settings.copy());
            (void)apply_settings_patch(stored, patch);
            // Written only beneath a config folder that passes the rule; in one that fails
            // the change lasts until the launcher closes.
            if (OwnChange written = write_own_file(path, serialize_settings(stored))) {
                std::fprintf(stderr, "[settings] not saved: %s\n", written.words.c_str());
                failed = AppError{"io", "The settings can't be saved: " + written.words +
                                            (written.error.value() == EPERM ? "; the change lasts until the launcher closes" : ""),
                                  0};
            }
        }
    }
    if (failed) return *failed;

    if (outcome.changed_base) (void)clear_cache_folders(state, false);

    if (outcome.switched_on) {
        app.runtime().spawn_task("check_updates_after_settings", [&app] { return check_updates_after_settings(app); });
    }

    json answer = json::object();
    answer["settings"] = settings_to_json(state.settings.copy());
    answer["api_base"] = resolve_api_base(state);
    answer["install_root"] = path_text(resolve_install_root(state));
    return answer;
}

Task<json> pick_folder(App& app) {
    std::optional<std::string> chosen = co_await app.pick_folder("Choose install folder");
    if (!chosen) co_return json(nullptr);
    co_return json(utf8_lossy(*chosen));
}

}  // namespace zv::commands
