// One whole installation of an archive build from the input bytes, in a fresh folder per
// input: the install root, and beside it a canary folder and the downloaded file. Whether
// the installation succeeds or fails:
//   - nothing beside the install root is created, changed, removed or hard-linked;
//   - nothing under the install root is a special file or has a set-user-ID or
//     set-group-ID bit.
// When it succeeds, moreover:
//   - the unpacked bytes stay within 1000 times the archive's size;
//   - the file list names exactly the files and links of the install folder (the two
//     record files at its top aside), with their sizes, digests and link targets, and the
//     record's size is their sum;
//   - a chosen executable is an entry beneath the install folder.
#pragma once

#include "unpack/install_build.h"
#include "placement/manifest.h"
#include "support.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace zv_fuzz {

inline constexpr std::uint64_t kUnpackRatioCap = 1000;

// While the size cap is missing, an input could fill the disk: no file may grow beyond
// 1 GiB (a longer write fails with EFBIG instead of ending the process). Far above what
// the cap allows for any input of libFuzzer's length.
inline void limit_file_size() {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = 1ull << 30;
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

// Every entry under `folder` (never following a link) by its raw relative path.
inline std::map<std::string, struct stat> list_tree(const fs::path& folder) {
    std::map<std::string, struct stat> out;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        out[it->path().lexically_relative(folder).string()] = st;
    }
    return out;
}

inline void check_kinds_and_modes(const fs::path& folder) {
    for (const auto& [path, st] : list_tree(folder)) {
        ZV_FUZZ_CHECK(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode), "special file: " + path);
        ZV_FUZZ_CHECK((st.st_mode & (S_ISUID | S_ISGID)) == 0 || S_ISDIR(st.st_mode), "set-user-ID file: " + path);
    }
}

inline void check_file_list(const fs::path& install_folder, const zv::InstallRecord& record) {
    auto manifest = zv::read_manifest(install_folder);
    ZV_FUZZ_CHECK(manifest.has_value(), "no readable file list after a successful installation");
    std::map<std::string, const zv::FileEntry*> listed;
    std::uint64_t sum = 0;
    for (const zv::FileEntry& entry : manifest->files) {
        ZV_FUZZ_CHECK(listed.emplace(entry.p, &entry).second, "listed twice: " + entry.p);
        sum += entry.s;
    }
    ZV_FUZZ_CHECK(record.size == sum, "the record's size is not the sum of the listed sizes");

    std::set<std::string> on_disk;
    for (const auto& [path, st] : list_tree(install_folder)) {
        if (S_ISDIR(st.st_mode)) continue;
        if (path == zv::kManifestFile || path == ".zorvane.json") continue;
        on_disk.insert(path);
        auto it = listed.find(path);
        ZV_FUZZ_CHECK(it != listed.end(), "on disk but not listed: " + path);
        const zv::FileEntry& entry = *it->second;
        if (S_ISLNK(st.st_mode)) {
            std::error_code error;
            const std::string target = fs::read_symlink(install_folder / path, error).string();
            ZV_FUZZ_CHECK(entry.l == target, "link listed with another target: " + path);
            ZV_FUZZ_CHECK(entry.s == 0 && entry.h.empty(), "link listed with a size or digest: " + path);
        } else {
            ZV_FUZZ_CHECK(!entry.l, "file listed as a link: " + path);
            ZV_FUZZ_CHECK(entry.s == static_cast<std::uint64_t>(st.st_size), "listed size differs: " + path);
            ZV_FUZZ_CHECK(zv::sha256_file_hex(install_folder / path) == entry.h, "listed digest differs: " + path);
        }
    }
    for (const auto& [path, entry] : listed) ZV_FUZZ_CHECK(on_disk.count(path), "listed but not on disk: " + path);
}

inline void check_unpacked_size(const fs::path& install_folder, std::size_t archive_size) {
    std::set<std::pair<dev_t, ino_t>> counted;  // a hard-linked file's bytes count once
    std::uint64_t total = 0;
    for (const auto& [path, st] : list_tree(install_folder)) {
        if (!S_ISREG(st.st_mode) || !counted.insert({st.st_dev, st.st_ino}).second) continue;
        if (path == zv::kManifestFile || path == ".zorvane.json") continue;
        total += static_cast<std::uint64_t>(st.st_size);
    }
    ZV_FUZZ_CHECK(total <= kUnpackRatioCap * archive_size,
                  "unpacked " + std::to_string(total) + " bytes from an archive of " + std::to_string(archive_size));
}

inline void check_exec(const fs::path& install_folder, const std::string& exec) {
    if (exec.empty()) return;
    auto normal = zv::normalize_entry_path(exec);
    ZV_FUZZ_CHECK(normal && *normal == exec, "chosen executable is not a plain relative path: " + exec);
    struct stat st {};
    ZV_FUZZ_CHECK(::lstat((install_folder / exec).c_str(), &st) == 0, "chosen executable does not exist: " + exec);
    // No folder on the way is a link: the search never enters one.
    fs::path walked = install_folder;
    const fs::path rel(exec);
    for (auto part = rel.begin(); part != rel.end(); ++part) {
        if (std::next(part) == rel.end()) break;
        walked /= *part;
        ZV_FUZZ_CHECK(::lstat(walked.c_str(), &st) == 0 && S_ISDIR(st.st_mode),
                      "chosen executable lies behind a link: " + exec);
    }
}

inline void run_archive_install(const std::uint8_t* data, std::size_t size, const char* kind) {
    TempDir temp;
    const fs::path top = temp.path();
    const fs::path root = top / "root";
    const fs::path canary = top / "canary";
    const fs::path download = top / "game.part";
    fs::create_directories(root);
    fs::create_directories(canary / "dir");
    write_whole(canary / "keep.txt", "canary");
    write_whole(canary / "run.sh", "#!/bin/sh\n");
    write_whole(canary / "dir" / "inner.x86_64", "inner");
    ::chmod((canary / "run.sh").c_str(), 0644);
    ::chmod((canary / "dir" / "inner.x86_64").c_str(), 0644);
    fs::create_symlink("keep.txt", canary / "link");
    write_whole(download, std::string_view(reinterpret_cast<const char*>(data), size));
    const Snapshot before = snapshot_tree(top, root);

    const zv::json build = {{"id", 1}, {"kind", kind}};
    auto opened = zv::open_downloaded_file(download);
    auto record = opened ? zv::install_build(root, "game", "Game", "1.0", build, opened->get())
                         : zv::Result<zv::InstallRecord>(opened.error());

    const Snapshot after = snapshot_tree(top, root);
    ZV_FUZZ_CHECK(before == after, "outside the install root: " + first_difference(before, after));
    check_kinds_and_modes(root);
    if (!record) return;
    const fs::path install_folder = root / "game";
    check_unpacked_size(install_folder, size);
    check_file_list(install_folder, *record);
    check_exec(install_folder, record->exec);
}

}  // namespace zv_fuzz
