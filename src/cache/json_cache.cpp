#include "cache/json_cache.h"

#include "disk/atomic_write.h"
#include "disk/own_files.h"
#include "ground/hex.h"
#include "net/service_transport.h"

#include "host/app.h"
#include "state/app_state.h"

#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

std::string json_cache_name(std::string_view key) {
    return (is_plain_key(key) ? std::string(key) : "k-" + sha256_hex(key).substr(0, 24)) + ".json";
}

std::filesystem::path json_cache_path(const AppState& state, std::string_view key) {
    return state.cache_dir / "json" / json_cache_name(key);
}

OwnFolder open_cache_folder(const AppState& state, bool create) {
    OwnFolder out;
    if (auto kept = state.cache_folder.get()) {
        out.fd = beneath::Fd(::fcntl(kept->fd, F_DUPFD_CLOEXEC, 0));
        out.path = kept->path;
        if (!out.fd) out.error = errno_code();
        return out;
    }
    // Judged once, kept open: later reads and writes go beneath this descriptor.
    out = open_own_folder(state.cache_dir, create);
    if (!out) return out;
    const int kept_fd = ::fcntl(out.fd.get(), F_DUPFD_CLOEXEC, 0);
    if (kept_fd >= 0) (void)state.cache_folder.keep(kept_fd, out.path);
    return out;
}

OwnFolder open_cache_subfolder(const AppState& state, const std::string& name, bool create) {
    OwnFolder cache = open_cache_folder(state, create);
    if (!cache) return cache;
    return open_own_subfolder(cache.fd.get(), cache.path, name, create);
}

void cache_put(const AppState& state, std::string_view key, const json& value) {
    try {
        OwnFolder folder = open_cache_subfolder(state, "json", true);
        if (!folder) return;
        (void)write_atomic_at(folder.fd.get(), json_cache_name(key), dump_json(value), true, false);
    } catch (...) {
    }
}

json cache_get(const AppState& state, std::string_view key) {
    try {
        // Only a copy of the user's own that nobody else can change is shown.
        const std::string name = json_cache_name(key);
        const std::filesystem::path path = json_cache_path(state, key);
        OwnFolder folder = open_cache_subfolder(state, "json", false);
        if (!folder) {
            if (!folder.missing) {
                OwnFile refused;
                refused.error = folder.error;
                refused.why = folder_refusal_words(folder);
                log_own_file("[cache]", path, refused);
            }
            return nullptr;
        }
        OwnFile file = read_own_file_at(folder.fd.get(), name, path, kMaxApiReplyBytes, "[cache]");
        if (file.bytes) {
            if (auto value = parse_json(*file.bytes)) return std::move(*value);
        }
    } catch (...) {
    }
    return nullptr;
}

void cache_delete(const AppState& state, std::string_view key) {
    try {
        OwnFolder folder = open_cache_subfolder(state, "json", false);
        if (folder) (void)::unlinkat(folder.fd.get(), json_cache_name(key).c_str(), 0);
    } catch (...) {
    }
}

std::optional<AppError> clear_cache_folders(const AppState& state, bool images) {
    OwnFolder cache = open_cache_folder(state, false);
    if (!cache) {
        if (cache.missing) return std::nullopt;
        std::fprintf(stderr, "[cache] not cleared: the folder %s\n", cache.refusal.c_str());
        return AppError{"io", "The cache can't be cleared: the folder " + cache.refusal, 0};
    }
    // Only the entries beneath the judged folder: a link in place of "json" or "img" is
    // removed as a link, never followed, at any level.
    for (const char* name : {"json", "img"}) {
        if (!images && std::string_view(name) == "img") continue;
        if (OwnChange failed = delete_own_tree_at(cache.fd.get(), cache.path, name)) {
            return AppError{"io", "The cache can't be cleared: " + failed.words, 0};
        }
    }
    return std::nullopt;
}

Task<Result<json>> cache_clear(App& app) {
    const AppState* state = &app.state();
    auto remove_both = [state]() -> std::optional<AppError> { return clear_cache_folders(*state, true); };
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    auto job = app.runtime().spawn_blocking_job(std::move(remove_both));
    auto cleared = co_await std::move(job);
    if (!cleared) co_return cleared.error();
    if (*cleared) co_return **cleared;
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
