// The executable choice over a tree made from the input, and marking the choice
// executable. Input: a first line "kind<TAB>exec", then one entry per line:
//   f path        a file (mode 0644)        x path   a file with mode 0755
//   d path        a folder                  l path<TAB>target   a symbolic link
// A target starting with "@" points into the canary folder beside the tree by an absolute
// path. Paths holding ".." or passing through a link are not made. Then:
//   - nothing beside the tree (the canary folder) is changed, created or removed;
//   - without an "exec", an archive's choice is empty or an existing entry beneath the
//     tree, reached without a link, at most five components deep, that passes the
//     candidate test (name or execute bit); another kind chooses its single-file name;
//   - with an "exec", the choice is that text (backslashes made slashes, leading "./"
//     dropped) or an entry beneath the tree of the same name;
//   - a chosen regular file (not a link) ends with mode 0755 at least.
#include "unpack/exec_choice.h"
#include "placement/manifest.h"
#include "support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kSingle = "game.bin";

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    while (true) {
        const std::size_t end = text.find(separator);
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return out;
        text.remove_prefix(end + 1);
    }
}

// The path's components when it is a plain relative path without ".." or NUL.
std::optional<std::vector<std::string>> components(std::string_view path) {
    std::vector<std::string> out;
    for (std::string_view part : split(path, '/')) {
        if (part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
        if (part.empty() || part == ".") continue;
        out.emplace_back(part);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Makes the parents of `parts` as real folders beneath `top`; false when one is anything else.
bool make_parents(const fs::path& top, const std::vector<std::string>& parts, fs::path& out) {
    out = top;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        out /= parts[i];
        struct stat st {};
        if (::lstat(out.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return false;
        } else if (::mkdir(out.c_str(), 0755) != 0) {
            return false;
        }
    }
    out /= parts.back();
    return true;
}

void build_tree(const fs::path& tree, const fs::path& canary, const std::vector<std::string_view>& lines) {
    for (std::size_t i = 1; i < lines.size() && i <= 256; ++i) {
        const std::string_view line = lines[i];
        if (line.size() < 3 || line[1] != ' ') continue;
        const auto fields = split(line.substr(2), '\t');
        auto parts = components(fields[0]);
        fs::path path;
        if (!parts || !make_parents(tree, *parts, path)) continue;
        switch (line[0]) {
            case 'f':
            case 'x': {
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
                if (fd < 0) break;
                (void)!::write(fd, "data", 4);
                ::fchmod(fd, line[0] == 'x' ? 0755 : 0644);
                ::close(fd);
                break;
            }
            case 'd':
                ::mkdir(path.c_str(), 0755);
                break;
            case 'l': {
                if (fields.size() < 2 || fields[1].find('\0') != std::string_view::npos) break;
                std::string target(fields[1]);
                if (target.starts_with("@")) target = (canary / target.substr(1)).string();
                ::symlink(target.c_str(), path.c_str());
                break;
            }
            default:
                break;
        }
    }
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// An existing entry beneath `tree`, no link on the way; its depth in components.
std::size_t check_beneath(const fs::path& tree, const std::string& chosen, bool enter_app = true) {
    auto parts = components(chosen);
    ZV_FUZZ_CHECK(parts && zv::normalize_entry_path(chosen) == chosen, "not a plain relative path: " + chosen);
    fs::path walked = tree;
    for (std::size_t i = 0; i < parts->size(); ++i) {
        walked /= (*parts)[i];
        struct stat st {};
        ZV_FUZZ_CHECK(::lstat(walked.c_str(), &st) == 0, "chosen entry does not exist: " + chosen);
        if (i + 1 < parts->size()) {
            ZV_FUZZ_CHECK(S_ISDIR(st.st_mode), "chosen entry lies behind a link: " + chosen);
            if (!enter_app) {
                ZV_FUZZ_CHECK(fs::path((*parts)[i]).extension() != ".app", "chosen entry lies in an .app folder: " + chosen);
            }
        }
    }
    return parts->size();
}

bool passes_candidate_test(const fs::path& tree, const std::string& chosen) {
    const std::string name = lower(fs::path(chosen).filename().string());
    for (const char* suffix : {".x86_64", ".appimage", ".sh", ".arm64"}) {
        if (name.ends_with(suffix)) return true;
    }
    struct stat st {};
    return ::stat((tree / chosen).c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto lines = split(text, '\n');
    const auto head = split(lines[0], '\t');
    const std::string kind(head[0]);
    const std::string exec(head.size() > 1 ? head[1] : std::string_view());
    if (kind.find('\0') != std::string::npos) return 0;

    zv_fuzz::TempDir temp;
    const fs::path tree = temp.path() / "tree";
    const fs::path canary = temp.path() / "canary";
    fs::create_directories(tree);
    fs::create_directories(canary / "bin");
    for (const char* name : {"run.sh", "game.x86_64", "bin/game"}) {
        zv_fuzz::write_whole(canary / name, "canary");
        ::chmod((canary / name).c_str(), 0644);
    }
    build_tree(tree, canary, lines);
    const auto before = zv_fuzz::snapshot_tree(temp.path(), tree);

    const std::string chosen = zv::choose_exec(tree, kind, kSingle, exec);
    if (exec.empty()) {
        if (kind == "zip" || kind == "tgz" || kind == "tar.gz") {
            if (!chosen.empty()) {
                ZV_FUZZ_CHECK(check_beneath(tree, chosen, false) <= 5, "chosen entry lies too deep: " + chosen);
                ZV_FUZZ_CHECK(passes_candidate_test(tree, chosen), "chosen entry is no candidate: " + chosen);
            }
        } else {
            ZV_FUZZ_CHECK(chosen == kSingle, "a single-file build did not choose its file: " + chosen);
        }
    } else {
        std::string slashed = exec;
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        std::string stripped = slashed;
        while (stripped.starts_with("./")) stripped.erase(0, 2);
        if (chosen != slashed && chosen != stripped) {
            check_beneath(tree, chosen);
            const auto wanted = zv::normalize_entry_path(slashed);
            ZV_FUZZ_CHECK(wanted && fs::path(*wanted).filename() == fs::path(chosen).filename(),
                          "chose an entry of another name: " + chosen + " for " + exec);
        }
    }

    zv::mark_executable(tree, chosen);
    const auto after = zv_fuzz::snapshot_tree(temp.path(), tree);
    ZV_FUZZ_CHECK(before == after, "outside the tree: " + zv_fuzz::first_difference(before, after));
    struct stat st {};
    if (!chosen.empty() && !chosen.ends_with(".app") && zv::normalize_entry_path(chosen) &&
        ::lstat((tree / *zv::normalize_entry_path(chosen)).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // Reached without a link on the way (else a link in between decides).
        bool plain = true;
        fs::path walked = tree;
        const auto parts = components(*zv::normalize_entry_path(chosen));
        for (std::size_t i = 0; parts && i + 1 < parts->size(); ++i) {
            walked /= (*parts)[i];
            struct stat dir {};
            plain = plain && ::lstat(walked.c_str(), &dir) == 0 && S_ISDIR(dir.st_mode);
        }
        if (plain) ZV_FUZZ_CHECK((st.st_mode & 0755) == 0755, "chosen file was not made executable: " + chosen);
    }
    return 0;
}
