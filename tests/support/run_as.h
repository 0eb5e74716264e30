// Runs a piece of a test in a child process as another user, and hands back the text it
// produced (a thrown exception's text, or why the child could not become the user).
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zv::testing {

// `groups_of`: the user name whose supplementary groups the child takes; empty, none.
// `mask`: the child's umask, when given. `extra_groups`: further supplementary groups.
inline std::string run_as_user(uid_t uid, gid_t gid, const std::string& groups_of, std::optional<mode_t> mask,
                               const std::function<std::string()>& work, const std::vector<gid_t>& extra_groups = {}) {
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        std::string text;
        int grouped = groups_of.empty() ? ::setgroups(0, nullptr) : ::initgroups(groups_of.c_str(), gid);
        if (grouped == 0 && !extra_groups.empty()) {
            std::vector<gid_t> all(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
            all.resize(static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(all.size()), all.data()), 0)));
            all.insert(all.end(), extra_groups.begin(), extra_groups.end());
            grouped = ::setgroups(all.size(), all.data());
        }
        if (grouped != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
            text = "couldn't become the user";
        } else {
            if (mask) ::umask(*mask);
            try {
                text = work();
            } catch (const std::exception& e) {
                text = std::string("threw: ") + e.what();
            }
        }
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status)) return "the child crashed";
    return text;
}

}  // namespace zv::testing
