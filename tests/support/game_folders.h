// One game "game" under an install root in a temporary folder, as the installation tests
// see it: its folders, a fresh launcher state over them, a record of a build, and the
// next start (rebuild, recover, sweep).
#pragma once

#include "disk/beneath.h"
#include "placement/installs.h"
#include "disk/root_lock.h"
#include "lib/setup.h"
#include "state/app_state.h"
#include "state/files.h"
#include "state/records.h"
#include "support/fake_app.h"
#include "support/file_helpers.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace zv::testing {

using Files = std::map<std::string, std::string>;

// Every file under `folder`, relative, with its content.
inline Files listing(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    Files out;
    if (!fs::exists(folder)) return out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_directory()) out[it->path().lexically_relative(folder).generic_string()] = read_text(it->path());
    }
    return out;
}

inline const Files kUserFiles = {{"saves/slot1", "my save"}, {"notes.txt", "mine"}};

class GameFolders {
public:
    std::filesystem::path root() const { return dir_.path() / "games"; }
    std::filesystem::path game() const { return root() / "game"; }
    // A build's staging folder, in a ".staging" made (when missing) as the launcher makes it.
    std::filesystem::path staging(int build) const {
        return launcher_folder(".staging") / ("game-" + std::to_string(build));
    }
    // The launcher's work folder `name` (".staging", ".trash", ".sweep") of the install
    // root, made and marked as the launcher makes it when it is missing.
    std::filesystem::path launcher_folder(std::string_view name) const {
        std::filesystem::create_directories(root());
        std::error_code error;
        beneath::Fd at = beneath::open_dir(root(), error);
        if (at) (void)open_private_dir(at.get(), name, true, error);
        return root() / name;
    }
    std::filesystem::path installs_json() const { return dir_.path() / "data" / "installs.json"; }
    const std::filesystem::path& base() const { return dir_.path(); }

    std::unique_ptr<AppState> fresh_state() const {
        auto state = std::make_unique<AppState>();
        state->data_dir = dir_.path() / "data";
        state->default_install_root = root();
        std::filesystem::create_directories(state->data_dir);
        return state;
    }
    InstallRecord record_for(int build, std::uint64_t size = 0) const {
        InstallRecord record;
        record.slug = "game";
        record.title = "Game";
        record.version = std::to_string(build) + ".0";
        record.build_id = build;
        record.kind = "tar.gz";
        record.exec = "run.sh";
        record.installed_at = "2026-12-13T00:00:0" + std::to_string(build % 10) + "Z";
        record.size = size;
        record.dir = path_text(game());
        return record;
    }
    // What the next start does before the worker runs, and the background sweep.
    std::unique_ptr<AppState> restart() const {
        auto state = fresh_state();
        delete_leftovers(start_installs(*state).leftovers);
        return state;
    }
    void add_user_files() const {
        for (const auto& [path, data] : kUserFiles) write_file(game() / path, data);
    }

private:
    TempDir dir_;
};

}  // namespace zv::testing
