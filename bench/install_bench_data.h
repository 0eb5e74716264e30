// Shared by the installation benchmarks: a scratch folder on the disk of TMPDIR, build
// archives made with libarchive (partly compressible content, quick to generate), a
// folder of files, timing of our code and of a command run side by side, and the FIGURE
// lines bench/all.sh collects.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Scratch {
    fs::path path;
    Scratch() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zv-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Content that gzip halves quickly: pseudo-random bytes with runs of text between them.
inline void fill(std::string& block, std::uint64_t seed) {
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        if ((i / 4096) % 2 == 0) std::memcpy(&block[i], &x, 8);
        else std::memcpy(&block[i], "levelmap", 8);
    }
}

struct BenchFile {
    std::string path;
    std::size_t size;
};

// `count` files spread over folders of 100, sizes cycling around `average` bytes.
inline std::vector<BenchFile> file_set(std::size_t count, std::size_t average) {
    std::vector<BenchFile> out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t size = average / 2 + (i * 7919 % (average + 1));
        out.push_back({"data/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".pak", size});
    }
    return out;
}

// `count` files spread over folders of 100, of sizes between `smallest` and `largest`
// bytes in a pseudo-random order (from `seed`); with `total`, sizes that add up to exactly
// that (pairs alternately below and above its average, which must lie halfway between the bounds).
inline std::vector<BenchFile> sized_file_set(std::size_t count, std::size_t smallest, std::size_t largest, std::uint64_t total,
                                             std::uint64_t seed) {
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    const auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    std::vector<BenchFile> out;
    const std::size_t average = total ? static_cast<std::size_t>(total / count) : 0;
    const std::size_t reach = total ? std::min(average - smallest, largest - average) : 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t size;
        if (total) {
            // Pairs around the average: each pair adds up to twice the average.
            const std::size_t d = static_cast<std::size_t>(next() % (reach + 1));
            size = average;  // the last of an odd count
            if (i % 2 == 0 && i + 1 < count) {
                size = average - d;
                out.push_back({"data/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".pak", size});
                ++i;
                size = average + d;
            }
        } else {
            size = smallest + static_cast<std::size_t>(next() % (largest - smallest + 1));
        }
        out.push_back({"data/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".pak", size});
    }
    if (total) out.front().size += static_cast<std::size_t>(total - static_cast<std::uint64_t>(average) * count);
    return out;
}

// The size of the "run.sh" that write_archive puts first.
inline constexpr std::uint64_t kRunShSize = 10;

// "tar.gz" (gzip level 1) or "zip" (deflate).
inline void write_archive(const fs::path& path, const std::vector<BenchFile>& files, const std::string& kind) {
    archive* a = archive_write_new();
    if (kind == "zip") {
        archive_write_set_format_zip(a);
        archive_write_set_format_option(a, "zip", "compression-level", "1");
    } else {
        archive_write_set_format_pax_restricted(a);
        archive_write_add_filter_gzip(a);
        archive_write_set_filter_option(a, "gzip", "compression-level", "1");
    }
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("archive open");
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "run.sh");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    archive_entry_set_size(e, 10);
    archive_write_header(a, e);
    archive_write_data(a, "#!/bin/sh\n", 10);
    std::string block;
    std::uint64_t seed = 1;
    for (const BenchFile& f : files) {
        archive_entry_clear(e);
        archive_entry_set_pathname(e, f.path.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(f.size));
        archive_write_header(a, e);
        std::size_t left = f.size;
        while (left > 0) {
            block.resize(std::min<std::size_t>(left, 1 << 20));
            fill(block, seed++);
            archive_write_data(a, block.data(), block.size());
            left -= block.size();
        }
    }
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
}

// The same files written straight into a folder.
inline void write_folder(const fs::path& root, const std::vector<BenchFile>& files) {
    std::string block;
    std::uint64_t seed = 1;
    for (const BenchFile& f : files) {
        fs::create_directories((root / f.path).parent_path());
        std::ofstream out(root / f.path, std::ios::binary);
        std::size_t left = f.size;
        while (left > 0) {
            block.resize(std::min<std::size_t>(left, 1 << 20));
            fill(block, seed++);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
            left -= block.size();
        }
    }
}

// A benchmark that times work which failed measures nothing: every failure is told on
// standard error and makes the program end with status 1 (see exit_status), so that
// bench/all.sh lists it as failed whatever figures it printed.
inline bool& failed_flag() {
    static bool failed = false;
    return failed;
}
__attribute__((format(printf, 1, 2))) inline void fail(const char* format, ...) {
    failed_flag() = true;
    std::fputs("FAILED: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}
inline int exit_status() {
    if (!failed_flag()) return 0;
    std::fprintf(stderr, "FAILED: some of the timed work did not succeed; the figures above measure nothing\n");
    return 1;
}

inline double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

inline double time_ms(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return ms_since(start);
}

inline double time_command(const std::string& command) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) fail("command failed: %s", command.c_str());
    return ms_since(start);
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

inline bool have_command(const std::string& name) { return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0; }

// Drops a folder's files from the page cache (clean pages only: sync first).
inline void drop_cache(const fs::path& root) {
    ::sync();
    for (auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

inline std::string shell_quote(const fs::path& path) { return "'" + path.string() + "'"; }

// A figure whose ratio is given (the median of paired runs' ratios, say).
inline void figure_ratio(const std::string& name, double ours_ms, const std::string& anchor, double anchor_ms, double ratio,
                         const std::string& goal) {
    std::printf("FIGURE\t%s\t%.0f ms\t%.0f ms %s\t%.2fx\t%s\n", name.c_str(), ours_ms, anchor_ms, anchor.c_str(), ratio, goal.c_str());
}

inline void figure(const std::string& name, double ours_ms, const std::string& anchor, double anchor_ms, const std::string& goal) {
    std::printf("FIGURE\t%s\t%.0f ms\t%.0f ms %s\t%.2fx\t%s\n", name.c_str(), ours_ms, anchor_ms, anchor.c_str(),
                anchor_ms > 0 ? ours_ms / anchor_ms : 0.0, goal.c_str());
}

}  // namespace bench
