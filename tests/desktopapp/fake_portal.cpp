/*
 * Stands in for the desktop portal's file chooser on a test bus. FakePortal::Start connects and
 * hands the connection to Portal, whose task registers the FileChooser object and claims
 * org.freedesktop.portal.Desktop. Each OpenFile first returns a new request handle, then sends
 * that caller a Response signal on the handle's path. The signal carries the response and uri last
 * set by Answer. Answer, LastRequest and OnCall share response_, uri_ and last_ under mu_.
 */
#include "desktopapp/fake_portal.h"

#include "desktopapp/glib_task.h"

#include <gio/gio.h>

#include <mutex>

namespace desktopapptest {
namespace {

constexpr const char* kXML = R"XML(<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
  </interface>
</node>)XML";

class Portal : public FakePortal {
 public:
  // Portal takes over the connection's reference; the destructor closes it and drops it.
  explicit Portal(GDBusConnection* conn) : conn_(conn) {}
  ~Portal() override {
    task_.Stop();
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }

  bool Start() {
    // Succeeds only if Register succeeded on the task. The second callback unregisters only an
    // object that was actually registered.
    base::Error err = task_.Start([this] { return Register() ? base::Error() : base::Error::New("not registered"); },
                                  [this] {
                                    if (registration_) g_dbus_connection_unregister_object(conn_, registration_);
                                  });
    return !err;
  }

  void Answer(uint32_t response, const std::string& uri) override {
    std::lock_guard<std::mutex> lock(mu_);
    response_ = response;
    uri_ = uri;
  }
  std::string LastRequest() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }

 private:
  bool Register() {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXML, nullptr);
    // Static because GDBus keeps this pointer while the object is registered.
    static const GDBusInterfaceVTable vtable = {&Portal::OnCall, nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(conn_, "/org/freedesktop/portal/desktop", info->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    if (!registration_) return false;
    // Flag 4 (DO_NOT_QUEUE) makes an already-owned name fail at once. Only reply 1, primary owner,
    // counts as success.
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return false;
    guint32 code = 0;
    g_variant_get(r, "(u)", &code);
    g_variant_unref(r);
    return code == 1;
  }

  static void OnCall(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar*,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr) {
    auto* self = static_cast<Portal*>(self_ptr);
    const gchar *parent, *title;
    GVariant* options;
    g_variant_get(params, "(&s&s@a{sv})", &parent, &title, &options);
    gboolean directory = FALSE;
    GVariantDict d;
    g_variant_dict_init(&d, options);
    // directory stays FALSE when the options lack the key.
    g_variant_dict_lookup(&d, "directory", "b", &directory);
    g_variant_dict_clear(&d);
    g_variant_unref(options);
    // Each call gets its own handle path: the first ends in t1, the second in t2.
    std::string handle = "/org/freedesktop/portal/desktop/request/t" + std::to_string(++self->requests_);
    guint32 response;
    std::string uri;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      // For example, title "Pick" with directory true is recorded as "Pick directory=true".
      self->last_ = std::string(title) + " directory=" + (directory ? "true" : "false");
      response = self->response_;
      uri = self->uri_;
    }
    // The handle is returned before the signal goes out, so the caller knows the path when the
    // Response for it arrives.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", handle.c_str()));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    // Only response 0 carries a uris list. Any other code sends an empty results dictionary.
    if (response == 0) {
      const gchar* uris[] = {uri.c_str(), nullptr};
      g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, 1));
    }
    // Sent only to the calling sender, on the handle's path, under the Request interface.
    g_dbus_connection_emit_signal(conn, sender, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", response, g_variant_builder_end(&results)), nullptr);
  }

  GDBusConnection* const conn_;
  guint registration_ = 0;
  // Stopped first thing in the destructor: its task calls into this object.
  desktopapp::GLibTask task_;
  int requests_ = 0;
  mutable std::mutex mu_;
  // Defaults to 1, so until Answer is called every OpenFile is answered as cancelled with no uris.
  uint32_t response_ = 1;
  std::string uri_;
  std::string last_;
};

}  // namespace

base::Result<std::unique_ptr<FakePortal>> FakePortal::Start(const std::string& bus_address) {
  GError* error = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!conn) {
    std::string text = error ? error->message : "no connection";
    if (error) g_error_free(error);
    return base::Error::New("fake portal: " + text);
  }
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  auto portal = std::make_unique<Portal>(conn);
  if (!portal->Start()) return base::Error::New("fake portal: cannot own the portal's name");
  return std::unique_ptr<FakePortal>(std::move(portal));
}

}  // namespace desktopapptest
