// The accessibility bus's launcher as any program of the user's session may stand in for it: on the session
// bus of DBUS_SESSION_BUS_ADDRESS it owns "org.a11y.Bus" and answers GetAddress with its argument, then says
// "ready" on its standard output and serves until it is ended.
//
//   bm_a11y_bus ADDRESS

#include <gio/gio.h>

#include <cstdio>

namespace {

constexpr const char* interface_xml =
    "<node><interface name='org.a11y.Bus'><method name='GetAddress'>"
    "<arg type='s' name='address' direction='out'/></method></interface></node>";

void answer(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
            GDBusMethodInvocation* invocation, gpointer address) {
  if (g_strcmp0(method, "GetAddress") == 0) {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(s)", static_cast<const char*>(address)));
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bm_a11y_bus ADDRESS\n");
    return 2;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "bm_a11y_bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interface_xml, nullptr);
  const GDBusInterfaceVTable table{answer, nullptr, nullptr, {}};
  if (g_dbus_connection_register_object(bus, "/org/a11y/bus", node->interfaces[0], &table, argv[1], nullptr,
                                        &error) == 0) {
    std::fprintf(stderr, "bm_a11y_bus: %s\n", error->message);
    return 1;
  }
  // Owned before "ready": a client started afterwards finds it.
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.a11y.Bus", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      &error);
  if (owned == nullptr) {
    std::fprintf(stderr, "bm_a11y_bus: %s\n", error->message);
    return 1;
  }
  guint32 reply = 0;
  g_variant_get(owned, "(u)", &reply);
  g_variant_unref(owned);
  if (reply != 1) {
    std::fprintf(stderr, "bm_a11y_bus: the name is another's\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
