// Installation of a build beside `bsdtar -xf` of the same archive to the same disk: a
// gzip-compressed tar of 1 GiB (64 files) and a zip of 8,000 files, each installed by
// install_build (unpack, with every file hashed while it is written, + file list +
// placement) and extracted by bsdtar, alternately, three rounds, page cache warm for both. Then the file list of the
// installed folder (collect_file_entries: size and SHA-256 of every file on every core)
// beside `sha256sum` of every file.
//
//   install_bench [MiB of the tar.gz] [files of the zip]     (defaults 1024 and 8000)
//
// Ends with "FIGURE" lines for bench/all.sh (ratio = ours / anchor).
#include "install_bench_data.h"

#include "installer/install_build.h"
#include "installer/manifest.h"

#include <cstdio>
#include <thread>

namespace {

using namespace bench;

constexpr int kRounds = 3;

struct Row {
    double ours, anchor;
};

Row compare_install(const fs::path& scratch, const fs::path& archive, const std::string& kind, const std::string& label) {
    std::vector<double> ours, theirs;
    const fs::path root = scratch / "games";
    for (int round = 0; round < kRounds; ++round) {
        const fs::path bsd = scratch / "bsdtar-out";
        fs::create_directories(bsd);
        theirs.push_back(time_command("bsdtar -xf " + shell_quote(archive) + " -C " + shell_quote(bsd)));
        fs::remove_all(bsd);
        const std::string slug = "game";
        ours.push_back(time_ms([&] {
            auto record = zv::install_build(root, slug, "Bench", "1", zv::json{{"id", round}, {"kind", kind}}, archive);
            if (!record) std::fprintf(stderr, "install failed: %s\n", record.error().message.c_str());
        }));
        fs::remove_all(root);
        std::printf("  %s round %d: install_build %.0f ms, bsdtar -xf %.0f ms\n", label.c_str(), round + 1, ours.back(), theirs.back());
        std::fflush(stdout);
    }
    return {median(ours), median(theirs)};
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
            if (!entries) std::fprintf(stderr, "file list failed: %s\n", entries.error().message.c_str());
        }));
        std::printf("  file list round %d: collect_file_entries %.0f ms, sha256sum %.0f ms\n", round + 1, ours.back(), theirs.back());
    }

    figure("install tar.gz " + std::to_string(tar_mib) + " MiB", tar_row.ours, "bsdtar -xf", tar_row.anchor, "<= 1.00x");
    figure("install zip " + std::to_string(zip_files) + " files", zip_row.ours, "bsdtar -xf", zip_row.anchor, "<= 1.00x");
    figure("file list of the install", median(ours), "sha256sum", median(theirs), "<= 0.40x");
    return 0;
}
