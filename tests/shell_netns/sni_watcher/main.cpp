// A StatusNotifierWatcher with a host registered, as a panel runs it, for the tray tests: it owns the
// watcher's name on the session bus that DBUS_SESSION_BUS_ADDRESS names, takes the items that register and
// prints "registered SERVICE" for each on standard output. It ends on SIGTERM or SIGINT.

#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Serves the StatusNotifierWatcher interface on the session bus: main registers the object, takes
// the well-known name, announces a host and runs a main loop until SIGTERM or SIGINT. Incoming
// calls reach on_call, which appends each registered item to the shared Watcher list.
// on_get_property reads that list back out. The object must be registered before the name is
// requested, so that no call arrives at a missing path.
constexpr const char* watcher_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

// Items in registration order; duplicates are kept and announced again.
struct Watcher {
  std::vector<std::string> items;
};

void on_call(GDBusConnection* connection, const char* sender, const char*, const char*, const char* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* watcher = static_cast<Watcher*>(data);
  const char* service = nullptr;
  // Both methods take one string. "&s" borrows it from `parameters`, so it is valid only during
  // this call.
  g_variant_get(parameters, "(&s)", &service);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    // A path stands for the sender's own connection.
    const std::string item = service[0] == '/' ? std::string(sender) + service : std::string(service);
    watcher->items.push_back(item);
    std::printf("registered %s\n", item.c_str());
    std::fflush(stdout);
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", item.c_str()), nullptr);
  }
  // RegisterStatusNotifierHost falls through to this empty reply with nothing recorded.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                          GError**, gpointer data) {
  auto* watcher = static_cast<Watcher*>(data);
  // A host is always reported, so items treat a panel as present.
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // The pointers stay valid only while `items` is unchanged; the strv variant is built at once
  // from them.
  std::vector<const char*> names;
  for (const std::string& item : watcher->items) names.push_back(item.c_str());
  return g_variant_new_strv(names.data(), static_cast<gssize>(names.size()));
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "sni_watcher: %s\n", error->message);
    return 1;
  }
  Watcher watcher;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
  const GDBusInterfaceVTable vtable{on_call, on_get_property, nullptr, {}};
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, &watcher,
                                    nullptr, nullptr);
  // Flag 4 asks not to queue. A reply of 1 means primary owner; anything else, including a failed
  // call, ends the program.
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  guint32 answer = 0;
  if (owned) g_variant_get(owned, "(u)", &answer);
  if (answer != 1) {
    std::fprintf(stderr, "sni_watcher: the watcher's name is taken\n");
    return 1;
  }
  g_variant_unref(owned);
  g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                "StatusNotifierHostRegistered", nullptr, nullptr);
  // SessionBus::watcher waits for this line, so it must follow the name request and the host
  // signal.
  std::printf("watching\n");
  std::fflush(stdout);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  for (int signo : {SIGTERM, SIGINT}) {
    // The quit runs in the main loop, not in an asynchronous signal handler. Removing the source
    // makes each signal act once.
    g_unix_signal_add(
        signo,
        [](gpointer data) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(data));
          return G_SOURCE_REMOVE;
        },
        loop);
  }
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  g_dbus_node_info_unref(info);
  g_object_unref(bus);
  return 0;
}
