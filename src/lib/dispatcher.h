// The one handler of the page's commands: matches the 32 command names, reads their
// named arguments, answers quick commands on the receiving thread and starts task
// commands on the runtime. The table below names every command with its arguments and
// kind; dispatcher.cpp binds each command whose body exists to its table row.
#pragma once

#include "ground/json.h"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace zv {

class App;
struct CommandCall;

enum class CommandKind { quick, task };

enum class ArgType {
    text,              // a JSON text; missing or null is an error
    boolean,           // true or false; missing or null is an error
    optional_text,     // a JSON text, or nothing when missing or null
    optional_boolean,  // true or false, or nothing when missing or null
    optional_u32,      // an integer 0..4294967295, or nothing when missing or null
    any,               // any JSON value, null included; missing is an error
};

struct ArgSpec {
    std::string_view name;
    ArgType type = ArgType::text;
};

struct CommandSpec {
    static constexpr std::size_t kMaxArgs = 6;
    std::string_view name;
    CommandKind kind = CommandKind::quick;
    std::array<ArgSpec, kMaxArgs> args{};
    std::size_t arg_count = 0;
};

constexpr CommandSpec command_spec(std::string_view name, CommandKind kind, std::initializer_list<ArgSpec> args = {}) {
    CommandSpec spec{name, kind, {}, args.size()};
    std::size_t i = 0;
    for (const ArgSpec& arg : args) spec.args[i++] = arg;
    return spec;
}

namespace command_table_detail {
using enum CommandKind;
using enum ArgType;
// Every command of the page, its named arguments in reading order, and its kind.
inline constexpr CommandSpec kCommands[] = {
    command_spec("api_catalog", task,
                 {{"q", optional_text}, {"tag", optional_text}, {"platform", optional_text},
                  {"sort", optional_text}, {"page", optional_u32}, {"cached", optional_boolean}}),
    command_spec("api_game", task, {{"slug", text}}),
    command_spec("api_home", task),
    command_spec("api_library", task),
    command_spec("auth_device_cancel", quick),
    command_spec("auth_device_start", task),
    command_spec("auth_login", task, {{"login", text}, {"password", text}}),
    command_spec("auth_logout", task),
    command_spec("auth_me", task),
    command_spec("bootstrap", quick),
    command_spec("cache_clear", task),
    command_spec("cache_get", quick, {{"key", text}}),
    command_spec("cache_info", task),
    command_spec("check_game_updates", task),
    command_spec("dl_cancel", quick, {{"slug", text}}),
    command_spec("dl_dismiss", quick, {{"slug", text}}),
    command_spec("dl_pause", quick, {{"slug", text}}),
    command_spec("dl_resume", quick, {{"slug", text}}),
    command_spec("install_game", task, {{"slug", text}, {"force", optional_boolean}}),
    command_spec("launcher_check_update", task),
    command_spec("launcher_install_update", task),
    command_spec("library_set", task, {{"slug", text}, {"owned", boolean}}),
    command_spec("open_external", quick, {{"url", text}}),
    command_spec("open_game_folder", quick, {{"slug", text}}),
    command_spec("pick_folder", task),
    command_spec("play_game", quick, {{"slug", text}}),
    command_spec("play_web", task, {{"slug", text}, {"title", text}, {"url", text}}),
    command_spec("settings_set", quick, {{"patch", any}}),
    command_spec("ui_log", quick, {{"msg", text}}),
    command_spec("uninstall_game", task, {{"slug", text}}),
    command_spec("update_game", quick, {{"slug", text}}),
    command_spec("verify_game", task, {{"slug", text}}),
};
}  // namespace command_table_detail

using command_table_detail::kCommands;

// Returns false for a name that is unknown or whose body is not built yet (the shell then
// answers command_not_found_text). Otherwise the call has been answered (quick) or its
// task started (task).
bool dispatch_command(App& app, CommandCall call);

// "Command {} not found"
std::string command_not_found_text(std::string_view name);

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

// Reads one named argument of a call: its JSON value (null for an absent optional one),
// or the shell's refusal text.
std::variant<json, std::string> read_command_arg(const CommandCall& call, std::string_view command,
                                                 const ArgSpec& arg);

}  // namespace zv
