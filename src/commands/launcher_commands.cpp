#include "commands/launcher_commands.h"

#include "updates/launcher_update.h"

namespace zv::commands {

Task<Result<json>> launcher_check_update(App& app) {
    auto check = updates::check_launcher_update(app);
    auto found = co_await std::move(check);
    if (!found) co_return found.error();
    co_return found->value_or(json(nullptr));
}

Task<Result<void>> launcher_install_update(App& app) {
    auto install = updates::install_launcher_update(app);
    co_return co_await std::move(install);
}

}  // namespace zv::commands
