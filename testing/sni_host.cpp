// lantern-sni-host: a stand-in status-notifier host for GUI tests.
//
//   lantern-sni-host serve READY_FILE   owns org.kde.StatusNotifierWatcher, reports a host, keeps
//                                       the registered items; writes READY_FILE once it owns the
//                                       name; runs until terminated
//   lantern-sni-host click LABEL        clicks the menu item LABEL of the first registered item
//   lantern-sni-host items              prints the registered items, one a line
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// GDBus dispatches by this description: calls and property reads it does not declare are rejected
// before they reach the handlers below, and argument types are checked against it.
const char* const watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Filled only in the serving process, in order of registration; the click and items commands run
// as separate processes and read the list over the bus.
std::vector<std::string> items;
std::string ready_file;

// Handles both declared methods. Registering a host needs no bookkeeping, because a host is always
// reported as present, so it goes straight to the empty reply.
void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
             const gchar* method, GVariant* params, GDBusMethodInvocation* call, gpointer) {
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* arg = nullptr;
        // The "&s" format borrows the text from params, so it is copied into a string before being
        // kept.
        g_variant_get(params, "(&s)", &arg);
        // An item names its object path (then the sender is its bus name) or its bus name.
        std::string item = arg[0] == '/' ? std::string(sender) + arg : std::string(arg);
        items.push_back(item);
        g_dbus_connection_emit_signal(
            bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
            "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()), nullptr);
    }
    // Each call needs exactly one reply, or the caller waits until its timeout.
    g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                 GError**, gpointer) {
    if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0)
        return g_variant_new_boolean(TRUE);
    if (std::strcmp(name, "ProtocolVersion") == 0)
        return g_variant_new_int32(0);
    // Only the item list is left among the declared properties, so no name check is needed here.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& i : items)
        g_variant_builder_add(&b, "s", i.c_str());
    return g_variant_builder_end(&b);
}

// Returns only if the main loop ends, which nothing here requests; the process stops by a signal
// or through the name-lost handler. GDBus calls the three handlers in this order of purpose: bus
// connected, name acquired, name lost.
int serve() {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
    // Static so that the lambda below can use it without a capture; a capturing lambda would not
    // convert to the C callback type. The node info travels as user data for the same reason.
    static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
    g_bus_own_name(
        G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection* bus, const gchar*, gpointer data) {
            // The object is exported before the name is requested, so a client that sees the name
            // can already call it.
            g_dbus_connection_register_object(bus, "/StatusNotifierWatcher",
                                              static_cast<GDBusNodeInfo*>(data)->interfaces[0],
                                              &vtable, nullptr, nullptr, nullptr);
        },
        [](GDBusConnection*, const gchar*, gpointer) {
            // Written only once the name is owned, so a test that waits for this file can start
            // its program without racing the watcher.
            g_file_set_contents(ready_file.c_str(), "ready", -1, nullptr);
        },
        [](GDBusConnection*, const gchar*, gpointer) {
            // Also reached when there is no session bus or another process already holds the name.
            std::fprintf(stderr, "lantern-sni-host: could not own the watcher name\n");
            std::exit(1);
        },
        info, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}

GDBusConnection* bus_or_die() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "lantern-sni-host: %s\n", error->message);
        std::exit(1);
    }
    return bus;
}

// Reads one property with a three-second limit and ends the process on failure, so callers need no
// null check. The caller owns the returned value and must unref it.
GVariant* get_property(GDBusConnection* bus, const char* dest, const char* path, const char* iface,
                       const char* name) {
    GError* error = nullptr;
    GVariant* r =
        g_dbus_connection_call_sync(bus, dest, path, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", iface, name), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    if (!r) {
        std::fprintf(stderr, "lantern-sni-host: %s\n", error->message);
        std::exit(1);
    }
    GVariant* v = nullptr;
    // The reply is a tuple holding a variant; this unwraps both layers and takes a new reference,
    // which stays valid after the reply is released.
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
}

std::vector<std::string> registered(GDBusConnection* bus) {
    GVariant* v = get_property(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                               "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
    std::vector<std::string> out;
    GVariantIter it;
    g_variant_iter_init(&it, v);
    const gchar* s = nullptr;
    // The strings are borrowed from v, so they are copied before v is released.
    while (g_variant_iter_next(&it, "&s", &s))
        out.emplace_back(s);
    g_variant_unref(v);
    return out;
}

// Finds the id of the menu entry with `label` in a GetLayout tree.
bool find_label(GVariant* node, const char* label, gint32* id) {
    gint32 node_id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    // A layout node is its id, its properties and its children, each child boxed in a variant. The
    // "@" formats hand out new references, released at the end.
    g_variant_get(node, "(i@a{sv}@av)", &node_id, &props, &children);
    bool found = false;
    const gchar* text = nullptr;
    // The match is exact and case-sensitive, and entries without a text label, such as separators,
    // are passed over. The parent is tested before its children, so the first match in menu order
    // wins.
    if (g_variant_lookup(props, "label", "&s", &text) && std::strcmp(text, label) == 0) {
        *id = node_id;
        found = true;
    }
    GVariantIter it;
    g_variant_iter_init(&it, children);
    GVariant* child = nullptr;
    // Testing found first matters: once a match is made, no further child is fetched, so none is
    // left without its unref.
    while (!found && g_variant_iter_next(&it, "v", &child)) {
        found = find_label(child, label, id);
        g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return found;
}

// Works as a tray host would: finds the item, asks it for its menu object, reads the menu tree,
// then sends a click for the matching entry's id. Returns 0 once the program has answered the
// click event, which does not show that the resulting action has finished.
int click(const char* label) {
    GDBusConnection* bus = bus_or_die();
    auto list = registered(bus);
    if (list.empty()) {
        std::fprintf(stderr, "lantern-sni-host: no item registered\n");
        return 1;
    }
    const std::string& item = list.front();
    // Undoes the joining done at registration. Bus names contain no slash, so ":1.42/org/x" splits
    // into ":1.42" and "/org/x", while a plain "org.example.App" has no slash, is used whole and
    // gets the conventional object path.
    const auto slash = item.find('/');
    std::string dest = item.substr(0, slash);
    std::string path = slash == std::string::npos ? "/StatusNotifierItem" : item.substr(slash);
    GVariant* menu =
        get_property(bus, dest.c_str(), path.c_str(), "org.kde.StatusNotifierItem", "Menu");
    std::string menu_path = g_variant_get_string(menu, nullptr);
    g_variant_unref(menu);
    GError* error = nullptr;
    // Parent 0 is the menu's root, depth -1 asks for all levels, and the empty name list asks for
    // all properties, so labels in submenus are included.
    GVariant* layout = g_dbus_connection_call_sync(
        bus, dest.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    if (!layout) {
        std::fprintf(stderr, "lantern-sni-host: %s\n", error->message);
        return 1;
    }
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
    gint32 id = 0;
    bool found = find_label(root, label, &id);
    g_variant_unref(root);
    g_variant_unref(layout);
    if (!found) {
        std::fprintf(stderr, "lantern-sni-host: no menu item %s\n", label);
        return 1;
    }
    // The id comes from the layout just read; a program that rebuilds its menu in between may have
    // given its entries other ids.
    GVariant* r = g_dbus_connection_call_sync(
        bus, dest.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    if (!r) {
        std::fprintf(stderr, "lantern-sni-host: %s\n", error->message);
        return 1;
    }
    g_variant_unref(r);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "serve") == 0) {
        // Must be set before serving starts, since the name-acquired handler reads it.
        ready_file = argv[2];
        return serve();
    }
    if (argc == 3 && std::strcmp(argv[1], "click") == 0)
        return click(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "items") == 0) {
        for (const auto& i : registered(bus_or_die()))
            std::printf("%s\n", i.c_str());
        return 0;
    }
    // Wrong usage exits with 2, so scripts can tell it from the 1 used for runtime failures.
    std::fprintf(stderr, "usage: lantern-sni-host serve READY_FILE | click LABEL | items\n");
    return 2;
}
