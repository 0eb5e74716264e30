#include "commands/install_commands.h"

#include "disk/own_files.h"

#include "api/api_request.h"
#include "cache/json_cache.h"
#include "ground/slug.h"
#include "host/app.h"
#include "download/download_queue.h"
#include "placement/installs.h"
#include "placement/uninstall.h"
#include "placement/verify.h"
#include "disk/trust.h"
#include "platform/build_choice.h"
#include "state/files.h"

#include <cstdint>
#include <cstdio>
#include <limits>

namespace zv::commands {

namespace {

AppError bad_slug() { return AppError{"bad_slug", "Invalid game id", 0}; }

// An "id" that is an integer fitting a signed 64-bit value.
std::optional<std::int64_t> signed_id(const json& build) {
    if (!build.is_object()) return std::nullopt;
    auto id = build.find("id");
    if (id == build.end() || !id->is_number_integer()) return std::nullopt;
    if (id->is_number_unsigned()) {
        const auto value = id->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    return id->get<std::int64_t>();
}

bool present(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && !it->is_null();
}

}  // namespace

Task<Result<json>> install_game(App& app, std::string slug, std::optional<bool> force) {
    if (!is_valid_slug(slug)) co_return bad_slug();
    AppState& state = app.state();
    const std::string cache_key = "game-" + slug;

    auto request = api_request(app, "GET", "/games/" + slug);
    Result<json> answer = co_await std::move(request);
    json record;
    if (answer) {
        record = std::move(answer).value();
        pick_download_options(record);
        cache_put(state, cache_key, record);
    } else {
        // The cached record names the build to install: used only when the cache folder and
        // the file are the user's own and nobody else can change them.
        const std::filesystem::path path = json_cache_path(state, cache_key);
        OwnFile file = read_own_file(path, kRecordFileCap, "[install]");
        std::optional<json> cached;
        if (file.bytes) cached = parse_json(*file.bytes);
        if (!cached) {
            if (file.why.empty()) co_return answer.error();
            const std::string why = file.sentence(path);
            AppError offline = answer.error();
            offline.message += " (the saved copy of the game's page can't be used: " + why + ")";
            co_return offline;
        }
        record = std::move(*cached);
    }
    if (record.is_object() && !record.contains("_dl")) pick_download_options(record);

    const json options = record.is_object() && record.contains("_dl") ? record["_dl"] : json(nullptr);
    const std::string title =
        record.is_object() && record.contains("title") && record["title"].is_string() ? record["title"].get<std::string>() : slug;
    const AppError no_build{"no_build", title + " isn't available for Linux yet", 0};
    if (!options.is_object() || options.empty()) co_return no_build;

    if (present(options, "build")) {
        const json& build = options["build"];
        const auto installed = state.installs.read([&](const auto& installs) -> std::optional<std::int64_t> {
            auto it = installs.find(slug);
            if (it == installs.end()) return std::nullopt;
            return it->second.build_id;
        });
        const auto id = signed_id(build);
        if (installed && !force.value_or(false) && !build.empty() && id && *id == *installed) {
            co_return json{{"action", "installed"}};
        }
        std::string version;
        if (auto v = options.find("version"); v != options.end() && v->is_string()) version = v->get<std::string>();
        auto queued = enqueue_download(app, slug, title, version, build);
        if (!queued) co_return queued.error();
        co_return json{{"action", "queued"}};
    }
    if (present(options, "web")) {
        const json& web = options["web"];
        json url = nullptr;
        if (web.is_object()) {
            if (auto it = web.find("play_url"); it != web.end()) url = *it;
        }
        co_return json{{"action", "web"}, {"title", title}, {"url", url}};
    }
    if (present(options, "android")) {
        const json& android = options["android"];
        json url = nullptr;
        if (android.is_object()) {
            auto download = android.find("download_url");
            auto plain = android.find("url");
            if (download != android.end() && download->is_string() && !download->get_ref<const std::string&>().empty()) {
                url = *download;
            } else if (plain != android.end() && plain->is_string()) {
                url = *plain;
            }
        }
        co_return json{{"action", "android"}, {"title", title}, {"url", url}};
    }
    co_return no_build;
}

Task<Result<json>> verify_game(App& app, std::string slug) {
    auto record = find_install(app.state(), slug);
    if (!record) co_return record.error();
    auto job = app.runtime().spawn_blocking_job([record = std::move(record).value()] { return verify_game_files(record); });
    Result<Result<json>> result = co_await std::move(job);
    if (!result) co_return AppError{"verify_failed", result.error().message, 0};
    co_return std::move(result).value();
}

Task<Result<void>> uninstall_game(App& app, std::string slug) {
    if (!is_valid_slug(slug)) co_return bad_slug();
    auto job = app.runtime().spawn_blocking_job([&app, slug] { return remove_install(app, slug); });
    Result<Result<void>> result = co_await std::move(job);
    if (!result) co_return AppError{"uninstall_failed", result.error().message, 0};
    co_return std::move(result).value();
}

}  // namespace zv::commands
