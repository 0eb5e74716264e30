// A folder judged once and kept open, so that later work goes beneath the descriptor that
// was judged instead of walking its path again. Shared: a user holds the open folder while
// it works, even when it is dropped meanwhile.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include <unistd.h>

namespace zv {

class KeptFolder {
public:
    struct Open {
        int fd = -1;
        std::filesystem::path path;
        Open(int f, std::filesystem::path p) : fd(f), path(std::move(p)) {}
        ~Open() {
            if (fd >= 0) ::close(fd);
        }
        Open(const Open&) = delete;
        Open& operator=(const Open&) = delete;
    };

    // The folder kept, or null.
    std::shared_ptr<const Open> get() const {
        std::lock_guard guard(mutex_);
        return open_;
    }
    // Keeps `fd` (owned from here on) as the folder `path`; a folder kept already wins.
    std::shared_ptr<const Open> keep(int fd, std::filesystem::path path) const {
        auto made = std::make_shared<const Open>(fd, std::move(path));
        std::lock_guard guard(mutex_);
        if (!open_) open_ = std::move(made);
        return open_;
    }
    void drop() const {
        std::lock_guard guard(mutex_);
        open_.reset();
    }

private:
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const Open> open_;
};

}  // namespace zv
