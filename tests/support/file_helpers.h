// Small file helpers of the tests: write a file (making its folders), read one whole.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zv::testing {

inline void write_file(const std::filesystem::path& path, const std::string& data) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace zv::testing
