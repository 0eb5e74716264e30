// Verification of an install of 8,000 files (1 GiB) beside `sha256sum -c` of the same
// list, with the page cache dropped for the folder's files (cold) and warm.
//
//   verify_bench [files] [MiB]     (defaults 8000 and 1024)
//
// Ends with "FIGURE" lines for bench/all.sh (ratio = ours / anchor).
#include "install_bench_data.h"

#include "placement/manifest.h"
#include "placement/verify.h"

#include <cstdio>
#include <thread>

// The file count and size come from the command line; with the defaults, 1024 MiB spread over 8000
// files gives each file 1073741824 / 8000 = 134217 bytes.
int main(int argc, char** argv) {
    using namespace bench;
    const std::size_t files = argc > 1 ? std::stoul(argv[1]) : 8000;
    const std::size_t mib = argc > 2 ? std::stoul(argv[2]) : 1024;
    // This check runs before the scratch folder is filled, so a machine without the comparison
    // tool stops at once.
    if (!have_command("sha256sum")) {
        std::fprintf(stderr, "verify_bench needs sha256sum\n");
        return 1;
    }
    Scratch scratch;
    std::printf("verify_bench: scratch %s, %u cores\n", scratch.path.c_str(), std::thread::hardware_concurrency());
    const fs::path folder = scratch.path / "game";
    write_folder(folder, file_set(files, mib * 1024 * 1024 / files));
    auto entries = zv::collect_file_entries(folder);
    // The manifest and the checksum list below are both written from this one listing, so both
    // tools check the same digests.
    if (!entries || !zv::write_manifest(folder, zv::Manifest{*entries})) {
        std::fprintf(stderr, "could not list the folder\n");
        return 1;
    }
    {
        std::ofstream list(scratch.path / "list.sha256");
        // Two spaces between digest and path is the text format `sha256sum -c` reads; the paths
        // are relative, which is why the command first changes into the folder.
        for (const auto& e : *entries) list << e.h << "  " << e.p << "\n";
    }
    zv::InstallRecord record;
    record.slug = "game";
    record.dir = folder.string();
    const std::string anchor = "cd " + shell_quote(folder) + " && sha256sum --quiet -c " + shell_quote(scratch.path / "list.sha256");

    // The cold pass runs first, so the warm pass starts with the files already read into the page
    // cache.
    for (const bool cold : {true, false}) {
        std::vector<double> ours, theirs;
        for (int round = 0; round < 3; ++round) {
            // The cache is dropped before each tool, so neither tool's run profits from the
            // other's reads.
            if (cold) drop_cache(folder);
            theirs.push_back(time_command(anchor));
            if (cold) drop_cache(folder);
            ours.push_back(time_ms([&] {
                const zv::json result = zv::verify_install_files(record);
                // The JSON dump replaces invalid UTF-8 and is cut to 400 characters to keep the
                // failure message short.
                if (!result.value("ok", false)) fail("verification found bad files: %s", result.dump(-1, ' ', false, zv::json::error_handler_t::replace).substr(0, 400).c_str());
            }));
            std::printf("  %s round %d: verify_install_files %.0f ms, sha256sum -c %.0f ms\n", cold ? "cold" : "warm", round + 1,
                        ours.back(), theirs.back());
        }
        // Each figure is the median of three rounds, and only the warm run carries a goal ratio.
        figure(std::string("verify ") + std::to_string(files) + " files " + std::to_string(mib) + " MiB, " + (cold ? "cold" : "warm"),
               median(ours), "sha256sum -c", median(theirs), cold ? "-" : "<= 0.40x");
    }
    return exit_status();
}
