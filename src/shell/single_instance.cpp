#include "shell/single_instance.h"

#include <gio/gio.h>

#include <memory>
#include <utility>

namespace zv {
namespace {

constexpr const char* kIntrospection =
    "<node>"
    "  <interface name='org.SingleInstance.DBus'>"
    "    <method name='ExecuteCallback'>"
    "      <arg name='argv' type='as' direction='in'/>"
    "      <arg name='cwd' type='s' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

struct Guard {
    HandOverReceiver receiver;
    enum { kWaiting, kAcquired, kLost } name_state = kWaiting;
};

// The name this process owns, kept for release_single_instance_guard (UI thread only).
struct Owned {
    GDBusConnection* bus = nullptr;
    guint object = 0;
    guint owner = 0;
};
Owned owned;

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) noexcept {
    auto* guard = static_cast<Guard*>(data);
    if (g_strcmp0(method, kSingleInstanceMethod) != 0 || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ass)"))) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "unknown method");
        return;
    }
    std::vector<std::string> argv;
    std::string cwd;
    try {
        GVariantIter* items = nullptr;
        const gchar* dir = nullptr;
        g_variant_get(parameters, "(as&s)", &items, &dir);
        const gchar* item = nullptr;
        while (g_variant_iter_next(items, "&s", &item)) argv.emplace_back(item);
        g_variant_iter_free(items);
        cwd = dir ? dir : "";
        if (guard->receiver) guard->receiver(std::move(argv), std::move(cwd));
    } catch (...) {
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) noexcept {
    static_cast<Guard*>(data)->name_state = Guard::kAcquired;
}

void on_name_lost(GDBusConnection*, const gchar*, gpointer data) noexcept {
    auto* guard = static_cast<Guard*>(data);
    // Only the answer to our own claim matters; the name is never given up afterwards.
    if (guard->name_state == Guard::kWaiting) guard->name_state = Guard::kLost;
}

std::string take_error(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

}  // namespace

void release_single_instance_guard() {
    if (owned.owner == 0) return;
    // Unowning a name that was acquired asks the bus to release it and waits for the answer.
    g_bus_unown_name(std::exchange(owned.owner, 0));
    g_dbus_connection_unregister_object(owned.bus, std::exchange(owned.object, 0));
    g_dbus_connection_flush_sync(owned.bus, nullptr, nullptr);
}

std::string single_instance_bus_name(std::string_view identifier) {
    return std::string(identifier) + ".SingleInstance";
}

std::string single_instance_object_path(std::string_view bus_name) {
    std::string path = "/";
    for (char c : bus_name) path += c == '.' ? '/' : c == '-' ? '_' : c;
    return path;
}

GuardOutcome start_single_instance_guard(std::string_view identifier, const std::vector<std::string>& argv,
                                         HandOverReceiver receiver) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return {GuardOutcome::kUnguarded, {}};
    }
    const std::string name = single_instance_bus_name(identifier);
    const std::string path = single_instance_object_path(name);

    // Lives as long as the process: the name and the object stay registered until exit.
    auto* guard = new Guard{std::move(receiver)};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};
    const guint object = g_dbus_connection_register_object(bus, path.c_str(), node->interfaces[0], &vtable, guard,
                                                           nullptr, &error);
    g_dbus_node_info_unref(node);
    if (object == 0) {
        g_clear_error(&error);
        return {GuardOutcome::kUnguarded, {}};
    }

    const guint owner = g_bus_own_name_on_connection(bus, name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                                     on_name_acquired, on_name_lost, guard, nullptr);
    while (guard->name_state == Guard::kWaiting) g_main_context_iteration(nullptr, TRUE);
    if (guard->name_state == Guard::kAcquired) {
        owned = {bus, object, owner};
        return {GuardOutcome::kRunning, {}};
    }

    // The name is taken, or the bus went away while we asked.
    g_bus_unown_name(owner);
    g_dbus_connection_unregister_object(bus, object);
    if (g_dbus_connection_is_closed(bus)) return {GuardOutcome::kUnguarded, {}};

    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const auto& arg : argv) {
        // D-Bus strings must be UTF-8; an argument that is not is sent with replacements.
        gchar* valid = g_utf8_make_valid(arg.c_str(), static_cast<gssize>(arg.size()));
        g_variant_builder_add(&items, "s", valid);
        g_free(valid);
    }
    gchar* cwd = g_get_current_dir();
    gchar* valid_cwd = g_utf8_make_valid(cwd, -1);
    g_free(cwd);
    GVariant* result =
        g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), kSingleInstanceInterface, kSingleInstanceMethod,
                                    g_variant_new("(ass)", &items, valid_cwd), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                    nullptr, &error);
    g_free(valid_cwd);
    if (!result) return {GuardOutcome::kFailed, take_error(error)};
    g_variant_unref(result);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return {GuardOutcome::kHandedOver, {}};
}

}  // namespace zv
