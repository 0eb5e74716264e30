#include "commands/update_commands.h"

#include "ground/slug.h"
#include "host/app.h"
#include "updates/game_updates.h"

#include <utility>
#include <vector>

namespace zv::commands {

Result<void> update_game(App& app, std::string slug) {
    if (!is_valid_slug(slug)) return AppError{"bad_slug", "Invalid game id", 0};
    return start_game_update(app, slug);
}

Task<Result<json>> check_game_updates(App& app) {
    auto check = fetch_game_updates(app);
    Result<std::vector<json>> found = co_await std::move(check);
    if (!found) co_return found.error();
    json list = json::array();
    for (json& update : found.value()) list.push_back(std::move(update));
    co_return list;
}

}  // namespace zv::commands
