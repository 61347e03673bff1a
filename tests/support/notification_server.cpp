// A desktop notification server for tests: owns org.freedesktop.Notifications on the session bus
// of DBUS_SESSION_BUS_ADDRESS, says who it is, and appends every notification it gets to the file
// named by its argument as a JSON line {"app": .., "summary": .., "body": ..}. Writes "ready" and a
// line feed to file descriptor 3 once it owns the name.
#include <gio/gio.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// Introspection data for the one interface registered; its argument order fixes the child indices
// that Notify reads.
constexpr char kInterface[] = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
    <arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface></node>)";

// Path from the command line; each notification reopens it in append mode.
std::string g_record;
// Last id handed out; the first Notify answers 1.
guint32 g_last_id = 0;
GDBusNodeInfo* g_info = nullptr;
GMainLoop* g_loop = nullptr;

void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer) {
  const std::string name = method;
  if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "kestrun-test", "kestrun", "1", "1.2"));
  } else if (name == "GetCapabilities") {
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (name == "Notify") {
    const gchar* app = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    // Children 0, 3 and 4 are the app, summary and body strings; "&s" borrows pointers into
    // `parameters` without copying.
    g_variant_get_child(parameters, 0, "&s", &app);
    g_variant_get_child(parameters, 3, "&s", &summary);
    g_variant_get_child(parameters, 4, "&s", &body);
    // The temporary stream closes at the end of the statement, flushing the line before the reply
    // goes out.
    std::ofstream(g_record, std::ios::app) << nlohmann::json{{"app", app}, {"summary", summary}, {"body", body}}.dump() << "\n";
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++g_last_id));
  } else {
    // CloseNotification and any other method get an empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

void OnBusAcquired(GDBusConnection* connection, const gchar*, gpointer) {
  // Only method calls are handled; there are no properties.
  static const GDBusInterfaceVTable vtable = {OnCall, nullptr, nullptr, {}};
  // Registered when the connection arrives, before the name is owned, so the object is there once
  // clients can find the name.
  g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", g_info->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
}

void OnNameAcquired(GDBusConnection*, const gchar*, gpointer) {
  constexpr char kReady[] = "ready\n";
  // The write's result is ignored; closing fd 3 gives the waiting reader end of file after the
  // line.
  [[maybe_unused]] const auto written = write(3, kReady, sizeof kReady - 1);
  close(3);
}

// Also reached when no connection or the name cannot be had, since the flags allow no queueing or
// replacement.
void OnNameLost(GDBusConnection*, const gchar*, gpointer) { g_main_loop_quit(g_loop); }

}  // namespace

int main(int argc, char** argv) {
  // Exit 2 for a wrong argument count, before anything touches the bus.
  if (argc != 2) return 2;
  g_record = argv[1];
  g_info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  g_loop = g_main_loop_new(nullptr, FALSE);
  // The name lost, or never had, ends the server.
  const guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                     OnBusAcquired, OnNameAcquired, OnNameLost, nullptr, nullptr);
  g_main_loop_run(g_loop);
  g_bus_unown_name(owner);
  g_main_loop_unref(g_loop);
  g_dbus_node_info_unref(g_info);
  // Only OnNameLost quits the loop, so reaching here is a failure: exit 1.
  return 1;
}
