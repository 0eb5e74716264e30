#include "api/store.h"

#include "api/api_request.h"
#include "cache/json_cache.h"
#include "ground/slug.h"
#include "ground/unicode_text.h"
#include "host/app.h"
#include "platform/build_choice.h"
#include "state/app_state.h"

#include <filesystem>

namespace zv {

namespace {

AppError bad_slug() { return AppError{"bad_slug", "Invalid game id", 0}; }

std::uint32_t effective_page(const CatalogArgs& args) { return std::max<std::uint32_t>(args.page.value_or(1), 1); }

}  // namespace

std::string percent_encode_strict(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        }
    }
    return out;
}

std::string catalog_query(const CatalogArgs& args) {
    std::string query;
    const std::pair<const char*, const std::optional<std::string>*> texts[] = {
        {"q", &args.q}, {"tag", &args.tag}, {"platform", &args.platform}, {"sort", &args.sort}};
    for (const auto& [key, value] : texts) {
        if (!*value) continue;
        std::string_view trimmed = trim_unicode_whitespace(**value);
        if (trimmed.empty()) continue;
        query += key;
        query += '=';
        query += percent_encode_strict(trimmed);
        query += '&';
    }
    query += "page=" + std::to_string(effective_page(args));
    return query;
}

Task<Result<json>> api_home(App& app) {
    Result<json> home = co_await api_get(app, "/home");
    if (home) cache_put(app.state(), "home", home.value());
    co_return home;
}

Task<Result<json>> api_catalog(App& app, std::optional<std::string> q, std::optional<std::string> tag,
                               std::optional<std::string> platform, std::optional<std::string> sort,
                               std::optional<std::uint32_t> page, std::optional<bool> cached) {
    CatalogArgs args;
    args.q = std::move(q);
    args.tag = std::move(tag);
    args.platform = std::move(platform);
    args.sort = std::move(sort);
    args.page = page;
    args.cached = cached;
    const std::string key = "catalog?" + catalog_query(args);
    if (args.cached.value_or(false)) {
        co_return cache_get(app.state(), key);
    }
    Result<json> answer = co_await api_get(app, "/" + key);
    if (answer && effective_page(args) == 1) cache_put(app.state(), key, answer.value());
    co_return answer;
}

Task<Result<json>> api_game(App& app, std::string slug) {
    if (!is_valid_slug(slug)) co_return bad_slug();
    Result<json> game = co_await api_get(app, "/games/" + slug);
    if (!game) co_return game;
    pick_download_options(game.value());
    cache_put(app.state(), "game-" + slug, game.value());
    co_return game;
}

namespace {

std::optional<std::string> held_token(AppState& state) {
    return state.auth.read([](const std::optional<Auth>& held) {
        return held ? std::optional<std::string>(held->token) : std::nullopt;
    });
}

// Caches the library of the sign-in that asked for it, and only while that sign-in is
// still held: an answer that arrives after a sign-out (or another sign-in) must not come
// back for the next user. The check runs again after the write, because a sign-out may
// delete the cached library between the first check and the write.
void cache_library_of(AppState& state, const std::string& token, const json& library) {
    if (held_token(state) != token) return;
    cache_put(state, "library", library);
    if (held_token(state) == token) return;
    std::error_code ignored;
    std::filesystem::remove(json_cache_path(state, "library"), ignored);
}

}  // namespace

Task<Result<json>> api_library(App& app) {
    const std::optional<std::string> token = held_token(app.state());
    if (!token) co_return AppError{"signed_out", "Sign in to see your library", 401};
    Result<json> library = co_await api_get(app, "/library");
    if (!library) co_return library;
    json& value = library.value();
    if (value.is_object()) {
        auto games = value.find("games");
        if (games != value.end() && games->is_array()) {
            for (json& entry : *games) pick_download_options(entry);
        }
    }
    cache_library_of(app.state(), *token, value);
    co_return library;
}

Task<Result<json>> library_set(App& app, std::string slug, bool owned) {
    if (!is_valid_slug(slug)) co_return bad_slug();
    Result<json> reply = co_await api_request(app, owned ? "PUT" : "DELETE", "/library/" + slug);
    if (!reply) co_return reply.error();
    co_return json(nullptr);
}

}  // namespace zv
