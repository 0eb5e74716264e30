// The start-up clean-up of an install root: what interrupted placements and uninstalls left.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zv {

// Moves what interrupted placements and uninstalls left behind (backup, trash and staging
// folders of the launcher's own names that no journal names, and its temporary files)
// into the install root's ".sweep" folder, never following a link and only inside the
// launcher's own folders; true when ".sweep" has something to delete. Quick: one failed
// open when there is nothing. Skipped while another process holds the root's lock.
// `delete_set_aside` then deletes ".sweep" (slow; run in the background).
// A game folder that an uninstall kept in ".trash" (it said nothing was removed, or was
// killed before it could say) is never deleted: it goes back to its place (`restored`), or,
// when something else stands there, is set aside whole beside it as "<name>.kept-<n>",
// with a sentence for the user in `notes`.
struct KeptFolders {
    std::vector<std::filesystem::path> restored;
    std::vector<std::string> notes;
};
bool set_aside_leftovers(const std::filesystem::path& install_root, KeptFolders* kept = nullptr);
void delete_set_aside(const std::filesystem::path& install_root);

}  // namespace zv
