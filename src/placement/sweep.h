// The start-up clean-up of an install root: what interrupted placements and uninstalls left.
#pragma once

#include <filesystem>

namespace zv {

// Moves what interrupted placements and uninstalls left behind (backup, trash and staging
// folders of the launcher's own names that no journal names, and its temporary files)
// into the install root's ".sweep" folder, never following a link and only inside the
// launcher's own folders; true when ".sweep" has something to delete. Quick: one failed
// open when there is nothing. Skipped while another process holds the root's lock.
// `delete_set_aside` then deletes ".sweep" (slow; run in the background).
bool set_aside_leftovers(const std::filesystem::path& install_root);
void delete_set_aside(const std::filesystem::path& install_root);

}  // namespace zv
