/*
 * Registers this program with the desktop as the handler of URL schemes and runs the helper
 * programs that takes. run_program starts a PATH program from an argument vector and can capture
 * its standard output. is_default_handler asks xdg-mime which entry handles a scheme's MIME type.
 * Only when that is not this program's entry does register_scheme merge the entry text through
 * desktop_entry_text, write the file atomically and run update-desktop-database and xdg-mime
 * default. ensure_scheme_handler does this for each scheme in turn and stops at the first failure.
 */
#include "lib/desktop_handler.h"

#include "disk/atomic_write.h"
#include "ground/unicode_text.h"
#include "state/files.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zv {

namespace fs = std::filesystem;

// An empty argv is refused with EINVAL before anything is created, because args[0] is needed as
// the program name.
ProcessOutcome run_program(const std::vector<std::string>& argv, bool capture_output) {
    ProcessOutcome outcome;
    if (argv.empty()) {
        outcome.spawn_error = EINVAL;
        return outcome;
    }
    int pipe_fds[2] = {-1, -1};
    // Both pipe ends are close-on-exec, so the child keeps only the write end that dup2 places on
    // descriptor 1, since dup2 clears that flag on the copy.
    if (capture_output && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        outcome.spawn_error = errno;
        return outcome;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (capture_output) {
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Closes every descriptor from 3 up in the child, so nothing else the parent holds open is
    // inherited.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end at once; otherwise read below would never see end of file
    // after the child exits.
    if (capture_output) ::close(pipe_fds[1]);
    if (rc != 0) {
        if (capture_output) ::close(pipe_fds[0]);
        outcome.spawn_error = rc;
        return outcome;
    }
    if (capture_output) {
        char buffer[4096];
        for (;;) {
            // Reads until end of file or a real error, retrying reads interrupted by a signal; the
            // output is collected before waiting so a child that fills the pipe cannot block.
            const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            outcome.output.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(pipe_fds[0]);
    }
    int status = 0;
    // If waitpid fails for a reason other than EINTR, the outcome keeps spawn_error 0 and
    // exit_status -1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return outcome;
    }
    // A child killed by a signal also leaves exit_status at -1.
    if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
    return outcome;
}

// Example: the program /opt/a$b becomes "/opt/a\$b" %u after the first pass and "/opt/a\\$b" %u
// after the second pass, which doubles each backslash.
std::string desktop_exec_value(const std::string& program) {
    // Inside a quoted Exec argument, '"', '`', '$' and '\' take a backslash, and '%' is
    // doubled so it is not read as a field code. The Exec value is then a string value of
    // the entry file, whose own escapes apply to '\' and to control characters.
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += "\" %u";
    std::string value;
    for (char c : quoted) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            default: value += c;
        }
    }
    return value;
}

// Example: the executable /usr/bin/app gives app-handler.desktop. Bytes of the name that are not
// valid UTF-8 are replaced by utf8_lossy.
std::string handler_entry_name(const fs::path& executable) {
    return utf8_lossy(executable.filename().native()) + "-handler.desktop";
}

namespace {

// Splits on '\n' without keeping the separators. A final newline adds no empty line, so "a\n\nb\n"
// gives "a", "", "b", and empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Returns the text before the first '=', with trailing spaces and tabs removed, or an empty key
// for a line without '=' such as a comment or a blank line.
std::string key_of(const std::string& line) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) return {};
    std::string key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    return key;
}

// Requires a line that contains '='. A line without one would make pos 0 and return the whole
// line.
std::string value_of(const std::string& line) {
    std::size_t pos = line.find('=') + 1;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    return line.substr(pos);
}

// Returns the list unchanged when one of its ';'-separated items equals the type exactly; empty
// items never match. Example: "text/html;" with type T gives "text/html;T;", while "a;b" gives
// "a;b;T".
std::string with_mime_type(const std::string& list, const std::string& mime_type) {
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        if (list.compare(start, end - start, mime_type) == 0 && end > start) return list;
        start = end + 1;
    }
    if (list.empty() || list.back() == ';') return list + mime_type + ";";
    return list + ";" + mime_type;
}

}  // namespace

std::string desktop_entry_text(const std::optional<std::string>& existing, const std::string& product_name,
                               const std::string& exec_value, const std::string& mime_type) {
    // With no file on disk, the whole entry is built from scratch; NoDisplay keeps it out of
    // application menus.
    if (!existing) {
        return "[Desktop Entry]\nType=Application\nName=" + product_name + "\nExec=" + exec_value +
               "\nTerminal=false\nMimeType=" + mime_type + "\nNoDisplay=true\n";
    }
    std::vector<std::string> lines = split_lines(*existing);
    // Only the first "[Desktop Entry]" line counts as the group. When there is none, a header is
    // put at the very top, so earlier keys fall inside the new group.
    std::size_t group_start = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == "[Desktop Entry]") {
            group_start = i;
            break;
        }
    }
    if (group_start == lines.size()) {
        lines.insert(lines.begin(), "[Desktop Entry]");
        group_start = 0;
    }
    // The group runs until the next line that begins with '['. Keys in other groups are never
    // touched.
    std::size_t group_end = group_start + 1;
    while (group_end < lines.size() && !(lines[group_end].size() > 0 && lines[group_end][0] == '[')) ++group_end;

    bool has_exec = false, has_mime = false;
    // Every Exec line in the group is replaced and every MimeType line gets the type merged in.
    // Other lines keep their text and order.
    for (std::size_t i = group_start + 1; i < group_end; ++i) {
        const std::string key = key_of(lines[i]);
        if (key == "Exec") {
            lines[i] = "Exec=" + exec_value;
            has_exec = true;
        } else if (key == "MimeType") {
            lines[i] = "MimeType=" + with_mime_type(value_of(lines[i]), mime_type);
            has_mime = true;
        }
    }
    std::vector<std::string> added;
    if (!has_exec) added.push_back("Exec=" + exec_value);
    if (!has_mime) added.push_back("MimeType=" + mime_type);
    // New lines go after the group's last non-empty line.
    std::size_t insert_at = group_end;
    while (insert_at > group_start + 1 && lines[insert_at - 1].empty()) --insert_at;
    // Nothing is inserted when both keys were already present, because added is then empty.
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert_at), added.begin(), added.end());

    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

namespace {

// A failed start, a nonzero exit or empty output all count as "not ours", which leads to a new
// registration.
bool is_default_handler(const std::string& mime_type, const std::string& entry_name) {
    const ProcessOutcome query = run_program({"xdg-mime", "query", "default", mime_type}, true);
    if (query.spawn_error != 0 || query.exit_status != 0) return false;
    const std::string text = utf8_lossy(query.output);
    // Only the first line of the answer is compared, after a trailing '\r' and surrounding Unicode
    // white space are removed.
    std::string first_line = text.substr(0, text.find('\n'));
    if (!first_line.empty() && first_line.back() == '\r') first_line.pop_back();
    return !text.empty() && trim_unicode_whitespace(first_line) == entry_name;
}

bool register_scheme(const SchemeHandlerSetup& setup, const std::string& entry_name, const std::string& mime_type) {
    // Made, when missing, by the writer, beneath folders it judged.
    const fs::path applications = setup.data_home / "applications";
    const fs::path entry_path = applications / entry_name;
    // The path from the AppImage setting takes precedence over the executable path, so the desktop
    // launches the file the user actually runs.
    const std::string program = setup.appimage ? *setup.appimage : setup.executable.string();
    // Rereads the current file each time, so registering several schemes one after another merges
    // all their MIME types into a single entry.
    const std::string text =
        desktop_entry_text(read_file_bytes(entry_path), setup.product_name, desktop_exec_value(program), mime_type);
    if (write_atomic(entry_path, text)) return false;

    const ProcessOutcome update = run_program({"update-desktop-database", applications.string()}, false);
    // A missing update-desktop-database (ENOENT) is tolerated, and its exit status is never
    // checked.
    if (update.spawn_error != 0 && update.spawn_error != ENOENT) return false;

    const ProcessOutcome set_default = run_program({"xdg-mime", "default", entry_name, mime_type}, false);
    // Success here depends only on starting xdg-mime, not on its exit status.
    return set_default.spawn_error == 0;
}

}  // namespace

// Each scheme is checked separately. The result is already_registered only when every scheme was
// already ours, which includes an empty scheme list.
SchemeHandlerOutcome ensure_scheme_handler(const SchemeHandlerSetup& setup) {
    const std::string entry_name = handler_entry_name(setup.executable);
    bool registered_any = false;
    for (const auto& scheme : setup.schemes) {
        const std::string mime_type = "x-scheme-handler/" + scheme;
        if (is_default_handler(mime_type, entry_name)) continue;
        if (!register_scheme(setup, entry_name, mime_type)) return SchemeHandlerOutcome::failed;
        registered_any = true;
    }
    return registered_any ? SchemeHandlerOutcome::registered : SchemeHandlerOutcome::already_registered;
}

std::optional<fs::path> current_executable() {
    std::error_code error;
    // Reads the Linux /proc link of the running process. A failed read or an empty result gives no
    // path.
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) return std::nullopt;
    return path;
}

}  // namespace zv
