/*
 * Stands in for a desktop notification server on a test bus. FakeNotifications::Start connects to
 * the bus address and hands the connection to Server, whose GLibTask runs Register to export the
 * interface and claim org.freedesktop.Notifications. Incoming method calls go to OnCall, which
 * records each Notify under mu_ with a fresh id that Received later copies out. Click emits
 * ActionInvoked on the same connection. The destructor stops the task before it closes the
 * connection.
 */
#include "desktopapp/fake_notifications.h"

#include "desktopapp/glib_task.h"

#include <gio/gio.h>

#include <mutex>

namespace desktopapptest {
namespace {

// Register exports only interfaces[0] of this XML. The in-args of Notify must match the format
// string OnCall reads them with: eight values, in this order.
constexpr const char* kXML = R"XML(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="Notify">
      <arg direction="in" type="s" name="app_name"/>
      <arg direction="in" type="u" name="replaces_id"/>
      <arg direction="in" type="s" name="app_icon"/>
      <arg direction="in" type="s" name="summary"/>
      <arg direction="in" type="s" name="body"/>
      <arg direction="in" type="as" name="actions"/>
      <arg direction="in" type="a{sv}" name="hints"/>
      <arg direction="in" type="i" name="expire_timeout"/>
      <arg direction="out" type="u" name="id"/>
    </method>
    <method name="CloseNotification"><arg direction="in" type="u"/></method>
    <method name="GetServerInformation">
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)XML";

class Server : public FakeNotifications {
 public:
  // Server takes over the connection's reference; the destructor closes it and drops it.
  Server(GDBusConnection* conn) : conn_(conn) {}
  ~Server() override {
    task_.Stop();
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }

  // Calls reach the object on the context it was registered from: a task
  // of its own runs that context until the server goes.
  bool Start() {
    // Returns true only if Register succeeded on the task. The second callback unregisters only
    // when registration_ is nonzero, so a failed registration is never unregistered.
    base::Error err = task_.Start([this] { return Register() ? base::Error() : base::Error::New("not registered"); },
                                  [this] {
                                    if (registration_) g_dbus_connection_unregister_object(conn_, registration_);
                                  });
    return !err;
  }

  bool Register() {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXML, nullptr);
    // Static because GDBus keeps this pointer for as long as the object stays registered. Only the
    // method handler is set: the interface has no properties.
    static const GDBusInterfaceVTable vtable = {&Server::OnCall, nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", info->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    if (!registration_) return false;
    // Flag 4 is DO_NOT_QUEUE, so a name that is already owned is refused rather than queued. Reply
    // 1 means primary owner, and every other reply fails.
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // A null reply means the call failed or ran past 5000 ms.
    if (!r) return false;
    guint32 code = 0;
    g_variant_get(r, "(u)", &code);
    g_variant_unref(r);
    return code == 1;  // primary owner
  }

  std::vector<Notification> Received() const override {
    // Returns a copy taken under the lock, so the caller gets a snapshot while OnCall may still be
    // appending.
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

  void Click(uint32_t id, const std::string& action) override {
    // A null destination broadcasts the signal. The flush makes it leave before Click returns, so
    // a test can then wait for the app to react.
    g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, action.c_str()), nullptr);
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }

 private:
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr) {
    auto* self = static_cast<Server*>(self_ptr);
    std::string m = method;
    if (m == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      GVariantIter* actions;
      GVariant* hints;
      gint32 expire;
      // The &s strings point into params and are copied into n before it goes. actions and hints
      // are new references and must be freed.
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &expire);
      Notification n;
      n.app_name = app;
      n.title = summary;
      n.body = body;
      const gchar* a;
      while (g_variant_iter_next(actions, "&s", &a)) n.actions.push_back(a);
      g_variant_iter_free(actions);
      // hints is read only so it can be released; its contents are ignored.
      g_variant_unref(hints);
      {
        std::lock_guard<std::mutex> lock(self->mu_);
        // Ids start at 1 and replaces_id is ignored, so each Notify gets a new id: 1, then 2, and
        // so on.
        n.id = ++self->next_;
        self->received_.push_back(n);
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", n.id));
    } else if (m == "GetCapabilities") {
      // The null terminator is what the ^as format needs.
      const gchar* caps[] = {"actions", "body", nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    } else {
      // CloseNotification, and any other method, gets an empty reply.
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  GDBusConnection* const conn_;
  guint registration_ = 0;
  // Stopped first thing in the destructor: its task calls into this object.
  desktopapp::GLibTask task_;
  mutable std::mutex mu_;
  uint32_t next_ = 0;
  std::vector<Notification> received_;
};

}  // namespace

base::Result<std::unique_ptr<FakeNotifications>> FakeNotifications::Start(const std::string& bus_address) {
  GError* error = nullptr;
  // The message-bus flag makes the connection register with the bus and get a unique name, which
  // RequestName needs.
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!conn) {
    std::string text = error ? error->message : "no connection";
    if (error) g_error_free(error);
    return base::Error::New("fake notifications: " + text);
  }
  // Keeps a closed or lost bus from ending the test process.
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  auto server = std::make_unique<Server>(conn);
  // On failure the unique_ptr destroys server, which also closes the connection.
  if (!server->Start()) return base::Error::New("fake notifications: cannot own the name");
  return std::unique_ptr<FakeNotifications>(std::move(server));
}

}  // namespace desktopapptest
