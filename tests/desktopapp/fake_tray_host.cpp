/*
 * Plays the panel side of the system tray on a test bus. FakeTrayHost::Start connects and hands
 * the connection to Host, whose task registers a StatusNotifierWatcher and claims its name. OnCall
 * keeps the bus name of the first item that registers, and OnGet answers the watcher's properties.
 * The reading and clicking methods make blocking calls to that item over the same connection from
 * the caller's thread. Each of them finds the item through Item, under mu_.
 */
#include "desktopapp/fake_tray_host.h"

#include "desktopapp/glib_task.h"

#include <gio/gio.h>

#include <mutex>

namespace desktopapptest {
namespace {

// OnGet answers the three properties below. Nothing here emits StatusNotifierItemRegistered.
constexpr const char* kXML = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)XML";

class Host : public FakeTrayHost {
 public:
  explicit Host(GDBusConnection* conn) : conn_(conn) {}
  ~Host() override {
    task_.Stop();
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }

  bool Start() {
    base::Error err = task_.Start([this] { return Register() ? base::Error() : base::Error::New("not registered"); },
                                  [this] {
                                    if (registration_) g_dbus_connection_unregister_object(conn_, registration_);
                                  });
    return !err;
  }

  std::string Item() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return item_;
  }

  std::string Tooltip() const override {
    // Reads the ToolTip property and returns only its title.
    GVariant* r = Call(Item(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"));
    // "<no answer>" covers a call that failed or ran past 5000 ms.
    if (!r) return "<no answer>";
    GVariant* v = nullptr;
    // The Properties.Get reply wraps its value in a variant.
    g_variant_get(r, "(v)", &v);
    const gchar *icon, *title, *text;
    GVariant* pixmaps;
    // The ToolTip is read as icon name, pixmaps, title and text.
    g_variant_get(v, "(&s@a(iiay)&s&s)", &icon, &pixmaps, &title, &text);
    std::string out = title;
    g_variant_unref(pixmaps);
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }

  std::string Text(const std::string& property) const override {
    GVariant* v = Property(property);
    if (!v) return "<no answer>";
    // A value that is not a string gives "<not text>", which a test can tell apart from no answer
    // at all.
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "<not text>";
    g_variant_unref(v);
    return out;
  }

  std::vector<int> PixmapSizes(const std::string& property) const override {
    std::vector<int> out;
    GVariant* v = Property(property);
    if (!v) return out;
    GVariantIter it;
    g_variant_iter_init(&it, v);
    gint32 w, h;
    GVariant* bytes;
    while (g_variant_iter_next(&it, "(ii@ay)", &w, &h, &bytes)) {
      // An image gives its width only if it is square and holds exactly w*h*4 bytes. A 16x16 image
      // with 1024 bytes gives 16; with 1000 bytes, or a 16x32 image with 2048 bytes, it gives -1.
      out.push_back(g_variant_get_size(bytes) == static_cast<gsize>(w) * h * 4 && w == h ? w : -1);
      g_variant_unref(bytes);
    }
    g_variant_unref(v);
    return out;
  }

  std::vector<TrayEntry> Menu() const override {
    std::vector<TrayEntry> out;
    // Asks for the layout from root id 0 at unlimited depth, with an empty list of property names,
    // which asks for all properties.
    GVariant* r = Call(Item(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!r) return out;
    guint32 revision;
    GVariant* layout;
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
    // Child 2 of the root is its list of children. Only top-level entries are read, and each
    // entry's own sub-items are dropped.
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      // Each child sits boxed in a variant.
      GVariant* child = g_variant_get_variant(boxed);
      TrayEntry e;
      GVariant* props;
      GVariant* sub;
      g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, &sub);
      GVariantDict d;
      g_variant_dict_init(&d, props);
      const gchar* s = nullptr;
      // Keys that are absent leave the TrayEntry defaults: empty strings, enabled and visible
      // true, toggle_state -1.
      if (g_variant_dict_lookup(&d, "type", "&s", &s)) e.type = s;
      if (g_variant_dict_lookup(&d, "label", "&s", &s)) e.label = s;
      if (g_variant_dict_lookup(&d, "toggle-type", "&s", &s)) e.toggle_type = s;
      gboolean b;
      if (g_variant_dict_lookup(&d, "enabled", "b", &b)) e.enabled = b;
      if (g_variant_dict_lookup(&d, "visible", "b", &b)) e.visible = b;
      gint32 t;
      if (g_variant_dict_lookup(&d, "toggle-state", "i", &t)) e.toggle_state = t;
      g_variant_dict_clear(&d);
      out.push_back(e);
      g_variant_unref(props);
      g_variant_unref(sub);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
  }

  void Click(int id) override {
    // A dbusmenu Event carries the id, the event name, a data variant (here int32 0) and a
    // timestamp of 0.
    GVariant* r = Call(Item(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
  }

  void Activate() override {
    // Activate takes x and y; both are sent as 0.
    GVariant* r = Call(Item(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
    if (r) g_variant_unref(r);
  }

 private:
  // The item's property, or nullptr.
  GVariant* Property(const std::string& name) const {
    GVariant* r = Call(Item(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }

  GVariant* Call(const std::string& dest, const char* path, const char* iface, const char* method,
                 GVariant* params) const {
    // A null reply type accepts any reply. Errors are discarded and come back as nullptr.
    return g_dbus_connection_call_sync(conn_, dest.c_str(), path, iface, method, params, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }

  bool Register() {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXML, nullptr);
    // The getter is set because this interface, unlike the other fakes, has properties.
    static const GDBusInterfaceVTable vtable = {&Host::OnCall, &Host::OnGet, nullptr, {}};
    registration_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                                      this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    if (!registration_) return false;
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return false;
    guint32 code = 0;
    g_variant_get(r, "(u)", &code);
    g_variant_unref(r);
    return code == 1;
  }

  static void OnCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr) {
    auto* self = static_cast<Host*>(self_ptr);
    // Every method gets an empty reply, RegisterStatusNotifierHost included. Only item
    // registration is recorded.
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      // Only the first registration is kept. For example, "/StatusNotifierItem" sent from ":1.42"
      // stores ":1.42".
      std::lock_guard<std::mutex> lock(self->mu_);
      // An item names its bus name or its object path; the sender is where it lives.
      if (self->item_.empty()) self->item_ = service[0] == '/' ? sender : service;
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                         gpointer) {
    std::string p = prop;
    // Reports a host as present, so an item will see one.
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    // Any other property (that leaves RegisteredStatusNotifierItems) is always an empty list, even
    // after an item has registered.
    return g_variant_new_strv(nullptr, 0);
  }

  GDBusConnection* const conn_;
  guint registration_ = 0;
  // Stopped first thing in the destructor: its task calls into this object.
  desktopapp::GLibTask task_;
  mutable std::mutex mu_;
  // The first registered item's bus name, guarded by mu_.
  std::string item_;
};

}  // namespace

base::Result<std::unique_ptr<FakeTrayHost>> FakeTrayHost::Start(const std::string& bus_address) {
  GError* error = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!conn) {
    std::string text = error ? error->message : "no connection";
    if (error) g_error_free(error);
    return base::Error::New("fake tray host: " + text);
  }
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  auto host = std::make_unique<Host>(conn);
  if (!host->Start()) return base::Error::New("fake tray host: cannot own the watcher's name");
  return std::unique_ptr<FakeTrayHost>(std::move(host));
}

}  // namespace desktopapptest
