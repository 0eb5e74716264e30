#include "shell/single_instance.h"

#include "shell/gobject_ptr.h"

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
        g_autoptr(GVariantIter) items = nullptr;
        const gchar* dir = nullptr;
        g_variant_get(parameters, "(as&s)", &items, &dir);
        const gchar* item = nullptr;
        while (g_variant_iter_next(items, "&s", &item)) argv.emplace_back(item);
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

// The message of an error the caller owned, which is released here.
std::string take_error(GError* error) {
    g_autoptr(GError) owned = error;
    return owned ? owned->message : "unknown error";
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
    g_autoptr(GError) error = nullptr;
    // The bus reference is kept for the life of the process: the name and the object stay
    // registered on it until exit.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return {GuardOutcome::kUnguarded, {}};
    const std::string name = single_instance_bus_name(identifier);
    const std::string path = single_instance_object_path(name);

    // Lives as long as the process: the name and the object stay registered until exit.
    auto* guard = new Guard{std::move(receiver)};
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};
    const guint object = g_dbus_connection_register_object(bus, path.c_str(), node->interfaces[0], &vtable, guard,
                                                           nullptr, &error);
    if (object == 0) return {GuardOutcome::kUnguarded, {}};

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
        g_autofree gchar* valid = g_utf8_make_valid(arg.c_str(), static_cast<gssize>(arg.size()));
        g_variant_builder_add(&items, "s", valid);
    }
    g_autofree gchar* cwd = g_get_current_dir();
    g_autofree gchar* valid_cwd = g_utf8_make_valid(cwd, -1);
    g_autoptr(GVariant) result =
        g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), kSingleInstanceInterface, kSingleInstanceMethod,
                                    g_variant_new("(ass)", &items, valid_cwd), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                    nullptr, &error);
    if (!result) return {GuardOutcome::kFailed, take_error(g_steal_pointer(&error))};
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return {GuardOutcome::kHandedOver, {}};
}

}  // namespace zv
