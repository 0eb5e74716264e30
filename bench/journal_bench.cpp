// The cost of the placement journal. An update of a game of 8,000 files (a zip build over
// the previous build of the same files) is installed with the journal (install_build) and
// without it (the same unpacking, file list and placement, then the file list and record
// written after the files, as before the journal), alternately, five rounds, same run.
// Then an update killed half-way through its moves (a forked child, stopped by the
// journal's step hook at the 4,000th file) and the time the next start's recovery takes.
//
//   journal_bench [files] [average file size in KiB]     (defaults 8000 and 8)
//
// Ends with "FIGURE" lines for bench/all.sh.
#include "install_bench_data.h"

#include "installer/beneath.h"
#include "installer/exec_choice.h"
#include "installer/install_build.h"
#include "installer/journal.h"
#include "installer/manifest.h"
#include "installer/placement.h"
#include "state/records.h"

#include <sys/wait.h>

#include <cstdio>
#include <thread>

namespace {

using namespace bench;

constexpr int kRounds = 5;

zv::json build_json(int id) { return zv::json{{"id", id}, {"kind", "zip"}}; }

// The installation as it was before the journal: files placed, then the two records.
void install_without_journal(const fs::path& root, const fs::path& archive, int id) {
    const fs::path staging = root / ".staging" / ("game-" + std::to_string(id));
    const fs::path folder = root / "game";
    fs::create_directories(staging);
    if (!zv::extract_zip(archive, staging)) std::fprintf(stderr, "unpack failed\n");
    const std::string exec = zv::choose_exec(staging, "zip", "game.bin", "");
    zv::mark_executable(staging, exec);
    auto entries = zv::collect_file_entries(staging);
    if (!entries || !zv::place_install(root, staging, folder, *entries)) std::fprintf(stderr, "placement failed\n");
    zv::InstallRecord record;
    record.slug = "game";
    record.build_id = id;
    record.exec = exec;
    record.installed_at = zv::format_utc_now();
    record.dir = zv::path_text(folder);
    if (!zv::write_manifest(folder, zv::Manifest{std::move(*entries)})) std::fprintf(stderr, "file list failed\n");
    std::error_code error;
    zv::beneath::Fd dir = zv::beneath::open_dir(folder, error);
    if (!dir || zv::beneath::write_atomic_at(dir.get(), zv::kInstallRecordFile, zv::serialize_install_record(record))) {
        std::fprintf(stderr, "record failed\n");
    }
}

void install_with_journal(const fs::path& root, const fs::path& archive, int id) {
    auto record = zv::install_build(root, "game", "Bench", "1", build_json(id), archive, nullptr, [](const zv::InstallRecord&) { return std::error_code(); });
    if (!record) std::fprintf(stderr, "install failed: %s\n", record.error().message.c_str());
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
    std::vector<double> with, without;
    install_with_journal(root, zip, 1);
    for (int round = 0; round < kRounds; ++round) {
        without.push_back(time_ms([&] { install_without_journal(root, zip, 100 + round); }));
        with.push_back(time_ms([&] { install_with_journal(root, zip, 200 + round); }));
        std::printf("  update round %d: with the journal %.0f ms, without %.0f ms\n", round + 1, with.back(), without.back());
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
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "the child was not stopped half-way\n");
    std::size_t recovered = 0;
    const double recovery = time_ms([&] { recovered = zv::recover_placements(root, [](const zv::InstallRecord&) { return std::error_code(); }).size(); });
    std::printf("  recovery of an update stopped at file %d of %zu: %.0f ms (%zu recovered)\n", stop_at, files, recovery, recovered);

    figure("update " + std::to_string(files) + " files with the journal", median(with), "without the journal", median(without),
           "<= 1.03x");
    std::printf("FIGURE\trecovery of a %zu-file update killed half-way\t%.0f ms\t-\t-\t-\n", files, recovery);
    return 0;
}
