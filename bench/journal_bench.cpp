// The cost of the placement journal. An update of a game of 8,000 files (a zip build over
// the previous build of the same files) is made ready the same way on both sides, as
// install_build does it (unpacked with every file hashed while written, the executable,
// the file list from those digests, the data synced), then placed with the journal
// (place_build) or without it (place_install, then the file list and record written after
// the files, as before the journal), alternately, nine rounds, same run: the only
// difference is the journal. Then an update killed half-way through its moves (a forked
// child, stopped by the journal's step hook at the 4,000th file) and the time the next
// start's recovery takes.
//
//   journal_bench [files] [average file size in KiB]     (defaults 8000 and 8)
//
// Ends with "FIGURE" lines for bench/all.sh.
#include "install_bench_data.h"

#include "disk/atomic_write.h"
#include "disk/beneath.h"
#include "unpack/exec_choice.h"
#include "unpack/install_build.h"
#include "placement/journal.h"
#include "placement/manifest.h"
#include "placement/placement.h"
#include "disk/trust.h"
#include "state/records.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

using namespace bench;

constexpr int kRounds = 9;

zv::json build_json(int id) { return zv::json{{"id", id}, {"kind", "zip"}}; }

// A build unpacked into its staging folder and ready to be placed.
struct Ready {
    fs::path staging;
    std::vector<zv::FileEntry> entries;
    zv::InstallRecord record;
};

// Everything install_build does before the placement, with the folders made as it makes
// them: the install root judged and opened, ".staging" made and marked by the launcher,
// the build's own staging folder in it.
Ready make_ready(const fs::path& root, const fs::path& archive, int id) {
    Ready ready;
    const std::string staging_rel = ".staging/game-" + std::to_string(id);
    ready.staging = root / staging_rel;
    auto opened = zv::open_install_root(root, true);
    if (!opened) {
        fail("install root refused: %s", opened.error().message.c_str());
        return ready;
    }
    const int root_fd = opened->get();
    if (auto prepared = zv::prepare_staging(root_fd); !prepared) {
        fail("staging refused: %s", prepared.error().message.c_str());
        return ready;
    }
    std::error_code error;
    (void)zv::beneath::remove_tree(root_fd, staging_rel);
    if (!zv::beneath::make_dirs(root_fd, staging_rel, error)) {
        fail("staging folder: %s", error.message().c_str());
        return ready;
    }
    zv::KnownDigests digests;
    if (auto unpacked = zv::extract_zip(archive, ready.staging, {}, &digests); !unpacked) {
        fail("unpack failed: %s", unpacked.error().message.c_str());
    }
    const std::string exec = zv::choose_exec(ready.staging, "zip", "game.bin", "");
    zv::mark_executable(ready.staging, exec);
    auto entries = zv::collect_file_entries(ready.staging, &digests);
    if (!entries) fail("file list failed: %s", entries.error().message.c_str());
    else ready.entries = std::move(*entries);
    if (::syncfs(root_fd) != 0) fail("data sync failed: %s", std::strerror(errno));
    ready.record.slug = "game";
    ready.record.title = "Bench";
    ready.record.version = "1";
    ready.record.build_id = id;
    ready.record.kind = "zip";
    ready.record.exec = exec;
    ready.record.installed_at = zv::format_utc_now();
    ready.record.dir = zv::path_text(root / "game");
    return ready;
}

// The placement as it was before the journal: files placed, then the two records.
void place_without_journal(const fs::path& root, const Ready& ready) {
    const fs::path folder = root / "game";
    if (auto placed = zv::place_install(root, ready.staging, folder, ready.entries); !placed) {
        fail("placement without the journal failed: %s", placed.error().message.c_str());
        return;
    }
    if (auto written = zv::write_manifest(folder, zv::Manifest{ready.entries}); !written) {
        fail("file list failed: %s", written.error().message.c_str());
    }
    std::error_code error;
    zv::beneath::Fd dir = zv::beneath::open_dir(folder, error);
    if (!dir || zv::write_atomic_at(dir.get(), zv::kInstallRecordFile, zv::serialize_install_record(ready.record), true)) {
        fail("record failed");
    }
}

void place_with_journal(const fs::path& root, const Ready& ready) {
    auto placed = zv::place_build(root, ready.staging, root / "game", ready.entries, ready.record,
                                  [](const zv::InstallRecord&) { return std::error_code(); });
    if (!placed) fail("placement with the journal failed: %s", placed.error().message.c_str());
}

void install_with_journal(const fs::path& root, const fs::path& archive, int id) {
    auto file = zv::open_downloaded_file(archive);
    if (!file) {
        fail("archive: %s", file.error().message.c_str());
        return;
    }
    auto record = zv::install_build(root, "game", "Bench", "1", build_json(id), file->get(), nullptr, [](const zv::InstallRecord&) { return std::error_code(); });
    if (!record) fail("install failed: %s", record.error().message.c_str());
}

// One update: its whole time and that of its placement alone.
struct Timed {
    double update, placement;
};

Timed update(const fs::path& root, const fs::path& archive, int id, void (*place)(const fs::path&, const Ready&)) {
    Timed timed{};
    timed.update = time_ms([&] {
        const Ready ready = make_ready(root, archive, id);
        timed.placement = time_ms([&] { place(root, ready); });
    });
    ::sync();  // what the placement left unsynced is not the next run's cost
    return timed;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t files = argc > 1 ? std::stoul(argv[1]) : 8000;
    const std::size_t kib = argc > 2 ? std::stoul(argv[2]) : 8;
    Scratch scratch;
    std::printf("journal_bench: scratch %s, %u cores\n", scratch.path.c_str(), std::thread::hardware_concurrency());
    const fs::path zip = scratch.path / "build.zip";
    write_archive(zip, file_set(files, kib * 1024), "zip");
    time_command("cat " + shell_quote(zip) + " > /dev/null");
    const fs::path root = scratch.path / "games";

    // Updates over the previous build, alternating the two ways.
    std::vector<double> with, without, placed_with, placed_without;
    install_with_journal(root, zip, 1);
    ::sync();
    for (int round = 0; round < kRounds; ++round) {
        // Each side goes first in every other round.
        Timed plain{}, journalled{};
        if (round % 2 == 0) plain = update(root, zip, 100 + round, place_without_journal);
        journalled = update(root, zip, 200 + round, place_with_journal);
        if (round % 2 == 1) plain = update(root, zip, 100 + round, place_without_journal);
        without.push_back(plain.update);
        placed_without.push_back(plain.placement);
        with.push_back(journalled.update);
        placed_with.push_back(journalled.placement);
        std::printf("  update round %d: with the journal %.0f ms (placement %.0f ms), without %.0f ms (placement %.0f ms)\n",
                    round + 1, with.back(), placed_with.back(), without.back(), placed_without.back());
        std::fflush(stdout);
    }

    // An update killed half-way through its moves, then the recovery of the next start.
    const int stop_at = static_cast<int>(files / 2);
    const pid_t child = ::fork();
    if (child == 0) {
        int moves = 0;
        zv::journal_testing::set_step_hook([&](std::string_view step) {
            if (step == "move" && ++moves == stop_at) ::_exit(0);
        });
        install_with_journal(root, zip, 300);
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the update to be killed was not stopped half-way");
    std::size_t recovered = 0;
    bool skipped = false;
    const double recovery = time_ms([&] {
        const auto outcomes = zv::recover_placements(root, [](const zv::InstallRecord&) { return std::error_code(); }, &skipped);
        for (const auto& outcome : outcomes) recovered += outcome.record ? 1 : 0;
    });
    // The stopped update ends as one build or the other, with its record; no journal stays.
    if (skipped || recovered != 1 || fs::exists(root / ".staging" / "game.journal")) {
        fail("the recovery did not settle the stopped update (%zu recovered%s)", recovered, skipped ? ", skipped" : "");
    }
    std::printf("  recovery of an update stopped at file %d of %zu: %.0f ms (%zu recovered)\n", stop_at, files, recovery, recovered);

    figure("update " + std::to_string(files) + " files with the journal", median(with), "without the journal", median(without),
           "<= 1.03x");
    figure("placement of that update with the journal", median(placed_with), "without the journal", median(placed_without), "-");
    std::vector<double> paired;  // round by round: less of the machine's drift
    for (int round = 0; round < kRounds; ++round) paired.push_back(placed_with[round] - placed_without[round]);
    std::printf("  the journal's cost, round by round (median): %+.0f ms an update\n", median(paired));
    std::printf("FIGURE\trecovery of a %zu-file update killed half-way\t%.0f ms\t-\t-\t-\n", files, recovery);
    return exit_status();
}
