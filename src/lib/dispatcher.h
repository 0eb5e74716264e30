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

struct ArgRule {
    std::string_view name;
    ArgType type = ArgType::text;
};

struct CommandShape {
    static constexpr std::size_t kMaxArgs = 6;
    std::string_view name;
    CommandKind kind = CommandKind::quick;
    std::array<ArgRule, kMaxArgs> args{};
    std::size_t arg_count = 0;
};

constexpr CommandShape command_shape(std::string_view name, CommandKind kind, std::initializer_list<ArgRule> args = {}) {
    CommandShape shape{name, kind, {}, args.size()};
    std::size_t i = 0;
    for (const ArgRule& arg : args) shape.args[i++] = arg;
    return shape;
}

namespace command_table_detail {
using enum CommandKind;
using enum ArgType;
// Every command of the page, its named arguments in reading order, and its kind.
inline constexpr CommandShape kCommands[] = {
    command_shape("api_catalog", task,
                  {{"q", optional_text}, {"tag", optional_text}, {"platform", optional_text},
                   {"sort", optional_text}, {"page", optional_u32}, {"cached", optional_boolean}}),
    command_shape("api_game", task, {{"slug", text}}),
    command_shape("api_home", task),
    command_shape("api_library", task),
    command_shape("auth_device_cancel", quick),
    command_shape("auth_device_start", task),
    command_shape("auth_login", task, {{"login", text}, {"password", text}}),
    command_shape("auth_logout", task),
    command_shape("auth_me", task),
    command_shape("bootstrap", quick),
    command_shape("cache_clear", task),
    command_shape("cache_get", quick, {{"key", text}}),
    command_shape("cache_info", task),
    command_shape("check_game_updates", task),
    command_shape("dl_cancel", quick, {{"slug", text}}),
    command_shape("dl_dismiss", quick, {{"slug", text}}),
    command_shape("dl_pause", quick, {{"slug", text}}),
    command_shape("dl_resume", quick, {{"slug", text}}),
    command_shape("install_game", task, {{"slug", text}, {"force", optional_boolean}}),
    command_shape("launcher_check_update", task),
    command_shape("launcher_install_update", task),
    command_shape("library_set", task, {{"slug", text}, {"owned", boolean}}),
    command_shape("open_external", quick, {{"url", text}}),
    command_shape("open_game_folder", quick, {{"slug", text}}),
    command_shape("pick_folder", task),
    command_shape("play_game", quick, {{"slug", text}}),
    command_shape("play_web", task, {{"slug", text}, {"title", text}, {"url", text}}),
    command_shape("settings_set", quick, {{"patch", any}}),
    command_shape("ui_log", quick, {{"msg", text}}),
    command_shape("uninstall_game", task, {{"slug", text}}),
    command_shape("update_game", quick, {{"slug", text}}),
    command_shape("verify_game", task, {{"slug", text}}),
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
                                                 const ArgRule& arg);

}  // namespace zv
