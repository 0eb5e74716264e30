/*
 * Turns a named command from the page, with its JSON arguments, into a call of the C++ body bound
 * to it. Each binding is checked at compile time against its row in kCommands: the name must
 * exist, and the number of arguments, their types and the quick or task kind must match. At run
 * time read_args validates each named argument through read_command_arg and converts it to the
 * body's parameter type, stopping at the first refusal. run_quick then calls the body and answers
 * at once, while start_task hands a coroutine to the runtime that answers when the body finishes.
 * Both routes turn exceptions into rejection texts.
 */
#include "lib/dispatcher.h"

#include "api/store.h"
#include "auth/account.h"
#include "auth/signin.h"
#include "cache/json_cache.h"
#include "commands/bootstrap.h"
#include "commands/core_commands.h"
#include "commands/install_commands.h"
#include "commands/launcher_commands.h"
#include "commands/settings_commands.h"
#include "commands/update_commands.h"
#include "ground/unicode_text.h"
#include "host/app.h"
#include "download/download_queue.h"
#include "launch/play_native.h"
#include "launch/play_web.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace zv {

namespace {

// These two asserts fix the table at 32 commands, 13 of them quick, so adding or retyping a row
// fails to compile until they are updated.
static_assert(std::size(kCommands) == 32);
static_assert([] {
    std::size_t quick = 0;
    for (const auto& command : kCommands) quick += command.kind == CommandKind::quick;
    return quick;
}() == 13);

// ---- refusal texts ---------------------------------------------------------------------

// A text as the JSON reader quotes it in its messages.
std::string quoted_for_message(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        unsigned code = 0;
        if (c < 0x20 || c == 0x7F) {
            code = c;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            code = static_cast<unsigned char>(text[++i]);
        } else {
            out += static_cast<char>(c);
            continue;
        }
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "\\u{%x}", code);
        out += buffer;
    }
    return out + "\"";
}

// Shortest round-trip digits, written with a decimal point or as "de±x" like the JSON
// reader's own messages ("1.5", "1000.0", "1e16", "1.2e-7").
std::string float_for_message(double value) {
    char buffer[64];
    // Uses the shortest scientific form and then rebuilds the text. Example: 1000.0 gives "1e+03",
    // so digits "1", exponent 3, point 4, printed as "1000.0". 0.001 gives point -2, printed as
    // "0.001". 1.2e-7 gives point -6, which is outside the range for a plain decimal, so it is
    // printed as "1.2e-7".
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (ec != std::errc()) return "NaN";
    std::string text(buffer, end);
    std::string sign;
    if (!text.empty() && text[0] == '-') {
        sign = "-";
        text.erase(0, 1);
    }
    const std::size_t e = text.find('e');
    std::string digits = text.substr(0, e);
    std::erase(digits, '.');
    const int exponent = std::stoi(text.substr(e + 1));
    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    std::string out;
    // Plain notation is used for up to 16 digits before the point or up to four zeros after it;
    // anything else uses the exponent form.
    if (exponent >= 0 && point <= 16) {
        if (point >= length) {
            out = digits + std::string(static_cast<std::size_t>(point - length), '0') + ".0";
        } else {
            out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
        }
    } else if (point <= 0 && point > -5) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (length == 1) {
        out = digits + "e" + std::to_string(exponent);
    } else {
        out = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(exponent);
    }
    return sign + out;
}

std::string describe_value(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case json::value_t::number_float: return "floating point `" + float_for_message(value.get<double>()) + "`";
        case json::value_t::string: return "string " + quoted_for_message(value.get_ref<const std::string&>());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

// Example: the integer 5 expected as "a string" gives "invalid type: integer `5`, expected a
// string".
std::string type_error(const json& found, std::string_view expected) {
    return "invalid type: " + describe_value(found) + ", expected " + std::string(expected);
}

bool is_optional(ArgType type) {
    return type == ArgType::optional_text || type == ArgType::optional_boolean || type == ArgType::optional_u32;
}

}  // namespace

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::variant<json, std::string> read_command_arg(const CommandCall& call, std::string_view command, const ArgRule& arg) {
    const auto refuse = [&](const std::string& reason) {
        return std::variant<json, std::string>(std::in_place_index<1>, invalid_args_text(arg.name, command, reason));
    };
    // A bytes payload is refused for any argument, including optional ones, because named keys
    // cannot be read from it.
    if (std::holds_alternative<std::string>(call.args)) {
        return refuse("command " + std::string(command) + " expected a value for key " + std::string(arg.name) +
                      " but the IPC call used a bytes payload");
    }
    const json& args = std::get<json>(call.args);
    const json* value = nullptr;
    // Arguments that are not a JSON object behave as if every key were missing.
    if (args.is_object()) {
        if (auto it = args.find(arg.name); it != args.end()) value = &*it;
    }
    // A null value counts as absent only for the optional types. For text or boolean it reaches
    // the type check and is refused there, and the any type passes null through.
    if (!value || (value->is_null() && is_optional(arg.type))) {
        if (is_optional(arg.type)) return json(nullptr);
        return refuse("command " + std::string(command) + " missing required key " + std::string(arg.name));
    }
    switch (arg.type) {
        case ArgType::text:
        case ArgType::optional_text:
            if (!value->is_string()) return refuse(type_error(*value, "a string"));
            return *value;
        case ArgType::boolean:
        case ArgType::optional_boolean:
            if (!value->is_boolean()) return refuse(type_error(*value, "a boolean"));
            return *value;
        case ArgType::optional_u32:
            // A floating value such as 1.0 is refused as a wrong type, not converted. An integer
            // is refused when it is below 0 or above 4294967295, for both signed and unsigned JSON
            // integers.
            if (!value->is_number_integer()) return refuse(type_error(*value, "u32"));
            if (value->is_number_unsigned() ? value->get<std::uint64_t>() > 0xFFFFFFFFull
                                            : value->get<std::int64_t>() < 0 || value->get<std::int64_t>() > 0xFFFFFFFFll) {
                return refuse("invalid value: " + describe_value(*value) + ", expected u32");
            }
            return *value;
        case ArgType::any:
            return *value;
    }
    return *value;
}

namespace {

// ---- binding bodies to table rows ------------------------------------------------------

template <std::size_t N>
struct CommandName {
    // Holds a string literal as a structural value so it can be a template argument. N counts the
    // terminating zero, which view() leaves out.
    char chars[N]{};
    constexpr CommandName(const char (&text)[N]) {
        for (std::size_t i = 0; i < N; ++i) chars[i] = text[i];
    }
    constexpr std::string_view view() const { return {chars, N - 1}; }
};

// Runs only at compile time, so the throw turns a name missing from the table into a compile error
// inside bind.
consteval std::size_t table_index(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kCommands); ++i) {
        if (kCommands[i].name == name) return i;
    }
    throw "not a command of the table";
}

// Recognises an asio::awaitable result and exposes what it yields; this is how bind tells task
// bodies from quick ones.
template <class T>
struct IsTask : std::false_type {};
template <class T, class E>
struct IsTask<asio::awaitable<T, E>> : std::true_type {
    using value_type = T;
};

template <class F>
struct BodyTraits;
// Only plain function pointers whose first parameter is App& are supported. The parameter types
// are stripped of references and const so they can be stored in a tuple.
template <class R, class... Ps>
struct BodyTraits<R (*)(App&, Ps...)> {
    using result = R;
    using args = std::tuple<std::remove_cvref_t<Ps>...>;
};

template <class T>
constexpr bool always_false = false;

// The C++ type a body takes for each argument type.
template <class T>
consteval ArgType arg_type_of() {
    if constexpr (std::is_same_v<T, std::string>) return ArgType::text;
    else if constexpr (std::is_same_v<T, bool>) return ArgType::boolean;
    else if constexpr (std::is_same_v<T, std::optional<std::string>>) return ArgType::optional_text;
    else if constexpr (std::is_same_v<T, std::optional<bool>>) return ArgType::optional_boolean;
    else if constexpr (std::is_same_v<T, std::optional<std::uint32_t>>) return ArgType::optional_u32;
    else if constexpr (std::is_same_v<T, json>) return ArgType::any;
    else static_assert(always_false<T>, "unsupported argument type");
}

// Compares each body parameter with the table argument at the same position, folded with &&.
template <std::size_t Index, class Args, std::size_t... I>
consteval bool args_match(std::index_sequence<I...>) {
    return ((kCommands[Index].args[I].type == arg_type_of<std::tuple_element_t<I, Args>>()) && ...);
}

// Expects a value that read_command_arg has already checked, so get cannot meet a wrong type. For
// the optional types, null becomes std::nullopt.
template <class T>
T arg_from_json(json value) {
    if constexpr (std::is_same_v<T, json>) {
        return value;
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
        return value.get<T>();
    } else {
        if (value.is_null()) return std::nullopt;
        return value.get<typename T::value_type>();
    }
}

// Reads the arguments in table order; the first refusal ends the reading.
template <std::size_t Index, class Args, std::size_t... I>
std::optional<Args> read_args(const CommandCall& call, std::string& refusal, std::index_sequence<I...>) {
    Args args;
    const auto read_one = [&](auto& slot, const ArgRule& rule) {
        auto value = read_command_arg(call, kCommands[Index].name, rule);
        if (auto* text = std::get_if<std::string>(&value)) {
            refusal = std::move(*text);
            return false;
        }
        slot = arg_from_json<std::remove_cvref_t<decltype(slot)>>(std::move(std::get<json>(value)));
        return true;
    };
    (void)read_one;  // unused by commands without arguments
    // The && fold runs left to right and stops at the first false, so later arguments are not read
    // once one is refused.
    if (!(read_one(std::get<I>(args), kCommands[Index].args[I]) && ...)) return std::nullopt;
    return args;
}

void answer(CommandReply& reply, json value) { reply.resolve(std::move(value)); }
// A Result<json> resolves with its value, and an error result rejects with its error.
void answer(CommandReply& reply, Result<json> result) {
    if (result) reply.resolve(std::move(result).value());
    else reply.reject_error(result.error());
}
// The Result<void> overload resolves with null on success.
[[maybe_unused]] void answer(CommandReply& reply, const Result<void>& result) {
    if (result) reply.resolve(nullptr);
    else reply.reject_error(result.error());
}

std::string failure_text(std::string_view command, const char* what) {
    return "command " + std::string(command) + " failed: " + what;
}

// Argument refusals and exceptions from the body both become rejection texts. A void body resolves
// with null.
template <std::size_t Index, auto Body>
void run_quick(App& app, CommandCall call) {
    using Traits = BodyTraits<decltype(Body)>;
    using Args = typename Traits::args;
    std::string refusal;
    auto args = read_args<Index, Args>(call, refusal, std::make_index_sequence<std::tuple_size_v<Args>>{});
    if (!args) {
        call.reply->reject_text(std::move(refusal));
        return;
    }
    try {
        auto invoke = [&](auto&... values) { return Body(app, std::move(values)...); };
        if constexpr (std::is_void_v<typename Traits::result>) {
            std::apply(invoke, *args);
            call.reply->resolve(nullptr);
        } else {
            answer(*call.reply, std::apply(invoke, *args));
        }
    } catch (const std::exception& e) {
        call.reply->reject_text(failure_text(kCommands[Index].name, e.what()));
    } catch (...) {
        call.reply->reject_text(failure_text(kCommands[Index].name, "unknown error"));
    }
}

template <std::size_t Index, auto Body>
Task<void> run_task(App& app, CommandCall call) {
    using Traits = BodyTraits<decltype(Body)>;
    using Args = typename Traits::args;
    using Value = typename IsTask<typename Traits::result>::value_type;
    std::string refusal;
    auto args = read_args<Index, Args>(call, refusal, std::make_index_sequence<std::tuple_size_v<Args>>{});
    if (!args) {
        call.reply->reject_text(std::move(refusal));
        co_return;
    }
    // The failure text is kept while inside the catch and the rejection is sent after the try
    // block has ended.
    std::optional<std::string> failure;
    try {
        auto invoke = [&](auto&... values) { return Body(app, std::move(values)...); };
        if constexpr (std::is_void_v<Value>) {
            co_await std::apply(invoke, *args);
            call.reply->resolve(nullptr);
        } else {
            answer(*call.reply, co_await std::apply(invoke, *args));
        }
    } catch (const std::exception& e) {
        failure = failure_text(kCommands[Index].name, e.what());
    } catch (...) {
        failure = failure_text(kCommands[Index].name, "unknown error");
    }
    if (failure) call.reply->reject_text(std::move(*failure));
}

template <std::size_t Index, auto Body>
void start_task(App& app, CommandCall call) {
    // The name is copied before the call is moved into the lambda, so it is still readable when it
    // is passed to spawn_task. The lambda holds app by reference, so the App must outlive the
    // task.
    const std::string name = call.name;
    app.runtime().spawn_task(name, [&app, call = std::move(call)] { return run_task<Index, Body>(app, call); });
}

// A plain function pointer keeps the binding usable in a constexpr array.
struct CommandBinding {
    std::string_view name;
    void (*run)(App&, CommandCall);
};

// One row: a command of the table and its body. The body's parameters after App& must be
// the table's argument types in order (text: std::string, boolean: bool, optional text:
// std::optional<std::string>, optional boolean: std::optional<bool>, optional unsigned:
// std::optional<std::uint32_t>, any: json). A quick body returns json, Result<json>,
// Result<void> or void; a task body returns Task<> of one of these.
template <CommandName Name, auto Body>
consteval CommandBinding bind() {
    // Every check in bind happens during compilation. A wrong name, argument count, argument type
    // or kind stops the build with the message given here.
    constexpr std::size_t index = table_index(Name.view());
    using Traits = BodyTraits<decltype(Body)>;
    using Args = typename Traits::args;
    static_assert(std::tuple_size_v<Args> == kCommands[index].arg_count, "argument count differs from the table");
    static_assert(args_match<index, Args>(std::make_index_sequence<std::tuple_size_v<Args>>{}),
                  "argument types differ from the table");
    constexpr bool is_task = IsTask<typename Traits::result>::value;
    static_assert(is_task == (kCommands[index].kind == CommandKind::task), "command kind differs from the table");
    if constexpr (is_task) return {kCommands[index].name, &start_task<index, Body>};
    else return {kCommands[index].name, &run_quick<index, Body>};
}

// The commands whose bodies are built.
constexpr CommandBinding kBindings[] = {
    bind<"api_catalog", &api_catalog>(),
    bind<"api_game", &api_game>(),
    bind<"api_home", &api_home>(),
    bind<"api_library", &api_library>(),
    bind<"auth_device_start", &auth_device_start_command>(),
    bind<"auth_login", &auth_login>(),
    bind<"auth_logout", &auth_logout>(),
    bind<"auth_me", &auth_me>(),
    bind<"cache_clear", &cache_clear>(),
    bind<"cache_get", &cache_get_command>(),
    bind<"cache_info", &cache_info>(),
    bind<"library_set", &library_set>(),
    bind<"play_game", &play_game>(),
    bind<"play_web", &play_web>(),
    bind<"auth_device_cancel", &commands::auth_device_cancel>(),
    bind<"bootstrap", &commands::bootstrap>(),
    bind<"dl_cancel", &dl_cancel>(),
    bind<"dl_dismiss", &dl_dismiss>(),
    bind<"dl_pause", &dl_pause>(),
    bind<"dl_resume", &commands::dl_resume>(),
    bind<"install_game", &commands::install_game>(),
    bind<"launcher_check_update", &commands::launcher_check_update>(),
    bind<"launcher_install_update", &commands::launcher_install_update>(),
    bind<"open_external", &commands::open_external>(),
    bind<"open_game_folder", &commands::open_game_folder>(),
    bind<"pick_folder", &commands::pick_folder>(),
    bind<"settings_set", &commands::settings_set>(),
    bind<"ui_log", &commands::ui_log>(),
    bind<"uninstall_game", &commands::uninstall_game>(),
    bind<"verify_game", &commands::verify_game>(),
    bind<"check_game_updates", &commands::check_game_updates>(),
    bind<"update_game", &commands::update_game>(),
};

}  // namespace

// A linear search over kBindings, where the first row whose name matches is used. The call is
// moved into its runner, so it must not be used after a true result.
bool dispatch_command(App& app, CommandCall call) {
    for (const CommandBinding& binding : kBindings) {
        if (binding.name == call.name) {
            binding.run(app, std::move(call));
            return true;
        }
    }
    return false;
}

}  // namespace zv
