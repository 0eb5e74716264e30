// Installation of a build beside `bsdtar -xf` of the same archive to the same disk
// followed by `sync` (an installation is durable when it ends): a gzip-compressed tar of
// 1 GiB (64 files) and a zip of 8,000 files, each installed by install_build (unpack,
// with every file hashed while it is written, + file list + data sync + placement) and
// extracted by bsdtar, alternately, three rounds, page cache warm for both. The build names
// the archive's SHA-256, as the service's builds do, so the installation checks it as it
// does in the launcher. Each round also installs with the data synced file by file (fsync
// of each file) and without the data sync, for what durability costs. Between two runs the disk is synced, untimed, so
// that no run pays for the one before. Then the file list of the installed folder
// (collect_file_entries: size and SHA-256 of every file on every core) beside
// `sha256sum` of every file.
//
//   install_bench [MiB of the tar.gz] [files of the zip]     (defaults 1024 and 8000)
//
// Ends with "FIGURE" lines for bench/all.sh (ratio = ours / anchor).
#include "install_bench_data.h"

#include "unpack/install_build.h"
#include "unpack/unpacking.h"
#include "placement/manifest.h"

#include <cstdio>
#include <unistd.h>
#include <thread>

namespace {

using namespace bench;

constexpr int kRounds = 3;
using zv::unpacking::DataSync;

// Medians of one archive's runs, in ms.
struct Row {
    double synced;     // install_build as shipped: one syncfs
    double each_file;  // fsync of each file
    double unsynced;   // no data sync
    double anchor;     // bsdtar -xf + sync
};

// As the download worker installs a build: with the digest the service gave, which the
// installation checks again before anything is placed.
double install_once(const fs::path& root, const fs::path& archive, const std::string& kind, const std::string& sha256, int id,
                    DataSync how) {
    const double ms = time_ms([&] {
        auto file = zv::open_downloaded_file(archive);
        const zv::json build{{"id", id}, {"kind", kind}, {"sha256", sha256}};
        auto record = file ? zv::unpacking::install_build(root, "game", "Bench", "1", build, file->get(), nullptr, {}, how)
                           : zv::Result<zv::InstallRecord>(file.error());
        if (!record) fail("install failed: %s", record.error().message.c_str());
    });
    return ms;
}

// Removes what a run wrote and puts the disk at rest before the next run.
void settle(const fs::path& folder) {
    fs::remove_all(folder);
    ::sync();
}

Row compare_install(const fs::path& scratch, const fs::path& archive, const std::string& kind, const std::string& label) {
    std::vector<double> synced, each_file, unsynced, theirs;
    const auto sha256 = zv::sha256_file_hex(archive);
    if (!sha256) fail("digest of %s", archive.c_str());
    const std::string digest = sha256.value_or("");
    const fs::path root = scratch / "games";
    const fs::path bsd = scratch / "bsdtar-out";
    settle(root);
    for (int round = 0; round < kRounds; ++round) {
        fs::create_directories(bsd);
        theirs.push_back(time_command("bsdtar -xf " + shell_quote(archive) + " -C " + shell_quote(bsd) + " && sync"));
        settle(bsd);
        synced.push_back(install_once(root, archive, kind, digest, round, DataSync::file_system));
        settle(root);
        each_file.push_back(install_once(root, archive, kind, digest, round, DataSync::each_file));
        settle(root);
        unsynced.push_back(install_once(root, archive, kind, digest, round, DataSync::none));
        settle(root);
        std::printf("  %s round %d: install_build %.0f ms (fsync of each file %.0f ms, no data sync %.0f ms), "
                    "bsdtar -xf + sync %.0f ms\n",
                    label.c_str(), round + 1, synced.back(), each_file.back(), unsynced.back(), theirs.back());
        std::fflush(stdout);
    }
    return {median(synced), median(each_file), median(unsynced), median(theirs)};
}

void figures(const std::string& label, const Row& row) {
    figure("install " + label, row.synced, "bsdtar -xf + sync", row.anchor, "<= 1.00x");
    figure("install " + label + ", fsync of each file", row.each_file, "one syncfs", row.synced, "-");
    figure("install " + label + ", durability cost", row.synced, "no data sync", row.unsynced, "-");
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t tar_mib = argc > 1 ? std::stoul(argv[1]) : 1024;
    const std::size_t zip_files = argc > 2 ? std::stoul(argv[2]) : 8000;
    if (!have_command("bsdtar") || !have_command("sha256sum")) {
        std::fprintf(stderr, "install_bench needs bsdtar (libarchive-tools) and sha256sum\n");
        return 1;
    }
    Scratch scratch;
    std::printf("install_bench: scratch %s, %u cores\n", scratch.path.c_str(), std::thread::hardware_concurrency());

    const fs::path tgz = scratch.path / "build.tar.gz";
    const fs::path zip = scratch.path / "build.zip";
    auto t = Clock::now();
    write_archive(tgz, file_set(64, tar_mib * 1024 * 1024 / 64), "tar.gz");
    write_archive(zip, file_set(zip_files, 32 * 1024), "zip");
    std::printf("  archives made in %.1f s (tar.gz %.0f MiB, zip %.0f MiB)\n", ms_since(t) / 1000,
                fs::file_size(tgz) / 1048576.0, fs::file_size(zip) / 1048576.0);
    // Warm the page cache with both archives.
    time_command("cat " + shell_quote(tgz) + " " + shell_quote(zip) + " > /dev/null");

    const Row tar_row = compare_install(scratch.path, tgz, "tar.gz", "tar.gz " + std::to_string(tar_mib) + " MiB");
    const Row zip_row = compare_install(scratch.path, zip, "zip", "zip " + std::to_string(zip_files) + " files");

    // The file list of an installed folder beside sha256sum of every file (warm cache).
    const fs::path folder = scratch.path / "listed";
    fs::create_directories(folder);
    time_command("bsdtar -xf " + shell_quote(zip) + " -C " + shell_quote(folder));
    time_command("bsdtar -xf " + shell_quote(tgz) + " -C " + shell_quote(folder));
    time_command("cat $(find " + shell_quote(folder) + " -type f) > /dev/null");
    std::vector<double> ours, theirs;
    for (int round = 0; round < kRounds; ++round) {
        theirs.push_back(time_command("cd " + shell_quote(folder) + " && find . -type f -print0 | xargs -0 sha256sum > /dev/null"));
        ours.push_back(time_ms([&] {
            auto entries = zv::collect_file_entries(folder);
            if (!entries) fail("file list failed: %s", entries.error().message.c_str());
        }));
        std::printf("  file list round %d: collect_file_entries %.0f ms, sha256sum %.0f ms\n", round + 1, ours.back(), theirs.back());
    }

    figures("tar.gz " + std::to_string(tar_mib) + " MiB", tar_row);
    figures("zip " + std::to_string(zip_files) + " files", zip_row);
    figure("file list of the install", median(ours), "sha256sum", median(theirs), "<= 0.40x");
    return exit_status();
}
