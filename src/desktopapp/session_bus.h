// A private connection to the session bus for one of the program's bus
// users (tray, notifications, folder dialog): none shares the process's
// default connection, and none ends the process when the bus goes away.
// Included only by files compiled apart from the batches (GLib's macros).
#pragma once

#include <gio/gio.h>

#include <string>

namespace desktopapp {

// The connection, or nullptr with *error set to what failed.
inline GDBusConnection* PrivateSessionBus(std::string* error) {
  GError* e = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  GDBusConnection* conn = nullptr;
  if (address) {
    conn = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    g_free(address);
  }
  if (!conn) {
    *error = e ? e->message : "no session bus";
    if (e) g_error_free(e);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  return conn;
}

}  // namespace desktopapp
