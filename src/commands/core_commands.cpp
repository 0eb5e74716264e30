#include "commands/core_commands.h"

#include "ground/unicode_text.h"
#include "host/app.h"
#include "placement/installs.h"
#include "state/app_state.h"

#include <cerrno>
#include <unistd.h>

namespace zv::commands {

json ui_log(App&, std::string msg) {
    std::string line = "[ui] ";
    line += utf8_prefix(msg, 2000);
    line += '\n';
    // One write call, so lines of other threads never land inside this one.
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return nullptr;
}

Result<json> open_external(App& app, std::string url) {
    if (!url.starts_with("https://") && !url.starts_with("http://")) {
        return AppError{"bad_url", "Only web links can be opened", 0};
    }
    if (auto error = app.open_uri(url)) return AppError{"open_failed", *error, 0};
    return json(nullptr);
}

Result<json> open_game_folder(App& app, std::string slug) {
    auto record = find_install(app.state(), slug);
    if (!record) return record.error();
    if (auto error = app.open_path(std::filesystem::path(record->dir))) return AppError{"open_failed", *error, 0};
    return json(nullptr);
}

json auth_device_cancel(App& app) {
    app.state().device_flow_generation.fetch_add(1);
    return nullptr;
}

json dl_resume(App& app, std::string slug) {
    resume_download(app, slug);
    return nullptr;
}

}  // namespace zv::commands
