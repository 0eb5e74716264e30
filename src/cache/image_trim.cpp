#include "cache/image_trim.h"

#include "cache/json_cache.h"
#include "disk/atomic_write.h"
#include "disk/own_files.h"
#include "host/app.h"
#include "state/app_state.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zv {

ImageDirListing::ImageDirListing(const std::filesystem::path& dir) : path_(dir) {
    // O_NOFOLLOW: an "img" that is a link to somewhere else is not listed at all.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    dir_ = ::fdopendir(fd);
    if (dir_ == nullptr) ::close(fd);
}

ImageDirListing::ImageDirListing(int dir, const std::filesystem::path& path) : path_(path) {
    const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    dir_ = ::fdopendir(fd);
    if (dir_ == nullptr) ::close(fd);
}

ImageDirListing::~ImageDirListing() {
    if (dir_ != nullptr) ::closedir(dir_);
}

int ImageDirListing::fd() const { return dir_ != nullptr ? ::dirfd(dir_) : -1; }

std::optional<CachedImageFile> next_image_file(ImageDirListing& listing) {
    if (!listing.is_open()) return std::nullopt;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.handle());
        if (entry == nullptr) {
            if (errno != 0) listing.set_failed();  // a listing error, not the end
            return std::nullopt;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat status {};
        if (::fstatat(listing.fd(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) listing.set_failed();  // gone meanwhile is no gap
            continue;
        }
        if (!S_ISREG(status.st_mode)) continue;
        CachedImageFile file;
        file.mtime_seconds = status.st_mtim.tv_sec;
        file.mtime_nanoseconds = static_cast<std::uint32_t>(status.st_mtim.tv_nsec);
        file.path = listing.path() / entry->d_name;
        file.size = static_cast<std::uint64_t>(status.st_size);
        return file;
    }
}

void trim_image_dir(const std::filesystem::path& image_dir) {
    // Judged as the cache folder is: the whole path, never through a link.
    OwnFolder folder = open_own_folder(image_dir, false);
    if (folder) trim_image_dir_at(folder.fd.get(), folder.path);
}

void trim_image_dir_at(int image_dir, const std::filesystem::path& path) {
    ImageDirListing listing(image_dir, path);
    if (!listing.is_open()) return;

    std::vector<CachedImageFile> files;
    std::uint64_t total = 0;
    while (auto file = next_image_file(listing)) {
        total += file->size;
        files.push_back(std::move(*file));
    }
    // Which files are the oldest is known only from the whole listing.
    if (listing.failed() || files.empty() || total <= kImageTrimThreshold) return;

    std::stable_sort(files.begin(), files.end(), [](const CachedImageFile& a, const CachedImageFile& b) {
        if (a.mtime_seconds != b.mtime_seconds) return a.mtime_seconds < b.mtime_seconds;
        return a.mtime_nanoseconds < b.mtime_nanoseconds;
    });
    for (const auto& file : files) {
        if (total <= kImageTrimTarget) break;
        // unlinkat on the bare name in the listed directory: never resolves a link, and
        // never reaches outside "img". A regular file swapped for a link meanwhile loses
        // only the link.
        if (::unlinkat(listing.fd(), file.path.filename().c_str(), 0) == 0) total -= file.size;
    }
}

void trim_image_cache(App& app) {
    // Only beneath the judged cache folder and its judged "img": a link in place of either
    // (or of any folder above) is never followed, and nothing is deleted.
    OwnFolder folder = open_cache_subfolder(app.state(), "img", false);
    if (!folder) return;
    // What an image write that was killed left behind (a writer still at work holds its
    // temporary file's lock, and keeps it).
    remove_all_dead_temp_files_at(folder.fd.get());
    trim_image_dir_at(folder.fd.get(), folder.path);
}

}  // namespace zv
