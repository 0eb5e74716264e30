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

#include "disk/root_lock.h"
#include "state/app_state.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zv {

inline constexpr std::string_view kStagingFolder = ".staging";
inline constexpr std::string_view kTrashFolder = ".trash";

// Which way an unfinished placement goes: on to the new build (a kill mid-way), back to
// the previous one (a step failed), or on through a swap of the whole folder.
enum class JournalMode { forward, back, swap };

struct PlacementJournal {
    std::string slug;     // the game folder's name under the install root
    std::string staging;  // ".staging/<slug>-<build id>", relative to the install root
    std::string trash;    // ".trash/<slug>-<pid>" once the placement swaps folders, else empty
    InstallRecord record;  // the new build's record
    // ".trash/<slug>-<pid>-old": where a merge keeps each file of the previous build that a
    // new one replaces or that only the previous build had, until the placement is done.
    std::string backup;
    JournalMode mode = JournalMode::forward;
    bool operator==(const PlacementJournal&) const = default;
};

// The largest journal that is written, and read back.
inline constexpr std::uint64_t kJournalCap = 16ull * 1024 * 1024;

// ".staging/<slug>.journal", relative to the install root.
std::string journal_rel(std::string_view slug);

std::string render_journal(const PlacementJournal& journal);
// None for anything but a journal this program wrote (a valid slug, a staging folder of
// that slug directly under ".staging", a trash folder directly under ".trash").
std::optional<PlacementJournal> parse_journal(std::string_view text);

// Where an update left the user's files that the new build displaced (full paths): `kept`
// beside the new build's file as "<name>.old" (or ".old-<n>"), `left` where no such name
// could be made (a name too long, every name taken, a full disk): in the install root's
// ".trash", which is never deleted whole.
struct PutBackReport {
    std::vector<std::string> kept;
    std::vector<std::string> left;
    bool empty() const { return kept.empty() && left.empty(); }
};

// What the page is told of a report: {"kept": {"count", "first"}} for the files kept as
// ".old", {"left": {"count", "first"}} for those left in ".trash" (full paths), each only
// when there is one.
json put_back_json(const PutBackReport& report);

// A build that couldn't be recorded: the system's error and, when the commit tells it, the
// failure in words naming the file ("/home/me/.local/share/zorvane/installs.json: Input/output
// error").
struct CommitFailure {
    std::error_code error;
    std::string words;
    CommitFailure() = default;
    CommitFailure(std::error_code failed, std::string text = {}) : error(failed), words(std::move(text)) {}
    explicit operator bool() const { return static_cast<bool>(error); }
    operator std::error_code() const { return error; }
};

// Records a placed build in installs.json (durably); called before the journal goes. An
// error keeps the journal, so that the next start records the build again.
using CommitInstall = std::function<CommitFailure(const InstallRecord& record)>;

// Written fresh (0600), synced, renamed into place; the folders holding it synced too. A
// journal larger than kJournalCap is not written (EFBIG).
std::error_code write_journal(int install_root, const PlacementJournal& journal);
// The journal of the slug: only a regular file of the running user's that others cannot
// write, within the cap, that parses.
// `failure`, when given, is set when the journal could not be read for a failing call (so
// that a later attempt may read it), and left clear when it is missing or is no journal
// this program wrote, which nothing can ever finish.
std::optional<PlacementJournal> read_journal(int install_root, std::string_view slug, std::error_code* failure = nullptr);
// Removes the journal and syncs its folder; a missing journal is success.
std::error_code remove_journal(int install_root, std::string_view slug);

// Takes away what stands at the slug's journal name but is no journal this program wrote
// (read_journal found none there without a failing call), which nothing can ever finish:
// a file (damaged, or not the user's own) is removed; anything else (a folder, a FIFO, a
// link) is set aside whole beside it as "<slug>.journal.kept-<n>", whose name is put in
// `kept`, so that nothing in it is lost and nothing at that name blocks the game. A
// missing one is success.
std::error_code drop_foreign_journal(int install_root, std::string_view slug, std::string& kept);

// A step of a placement or an uninstall has just been done. Calls the crash hook.
void journal_step(std::string_view step);

namespace journal_testing {
// Called at every step; a test stops the process there. Null removes it.
using StepHook = std::function<void(std::string_view step)>;
void set_step_hook(StepHook hook);
}  // namespace journal_testing

}  // namespace zv
