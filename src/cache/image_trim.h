// The start-up trim of the image cache: when the regular files directly in cache_dir/img
// add up to more than 512 MiB, the oldest are deleted until 384 MiB or less remain.
// Links, sub-directories and everything outside "img" are never counted or touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include <dirent.h>

namespace zv {

class App;

inline constexpr std::uint64_t kImageTrimThreshold = 536'870'912;  // 512 MiB
inline constexpr std::uint64_t kImageTrimTarget = 402'653'184;     // 384 MiB

// One regular file of the image directory as the trim sees it.
struct CachedImageFile {
    std::int64_t mtime_seconds = 0;
    std::uint32_t mtime_nanoseconds = 0;
    std::filesystem::path path;
    std::uint64_t size = 0;
};

// A listing of the image directory, opened without following a link in its place.
class ImageDirListing {
public:
    explicit ImageDirListing(const std::filesystem::path& dir);
    // The open folder `dir` (a copy of its descriptor), named `path` in the records.
    ImageDirListing(int dir, const std::filesystem::path& path);
    ~ImageDirListing();
    ImageDirListing(const ImageDirListing&) = delete;
    ImageDirListing& operator=(const ImageDirListing&) = delete;

    bool is_open() const { return dir_ != nullptr; }
    int fd() const;
    const std::filesystem::path& path() const { return path_; }
    DIR* handle() { return dir_; }
    // True once a read of the listing, or the status of an entry in it, failed: the files
    // listed are then not all there are.
    bool failed() const { return failed_; }
    void set_failed() { failed_ = true; }

private:
    std::filesystem::path path_;
    DIR* dir_ = nullptr;
    bool failed_ = false;
};

// The next regular file of the listing (its own status, links not followed), or nothing
// at the end of the listing or on a listing error (then `failed()` is set).
std::optional<CachedImageFile> next_image_file(ImageDirListing& listing);

// Trims the directory `image_dir` by the two bounds above; a listing that fails part way
// deletes nothing.
void trim_image_dir(const std::filesystem::path& image_dir);
// The same for the judged image folder open as `image_dir`.
void trim_image_dir_at(int image_dir, const std::filesystem::path& path);

// The start-up job: removes the temporary files of image writes whose process is gone,
// then trims cache_dir/img. Runs on the blocking pool; reports nothing.
void trim_image_cache(App& app);

}  // namespace zv
