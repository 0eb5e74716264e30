// Installation of a build beside `bsdtar -xf` of the same archive to the same disk followed
// by `sync` (an installation is durable when it ends), on three builds: a gzip-compressed tar
// of a true 1 GiB (64 files of 8–24 MiB), a gzip-compressed tar of 20,000 files of 4–64 KiB,
// and a zip of 8,000 files. Each build is installed by install_build (unpack, with every
// file hashed while it is written, + file list + data sync + placement) and extracted by
// bsdtar in alternating pairs (which goes first changes from pair to pair), page cache
// warm for both; the unpacked size of each build is checked (the record's size) and
// printed. Beside the wall time of each run its CPU time (user + system, all threads, and
// bsdtar's, sync's and the shell's) and the machine's load (the 1-minute average) are
// printed: when no core is idle, CPU is wall time. The build names the archive's SHA-256,
// as the service's builds do, so the installation checks it as in the launcher. Between
// two runs the disk is synced, untimed, so that no run pays for the one before. Then the
// file list of the installed folder (collect_file_entries) beside `sha256sum` of every file.
//
//   install_bench [pairs]     (default 7)
//
// Ends with "FIGURE" lines for bench/all.sh (ratio = ours / anchor, medians of the pairs).
#include "install_bench_data.h"

#include "unpack/install_build.h"
#include "unpack/unpacking.h"
#include "placement/manifest.h"

#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

namespace {

using namespace bench;
using zv::unpacking::DataSync;

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

double cpu_ms(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double load_now() {
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
}

struct Run {
    double wall = 0;
    double cpu = 0;
    double load = 0;
};

struct Build {
    std::string label;
    fs::path archive;
    std::string kind;
    std::uint64_t unpacked = 0;  // the files' bytes, as the record must count them
    std::string goal;
};

// As the download worker installs a build: with the digest the service gave, which the
// installation checks again before anything is placed.
Run install_once(const fs::path& root, const Build& build, const std::string& sha256, int id) {
    Run run;
    run.load = load_now();
    const double cpu = cpu_ms(RUSAGE_SELF);
    zv::InstallRecord installed;
    run.wall = time_ms([&] {
        auto file = zv::open_downloaded_file(build.archive);
        const zv::json json{{"id", id}, {"kind", build.kind}, {"sha256", sha256}};
        auto record = file ? zv::unpacking::install_build(root, "game", "Bench", "1", json, file->get(), nullptr, {}, DataSync::file_system)
                           : zv::Result<zv::InstallRecord>(file.error());
        if (!record) {
            fail("install failed: %s", record.error().message.c_str());
        } else {
            installed = *record;
        }
    });
    run.cpu = cpu_ms(RUSAGE_SELF) - cpu;
    if (installed.size != build.unpacked) {
        fail("%s: installed %llu bytes, the build holds %llu", build.label.c_str(), static_cast<unsigned long long>(installed.size),
             static_cast<unsigned long long>(build.unpacked));
    }
    return run;
}

Run bsdtar_once(const fs::path& out, const Build& build) {
    Run run;
    run.load = load_now();
    fs::create_directories(out);
    const double cpu = cpu_ms(RUSAGE_CHILDREN);
    run.wall = time_command("bsdtar -xf " + shell_quote(build.archive) + " -C " + shell_quote(out) + " && sync");
    run.cpu = cpu_ms(RUSAGE_CHILDREN) - cpu;
    return run;
}

// Removes what a run wrote and puts the disk at rest before the next run.
void settle(const fs::path& folder) {
    fs::remove_all(folder);
    ::sync();
}

struct Row {
    Run ours;    // medians
    Run theirs;
    double ratio = 0;  // the median of the pairs' ratios
};

Row compare(const fs::path& scratch, const Build& build, int pairs) {
    const auto sha256 = zv::sha256_file_hex(build.archive);
    if (!sha256) fail("digest of %s", build.archive.c_str());
    const fs::path root = scratch / "games";
    const fs::path bsd = scratch / "bsdtar-out";
    settle(root);
    std::vector<double> wall[2], cpu[2], load, ratios;
    for (int pair = 0; pair < pairs; ++pair) {
        Run ours, theirs;
        const auto run_ours = [&] {
            ours = install_once(root, build, sha256.value_or(""), pair);
            settle(root);
        };
        const auto run_theirs = [&] {
            theirs = bsdtar_once(bsd, build);
            settle(bsd);
        };
        if (pair % 2 == 0) {
            run_ours();
            run_theirs();
        } else {
            run_theirs();
            run_ours();
        }
        wall[0].push_back(ours.wall);
        wall[1].push_back(theirs.wall);
        cpu[0].push_back(ours.cpu);
        cpu[1].push_back(theirs.cpu);
        load.push_back((ours.load + theirs.load) / 2);
        ratios.push_back(theirs.wall > 0 ? ours.wall / theirs.wall : 0);
        std::printf("  %s pair %d (%s first, load %.1f): install_build %.0f ms (CPU %.0f ms), bsdtar -xf + sync %.0f ms (CPU %.0f ms): %.2fx\n",
                    build.label.c_str(), pair + 1, pair % 2 == 0 ? "ours" : "bsdtar", load.back(), ours.wall, ours.cpu, theirs.wall,
                    theirs.cpu, ratios.back());
        std::fflush(stdout);
    }
    Row row;
    row.ours = {median(wall[0]), median(cpu[0]), median(load)};
    row.theirs = {median(wall[1]), median(cpu[1]), median(load)};
    row.ratio = median(ratios);
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    const double gib = static_cast<double>(build.unpacked) / static_cast<double>(kGiB);
    std::printf("  %s: median of %d pairs %.2fx (%.2f–%.2fx), load %.1f (%.1f–%.1f); CPU per GiB unpacked: ours %.2f s, bsdtar + sync %.2f s\n",
                build.label.c_str(), pairs, row.ratio, *low, *high, median(load), *std::min_element(load.begin(), load.end()),
                *std::max_element(load.begin(), load.end()), row.ours.cpu / 1000 / gib, row.theirs.cpu / 1000 / gib);
    return row;
}

std::uint64_t total_of(const std::vector<BenchFile>& files) {
    std::uint64_t total = kRunShSize;
    for (const BenchFile& f : files) total += f.size;
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? std::max(1, std::stoi(argv[1])) : 7;
    if (!have_command("bsdtar") || !have_command("sha256sum")) {
        std::fprintf(stderr, "install_bench needs bsdtar (libarchive-tools) and sha256sum\n");
        return 1;
    }
    Scratch scratch;
    std::printf("install_bench: scratch %s, %u cores, %d alternating pairs per build\n", scratch.path.c_str(),
                std::thread::hardware_concurrency(), pairs);

    std::vector<Build> builds;
    {
        // 1 GiB exactly, run.sh included: 64 files of 8–24 MiB.
        auto files = sized_file_set(64, 8u << 20, 24u << 20, kGiB - kRunShSize, 1);
        builds.push_back({"tar.gz 1 GiB (64 files)", scratch.path / "large.tar.gz", "tar.gz", total_of(files), "<= 0.85x"});
        auto t = Clock::now();
        write_archive(builds.back().archive, files, "tar.gz");
        std::printf("  made %s in %.1f s\n", builds.back().label.c_str(), ms_since(t) / 1000);
    }
    {
        auto files = sized_file_set(20000, 4u << 10, 64u << 10, 0, 2);
        builds.push_back({"tar.gz 20,000 files of 4-64 KiB", scratch.path / "small.tar.gz", "tar.gz", total_of(files), "<= 1.00x"});
        write_archive(builds.back().archive, files, "tar.gz");
    }
    {
        auto files = file_set(8000, 32 * 1024);
        builds.push_back({"zip 8,000 files", scratch.path / "build.zip", "zip", total_of(files), "<= 0.70x"});
        write_archive(builds.back().archive, files, "zip");
    }
    for (const Build& b : builds) {
        std::printf("  %s: archive %.1f MiB, unpacks to %llu bytes (%.3f GiB)\n", b.label.c_str(), fs::file_size(b.archive) / 1048576.0,
                    static_cast<unsigned long long>(b.unpacked), static_cast<double>(b.unpacked) / static_cast<double>(kGiB));
        // Warm the page cache with the archive.
        time_command("cat " + shell_quote(b.archive) + " > /dev/null");
    }
    if (builds[0].unpacked != kGiB) fail("the 1 GiB build unpacks to %llu bytes", static_cast<unsigned long long>(builds[0].unpacked));

    std::vector<Row> rows;
    for (const Build& b : builds) rows.push_back(compare(scratch.path, b, pairs));

    // The file list of an installed folder beside sha256sum of every file (warm cache).
    const fs::path folder = scratch.path / "listed";
    fs::create_directories(folder);
    time_command("bsdtar -xf " + shell_quote(builds[2].archive) + " -C " + shell_quote(folder));
    time_command("bsdtar -xf " + shell_quote(builds[0].archive) + " -C " + shell_quote(folder));
    time_command("cat $(find " + shell_quote(folder) + " -type f) > /dev/null");
    std::vector<double> ours, theirs;
    for (int round = 0; round < 3; ++round) {
        theirs.push_back(time_command("cd " + shell_quote(folder) + " && find . -type f -print0 | xargs -0 sha256sum > /dev/null"));
        ours.push_back(time_ms([&] {
            auto entries = zv::collect_file_entries(folder);
            if (!entries) fail("file list failed: %s", entries.error().message.c_str());
        }));
        std::printf("  file list round %d: collect_file_entries %.0f ms, sha256sum %.0f ms\n", round + 1, ours.back(), theirs.back());
    }

    for (std::size_t i = 0; i < builds.size(); ++i) {
        const Row& r = rows[i];
        figure_ratio("install " + builds[i].label + " (load " + std::to_string(static_cast<int>(r.ours.load + 0.5)) + ")", r.ours.wall,
                     "bsdtar -xf + sync", r.theirs.wall, r.ratio, builds[i].goal);
        figure("CPU of install " + builds[i].label, r.ours.cpu, "bsdtar -xf + sync", r.theirs.cpu, "-");
    }
    figure("file list of the install", median(ours), "sha256sum", median(theirs), "<= 0.40x");
    return exit_status();
}
