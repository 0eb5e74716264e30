#include "cache/json_cache.h"

#include "disk/own_files.h"
#include "ground/hex.h"
#include "net/service_transport.h"

#include "host/app.h"
#include "state/app_state.h"
#include "state/files.h"

#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace zv {

namespace {

constexpr std::size_t kMaxPlainKeyBytes = 80;

bool is_plain_key(std::string_view key) {
    if (key.empty() || key.size() > kMaxPlainKeyBytes) return false;
    for (char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::filesystem::path json_cache_path(const AppState& state, std::string_view key) {
    std::string name = is_plain_key(key) ? std::string(key) : "k-" + sha256_hex(key).substr(0, 24);
    return state.cache_dir / "json" / (name + ".json");
}

void cache_put(const AppState& state, std::string_view key, const json& value) {
    try {
        (void)write_replacing_unsynced(json_cache_path(state, key), dump_json(value), false);
    } catch (...) {
    }
}

json cache_get(const AppState& state, std::string_view key) {
    try {
        // Only a copy of the user's own that nobody else can change is shown.
        OwnFile file = read_own_file(json_cache_path(state, key), kMaxApiReplyBytes, "[cache]");
        if (file.bytes) {
            if (auto value = parse_json(*file.bytes)) return std::move(*value);
        }
    } catch (...) {
    }
    return nullptr;
}

Task<Result<json>> cache_clear(App& app) {
    const std::filesystem::path root = app.state().cache_dir;
    auto remove_both = [root] {
        std::error_code ignored;
        std::filesystem::remove_all(root / "json", ignored);
        std::filesystem::remove_all(root / "img", ignored);
    };
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    auto job = app.runtime().spawn_blocking_job(std::move(remove_both));
    co_await std::move(job);
    co_return json(nullptr);
}

std::uint64_t regular_file_bytes_under(const std::filesystem::path& root) {
    std::uint64_t total = 0;
    std::vector<std::string> stack{root.string()};
    while (!stack.empty()) {
        const std::string dir_path = std::move(stack.back());
        stack.pop_back();
        DIR* dir = ::opendir(dir_path.c_str());
        if (dir == nullptr) continue;
        const int dir_fd = ::dirfd(dir);
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) break;  // the end, or an error that ends this listing
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            unsigned char type = entry->d_type;
            struct stat info {};
            bool have_info = false;
            if (type == DT_UNKNOWN) {
                if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
                have_info = true;
                if (S_ISDIR(info.st_mode)) type = DT_DIR;
                else if (S_ISREG(info.st_mode)) type = DT_REG;
                else continue;
            }
            if (type == DT_DIR) {
                stack.push_back(dir_path + "/" + std::string(name));
            } else if (type == DT_REG) {
                if (!have_info && ::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
                if (S_ISREG(info.st_mode)) total += static_cast<std::uint64_t>(info.st_size);
            }
        }
        ::closedir(dir);
    }
    return total;
}

Task<Result<json>> cache_info(App& app) {
    const std::filesystem::path root = app.state().cache_dir;
    auto walk = [root] { return regular_file_bytes_under(root); };
    auto job = app.runtime().spawn_blocking_job(std::move(walk));
    auto total = co_await std::move(job);
    co_return json(total ? *total : 0);
}

json cache_get_command(App& app, std::string key) { return cache_get(app.state(), key); }

}  // namespace zv
