#include "state/app_state.h"

#include "config/app_context.h"
#include "ground/unicode_text.h"

namespace zv {

namespace fs = std::filesystem;

fs::path absolute_normal(const fs::path& path) {
    std::error_code ignored;
    fs::path out = (path.is_absolute() ? path : fs::absolute(path, ignored)).lexically_normal();
    if (out.filename().empty() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
    return out;
}

fs::path resolve_install_root(const AppState& state) {
    std::string trimmed = state.settings.read(
        [](const Settings& settings) { return std::string(trim_unicode_whitespace(settings.install_dir)); });
    if (trimmed.empty()) return state.default_install_root;
    return absolute_normal(fs::path(trimmed));
}

std::string resolve_api_base(const AppState& state) {
    if (state.api_override) return *state.api_override;
    std::string stored = state.settings.read([](const Settings& settings) { return settings.api_base; });
    if (!stored.empty()) return stored;
    return std::string(kDefaultApiBase);
}

}  // namespace zv
