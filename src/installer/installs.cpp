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

std::shared_ptr<DownloadControl> find_download_control(AppState& state, std::string_view slug) {
    return state.downloads.with([&](DownloadQueue& downloads) -> std::shared_ptr<DownloadControl> {
        if (downloads.active && downloads.active->slug == slug) return downloads.active->control;
        for (const auto& item : downloads.queue) {
            if (item.slug == slug) return item.control;
        }
        return nullptr;
    });
}

void emit_download_progress(App& app, const DownloadEntry& entry) {
    try {
        app.emit(kDownloadProgressEvent, download_entry_to_json(entry));
    } catch (...) {
    }
}

void resume_download(App& app, std::string_view slug) {
    AppState& state = app.state();
    auto control = find_download_control(state, slug);
    if (!control) return;
    control->paused.store(false);
    auto row = state.downloads.with([&](DownloadQueue& downloads) -> std::optional<DownloadEntry> {
        for (auto& entry : downloads.entries) {
            if (entry.slug == slug) {
                entry.phase = "queued";
                return entry;
            }
        }
        return std::nullopt;
    });
    if (row) emit_download_progress(app, *row);
    state.download_wake.notify();
}

}  // namespace zv
