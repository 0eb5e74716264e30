#include "installer/installs.h"

#include "host/app.h"
#include "installer/placement.h"
#include "installer/sweep.h"
#include "installer/trust.h"
#include "state/files.h"
#include "state/records.h"

#include <algorithm>
#include <cstdio>

namespace zv {

std::error_code save_installs(AppState& state) {
    json table = json::object();
    state.installs.read([&](const auto& installs) {
        for (const auto& [slug, record] : installs) table[slug] = record.dir;
    });
    const auto path = state.data_dir / "installs.json";
    std::error_code error = write_atomic(path, dump_json(table, 2));
    // Written again at the next change, or the next record that changes nothing.
    state.installs_unsaved.store(static_cast<bool>(error));
    if (error) std::fprintf(stderr, "[install] couldn't save %s: %s\n", path.string().c_str(), io_error_text(error).c_str());
    return error;
}

std::error_code record_install(AppState& state, const InstallRecord& record) {
    const bool changed = state.installs.write([&](auto& installs) {
        auto [it, added] = installs.try_emplace(record.slug, record);
        if (added) return true;
        if (it->second == record) return false;
        it->second = record;
        return true;
    });
    if (changed || state.installs_unsaved.load()) return save_installs(state);
    return {};
}

std::vector<std::filesystem::path> recover_installs(AppState& state) {
    std::vector<std::filesystem::path> roots{resolve_install_root(state)};
    state.installs.read([&](const auto& installs) {
        for (const auto& [slug, record] : installs) {
            std::filesystem::path folder = std::filesystem::path(record.dir).lexically_normal();
            if (folder.filename().empty()) folder = folder.parent_path();
            // Games are placed as <install root>/<slug>: a record naming any other folder
            // (an edited .zorvane.json) makes its parent no install root of ours to sweep.
            if (!folder.is_absolute() || folder.filename() != slug) continue;
            std::filesystem::path parent = folder.parent_path();
            if (!parent.empty() && std::find(roots.begin(), roots.end(), parent) == roots.end()) roots.push_back(std::move(parent));
        }
    });
    std::vector<std::filesystem::path> swept;
    for (const auto& root : roots) {
        // A root that another user owns or others can change is neither recovered nor swept.
        std::error_code missing;
        beneath::Fd opened = beneath::open_dir(root, missing);
        if (!opened) continue;
        if (auto refused = check_install_root(opened.get(), root)) {
            std::fprintf(stderr, "[install] left alone: %s\n", refused->message.c_str());
            continue;
        }
        bool skipped = false;
        auto recovered = recover_placements(
            root,
            [&](const InstallRecord& record) {
                auto error = record_install(state, record);
                // The installed build's download is of no further use, as after any install.
                remove_partial_download(root, record.slug, json{{"id", record.build_id}});
                return error;
            },
            &skipped);
        // What the folders hold now (the records read before recovery may name the build
        // an undone placement took away).
        for (const RecoveredInstall& game : recovered) {
            if (game.record && is_trusted_game_folder(game.record->dir)) {
                (void)record_install(state, *game.record);
            } else if (state.installs.write([&](auto& installs) { return installs.erase(game.slug) > 0; })) {
                (void)save_installs(state);
            }
        }
        if (!skipped && set_aside_leftovers(root)) swept.push_back(root);
    }
    return swept;
}

void delete_leftovers(const std::vector<std::filesystem::path>& roots) {
    for (const auto& root : roots) delete_set_aside(root);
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
