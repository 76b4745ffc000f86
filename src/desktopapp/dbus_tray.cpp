/*
 * Puts the program's icon and menu in a desktop panel by exporting a StatusNotifierItem object and
 * a dbusmenu object on a private session-bus connection. ConnectTray builds a DBusTray and calls
 * Start. Start's task registers both objects, asks for a per-process bus name and registers that
 * name with the watcher; a name watch then registers again with each new watcher and reports
 * hosting changes. Panel calls arrive on that task through OnCall and OnGet, which read the menu
 * under mu_. Change edits the menu from the owner's thread and announces the new revision. The
 * destructor stops the task before it closes the connection.
 */
#include "desktopapp/dbus_tray.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/format.h"
#include "desktopapp/app_icon.h"
#include "desktopapp/glib_task.h"
#include "desktopapp/session_bus.h"

namespace desktopapp {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr int kCallTimeoutMs = 5000;
constexpr int kPixmapSizes[] = {22, 24, 32, 48, 64};

constexpr const char* kXML = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ia{s})" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
  </interface>
</node>)XML";

// The program's icon in ARGB32, network byte order, at the sizes panels ask
// for most; a panel picks the one nearest its own.
GVariant* Pixmaps() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (int size : kPixmapSizes) {
    std::vector<uint8_t> rgba = IconRGBA(size);
    std::vector<guchar> argb;
    argb.reserve(rgba.size());
    // Reorders each four-byte pixel from R,G,B,A to A,R,G,B. Trailing bytes short of a whole pixel
    // are skipped, so n input bytes yield n rounded down to a multiple of four.
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) argb.insert(argb.end(), {rgba[i + 3], rgba[i], rgba[i + 1], rgba[i + 2]});
    GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    // The @ay format takes the floating data variant into the builder, so it needs no separate
    // unref.
    g_variant_builder_add(&b, "(ii@ay)", size, size, data);
  }
  return g_variant_builder_end(&b);
}

// An empty pixmap list, so the item offers no separate attention image.
GVariant* NoPixmaps() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  return g_variant_builder_end(&b);
}

// Maps one menu entry to dbusmenu properties. A separator carries only its type and visibility,
// and a normal entry carries its label and enabled state. A check box adds a checkmark toggle
// whose state is 1 when checked and 0 otherwise.
GVariant* ItemProperties(const MenuItem& m) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  if (m.separator) {
    g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
  } else {
    g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(m.label.c_str()));
    g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(m.enabled));
  }
  g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(m.visible));
  if (m.checkbox) {
    g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
    g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(m.checked ? 1 : 0));
  }
  return g_variant_builder_end(&b);
}

class DBusTray : public Tray {
 public:
  DBusTray(GDBusConnection* conn, TrayMenu menu, TrayHandlers handlers, std::string icon_themes)
      : conn_(conn), menu_(std::move(menu)), handlers_(std::move(handlers)), icon_themes_(std::move(icon_themes)) {}

  // task_.Stop runs first, so the unwatch and the unregistrations in Start's second callable
  // finish before the connection is closed and released.
  ~DBusTray() override {
    task_.Stop();
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }

  // Exports both objects on the tray's own task and registers the item
  // with the watcher when there is one; the error when an export fails.
  base::Error Start() {
    return task_.Start([this] { return Export(); },
                       [this] {
                         if (watch_) g_bus_unwatch_name(watch_);
                         for (guint id : registrations_) g_dbus_connection_unregister_object(conn_, id);
                       });
  }

  // Read from the owner's thread while the task's callbacks write it, which is why hosted_ is
  // atomic.
  bool Hosted() const override { return hosted_; }

  void Change(const std::function<void(TrayMenu&)>& change) override {
    uint32_t revision;
    {
      std::lock_guard<std::mutex> lock(mu_);
      change(menu_);
      // Each change bumps the revision, for example from 1 to 2, and Layout reports it. Both
      // happen under mu_, so a layout read never pairs a new menu with an old revision.
      revision = ++revision_;
    }
    // The signals go out after the lock is released. Parent 0 is the root, so the whole menu is
    // announced as changed, and NewToolTip covers a changed tooltip.
    g_dbus_connection_emit_signal(conn_, nullptr, kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated",
                                  g_variant_new("(ui)", revision, 0), nullptr);
    g_dbus_connection_emit_signal(conn_, nullptr, kItemPath, "org.kde.StatusNotifierItem", "NewToolTip", nullptr,
                                  nullptr);
  }

 private:
  base::Error Export() {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXML, nullptr);
    // Both objects share one vtable; OnCall and OnGet tell them apart by interface name.
    static const GDBusInterfaceVTable vtable = {&DBusTray::OnCall, &DBusTray::OnGet, nullptr, {}};
    // The indexes follow the order of the interfaces in kXML: 0 is the item and 1 is the menu.
    const std::pair<const char*, int> objects[] = {{kItemPath, 0}, {kMenuPath, 1}};
    for (const auto& [path, index] : objects) {
      GError* error = nullptr;
      guint id = g_dbus_connection_register_object(conn_, path, info->interfaces[index], &vtable, this, nullptr, &error);
      if (!id) {
        base::Error err = base::Errorf("tray: export %s: %s", path, error ? error->message : "failed");
        if (error) g_error_free(error);
        g_dbus_node_info_unref(info);
        return err;
      }
      registrations_.push_back(id);
    }
    g_dbus_node_info_unref(info);
    // Asks for the name that is passed to the watcher below. The reply is dropped, and
    // registration goes ahead whatever it says.
    GVariant* owned = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    // Registered at once when a watcher is there, so the owner knows before
    // it goes on; a panel that starts later, restarts or is replaced brings
    // a new watcher, which knows nothing of the item: it is registered with
    // each new one as it appears.
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
        g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (reply) {
      g_variant_unref(reply);
      // Remembering the watcher's owner lets WatcherAppeared skip a second registration when the
      // name watch first reports this same watcher.
      watcher_owner_ = NameOwner(kWatcher);
      hosted_ = true;
    }
    // GIO reports a name that is already owned through WatcherAppeared soon after the watch
    // starts, which is why watcher_owner_ is set above.
    watch_ = g_bus_watch_name_on_connection(conn_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, &DBusTray::WatcherAppeared,
                                            &DBusTray::WatcherVanished, this, nullptr);
    // A missing watcher is not an error: the item stays unhosted until one appears.
    return {};
  }

  void SetHosted(bool hosted) {
    // exchange returns the old value, so the handler runs only on a real change; setting true
    // twice calls it once.
    if (hosted_.exchange(hosted) != hosted && handlers_.hosted) handlers_.hosted(hosted);
  }

  // Returns the unique name that owns name, or an empty string when the call fails, for example
  // when nothing owns it.
  std::string NameOwner(const char* name) {
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", name),
                                              G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                              nullptr);
    if (!r) return "";
    const gchar* owner = nullptr;
    g_variant_get(r, "(&s)", &owner);
    std::string out = owner;
    g_variant_unref(r);
    return out;
  }

  static void WatcherAppeared(GDBusConnection* conn, const gchar*, const gchar* owner, gpointer self_ptr) {
    auto* self = static_cast<DBusTray*>(self_ptr);
    // The item is already registered with this owner, so there is nothing to do.
    if (self->watcher_owner_ == owner) return;
    self->watcher_owner_ = owner;
    // The reply arrives later in Registered, and hosting is reported only once the watcher
    // accepts.
    g_dbus_connection_call(conn, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                           nullptr, &DBusTray::Registered, self);
  }

  static void Registered(GObject* conn, GAsyncResult* result, gpointer self_ptr) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(conn), result, nullptr);
    // A refused or failed registration leaves hosted_ as it was.
    if (!reply) return;
    g_variant_unref(reply);
    static_cast<DBusTray*>(self_ptr)->SetHosted(true);
  }

  static void WatcherVanished(GDBusConnection*, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<DBusTray*>(self_ptr);
    // Cleared so that whichever watcher appears next gets a registration, whatever its owner.
    self->watcher_owner_.clear();
    self->SetHosted(false);
  }

  // Builds a flat menu: root id 0 with one child per entry, and no child has children of its own.
  // The revision returned is the one Change last set.
  GVariant* Layout() {
    std::lock_guard<std::mutex> lock(mu_);
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    for (const auto& m : menu_.Items()) {
      GVariantBuilder none;
      g_variant_builder_init(&none, G_VARIANT_TYPE("av"));
      g_variant_builder_add(&children, "v",
                            g_variant_new("(i@a{sv}@av)", m.id, ItemProperties(m), g_variant_builder_end(&none)));
    }
    GVariantBuilder root;
    g_variant_builder_init(&root, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&root, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_new("(u(i@a{sv}@av))", revision_, 0, g_variant_builder_end(&root),
                         g_variant_builder_end(&children));
  }

  GVariant* GroupProperties(GVariant* ids_v) {
    std::lock_guard<std::mutex> lock(mu_);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    gsize n = 0;
    const gint32* ids = static_cast<const gint32*>(g_variant_get_fixed_array(ids_v, &n, sizeof(gint32)));
    // An empty id list asks for every entry. Otherwise only listed entries are returned, in menu
    // order: ids {5, 2} over entries 2, 3 and 5 give 2 then 5. Unknown ids are left out.
    bool all = n == 0;
    for (const auto& m : menu_.Items()) {
      bool wanted = all;
      for (gsize i = 0; i < n && !wanted; ++i) wanted = ids[i] == m.id;
      if (wanted) g_variant_builder_add(&b, "(i@a{sv})", m.id, ItemProperties(m));
    }
    return g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b));
  }

  void Event(gint32 id, const std::string& event) {
    // Only clicks count; hovers and any other event are dropped.
    if (event != "clicked") return;
    bool checked = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const MenuItem* m = menu_.Find(id);
      // Separators, disabled entries and hidden entries ignore clicks.
      if (!m || m->separator || !m->enabled || !m->visible) return;
      // The check box's state after the click: a checked box reports false and an unchecked one
      // true; a plain entry always reports false.
      checked = m->checkbox ? !m->checked : false;
    }
    // Called outside mu_, so the handler may call Change, which takes the same non-recursive
    // mutex.
    if (handlers_.clicked) handlers_.clicked(id, checked);
  }

  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr) {
    auto* self = static_cast<DBusTray*>(self_ptr);
    std::string m = method;
    if (std::string(iface) == "org.kde.StatusNotifierItem") {
      // On the item, only Activate does anything; ContextMenu, SecondaryActivate and Scroll get an
      // empty reply.
      if (m == "Activate" && self->handlers_.activate) self->handlers_.activate();
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    if (m == "GetLayout") {
      g_dbus_method_invocation_return_value(inv, self->Layout());
    } else if (m == "GetGroupProperties") {
      GVariant* ids = g_variant_get_child_value(params, 0);
      g_dbus_method_invocation_return_value(inv, self->GroupProperties(ids));
      g_variant_unref(ids);
    } else if (m == "GetProperty") {
      // No per-property values are served: any request gets an empty string.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", g_variant_new_string("")));
    } else if (m == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* data = nullptr;
      guint32 ts = 0;
      g_variant_get(params, "(i&svu)", &id, &event, &data, &ts);
      std::string ev = event;
      if (data) g_variant_unref(data);
      // The reply goes out before the handler runs, so the panel is not kept waiting on the
      // handler.
      g_dbus_method_invocation_return_value(inv, nullptr);
      self->Event(id, ev);
    } else if (m == "EventGroup") {
      GVariantIter* it = nullptr;
      g_variant_get(params, "(a(isvu))", &it);
      std::vector<std::pair<gint32, std::string>> events;
      gint32 id;
      const gchar* event;
      GVariant* data;
      guint32 ts;
      while (g_variant_iter_next(it, "(i&svu)", &id, &event, &data, &ts)) {
        events.emplace_back(id, event);
        g_variant_unref(data);
      }
      g_variant_iter_free(it);
      // An empty idErrors list: no id is reported as failed, even ones that Event ignores.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
      for (const auto& [i, e] : events) self->Event(i, e);
    } else if (m == "AboutToShow") {
      // GetLayout always builds from the current menu, so no update is ever requested here.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                               g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  static GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* prop,
                         GError**, gpointer self_ptr) {
    auto* self = static_cast<DBusTray*>(self_ptr);
    std::string p = prop;
    if (std::string(iface) == "com.canonical.dbusmenu") {
      // For dbusmenu, any property not named here, which leaves IconThemePath, gets an empty
      // string list.
      if (p == "Version") return g_variant_new_uint32(3);
      if (p == "TextDirection") return g_variant_new_string("ltr");
      if (p == "Status") return g_variant_new_string("normal");
      return g_variant_new_strv(nullptr, 0);
    }
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("kelvane");
    if (p == "Title") return g_variant_new_string("Kelvane");
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    // One icon that reads on light and dark panels; nothing asks for attention.
    if (p == "IconName") return g_variant_new_string(std::string(kIconName).c_str());
    if (p == "IconThemePath") return g_variant_new_string(self->icon_themes_.c_str());
    if (p == "IconPixmap") return Pixmaps();
    if (p == "AttentionIconPixmap") return NoPixmaps();
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    if (p == "ToolTip") {
      std::string tip;
      {
        std::lock_guard<std::mutex> lock(self->mu_);
        tip = self->menu_.Tooltip();
      }
      GVariantBuilder none;
      g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
      // The tooltip tuple is icon name, icon pixmaps, title and description; only the title
      // carries the menu's text.
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_builder_end(&none), tip.c_str(), "");
    }
    // Unknown property names get no value.
    return nullptr;
  }

  GDBusConnection* const conn_;
  std::mutex mu_;  // guards menu_ and revision_
  TrayMenu menu_;
  uint32_t revision_ = 1;
  const TrayHandlers handlers_;
  const std::string icon_themes_;
  // Includes the process id so that two running copies take different names; for example, pid 4321
  // gives "org.kde.StatusNotifierItem-4321-1".
  const std::string name_ = base::Sprintf("org.kde.StatusNotifierItem-%d-1", static_cast<int>(::getpid()));
  // Filled by Export and undone by Start's second callable.
  std::vector<guint> registrations_;
  guint watch_ = 0;
  std::string watcher_owner_;  // on the tray's task: the watcher the item is registered with
  std::atomic<bool> hosted_{false};
  GLibTask task_;
};

}  // namespace

base::Result<std::unique_ptr<Tray>> ConnectTray(TrayMenu menu, TrayHandlers handlers, std::string icon_themes) {
  std::string no_bus;
  GDBusConnection* conn = PrivateSessionBus(&no_bus);
  if (!conn) return base::Error::New("tray: session bus: " + no_bus);
  auto tray = std::make_unique<DBusTray>(conn, std::move(menu), std::move(handlers), std::move(icon_themes));
  // On a Start error the tray is destroyed here, which closes the connection it owns.
  if (auto err = tray->Start()) return err;
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace desktopapp
