// Replays seed inputs through a harness without libFuzzer: every regular file of the
// folders (and every file) named on the command line goes once through
// LLVMFuzzerTestOneInput, in name order. A harness reports a finding by aborting, so a
// seed that fails ends this program abnormally, after its name was printed. A folder
// without any seed fails too: an emptied corpus would otherwise test nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const fs::path arg = argv[i];
        if (!fs::is_directory(arg)) {
            inputs.push_back(arg);
            continue;
        }
        std::vector<fs::path> seeds;
        for (const auto& entry : fs::directory_iterator(arg)) {
            if (entry.is_regular_file()) seeds.push_back(entry.path());
        }
        if (seeds.empty()) {
            std::fprintf(stderr, "no seeds in %s\n", arg.c_str());
            return 1;
        }
        std::sort(seeds.begin(), seeds.end());
        inputs.insert(inputs.end(), seeds.begin(), seeds.end());
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "usage: %s seed-folder-or-file ...\n", argv[0]);
        return 2;
    }
    for (const fs::path& input : inputs) {
        std::ifstream in(input, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", input.c_str());
            return 1;
        }
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::fprintf(stderr, "replaying %s (%zu bytes)\n", input.c_str(), bytes.size());
        std::fflush(stderr);
        // A copy of exactly the input's size, so that a read past its end is a real overrun.
        std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
        LLVMFuzzerTestOneInput(exact.data(), exact.size());
    }
    std::fprintf(stderr, "%zu inputs replayed\n", inputs.size());
    return 0;
}
