#include "installer/installs.h"

#include "host/app.h"
#include "state/files.h"
#include "state/records.h"

namespace zv {

void save_installs(const AppState& state) {
    json table = json::object();
    state.installs.read([&](const auto& installs) {
        for (const auto& [slug, record] : installs) table[slug] = record.dir;
    });
    (void)write_atomic(state.data_dir / "installs.json", dump_json(table, 2));
}

Result<InstallRecord> find_install(const AppState& state, std::string_view slug) {
    auto record = state.installs.read([&](const auto& installs) -> std::optional<InstallRecord> {
        auto it = installs.find(std::string(slug));
        if (it == installs.end()) return std::nullopt;
        return it->second;
    });
    if (!record) return AppError{"not_installed", "This game isn't installed", 0};
    return std::move(*record);
}

}  // namespace zv
