// Makes the desktop send links of our URL scheme to this program: asks "xdg-mime" for the
// scheme's default handler and, when it is not ours, writes our desktop entry into the
// data home's "applications" folder and sets it as the default. Programs are run with
// argument vectors, never through a shell.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zv {

struct ProcessOutcome {
    int spawn_error = 0;   // errno of a start that failed; 0 when the program ran
    int exit_status = -1;  // the exit status, -1 when it did not exit normally
    std::string output;    // its standard output, when captured
};

// Runs a program found on PATH with these arguments and waits for it. Standard input and
// error are /dev/null; no other descriptor is inherited.
ProcessOutcome run_program(const std::vector<std::string>& argv, bool capture_output);

// The Exec value for a program path: quoted and escaped as desktop entries require, then " %u".
std::string desktop_exec_value(const std::string& program);

// "<executable name>-handler.desktop".
std::string handler_entry_name(const std::filesystem::path& executable);

// A new entry, or `existing` with its Exec line replaced and the MIME type added.
std::string desktop_entry_text(const std::optional<std::string>& existing, const std::string& product_name,
                               const std::string& exec_value, const std::string& mime_type);

struct SchemeHandlerSetup {
    std::filesystem::path executable;  // the running program
    std::optional<std::string> appimage;  // $APPIMAGE, used in Exec when set
    std::filesystem::path data_home;
    std::string product_name;
    std::vector<std::string> schemes;
};

enum class SchemeHandlerOutcome { already_registered, registered, failed };

// Queries the first scheme's handler; when it is not ours, registers every scheme.
SchemeHandlerOutcome ensure_scheme_handler(const SchemeHandlerSetup& setup);

// The path of the running executable, when it can be found.
std::optional<std::filesystem::path> current_executable();

}  // namespace zv
