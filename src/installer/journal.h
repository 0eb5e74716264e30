// The placement journal: a small record, written before the first file of a build moves
// into a game's folder, that lets the next start finish an interrupted placement. It lives
// beside the staging folders ("<install root>/.staging/<slug>.journal") and names the game,
// its staging folder, the build's install record and, once the placement swaps the whole
// folder, the trash folder the old one goes to. The build's file list is the staging
// folder's ".zorvane-files.json", written before the journal.
//
// Also the named steps of a placement and an uninstall, where a test seam can stop the
// process to prove that every state in between is recovered.
#pragma once

#include "state/app_state.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zv {

inline constexpr std::string_view kStagingFolder = ".staging";
inline constexpr std::string_view kTrashFolder = ".trash";
inline constexpr std::string_view kJournalSuffix = ".journal";

struct PlacementJournal {
    std::string slug;     // the game folder's name under the install root
    std::string staging;  // ".staging/<slug>-<build id>", relative to the install root
    std::string trash;    // ".trash/<name>" once the placement swaps folders, else empty
    InstallRecord record;  // the new build's record
    bool operator==(const PlacementJournal&) const = default;
};

// ".staging/<slug>.journal", relative to the install root.
std::string journal_rel(std::string_view slug);

std::string render_journal(const PlacementJournal& journal);
// None for anything but a journal this program wrote (a valid slug, a staging folder of
// that slug directly under ".staging", a trash folder directly under ".trash").
std::optional<PlacementJournal> parse_journal(std::string_view text);

// Written fresh, synced, renamed into place; the folders holding it synced too.
std::error_code write_journal(int install_root, const PlacementJournal& journal);
std::optional<PlacementJournal> read_journal(int install_root, std::string_view slug);
// Removes the journal and syncs its folder; a missing journal is success.
std::error_code remove_journal(int install_root, std::string_view slug);

// A step of a placement or an uninstall has just been done. Calls the crash hook.
void journal_step(std::string_view step);

namespace journal_testing {
// Called at every step; a test stops the process there. Null removes it.
using StepHook = std::function<void(std::string_view step)>;
void set_step_hook(StepHook hook);
}  // namespace journal_testing

}  // namespace zv
