/*
 * Shows desktop notifications through the freedesktop notification server on a private session-bus
 * connection, and reports clicks on them. ConnectNotifier opens that connection and hands it to
 * DBusNotifier, which owns it from then on. The constructor subscribes to ActionInvoked on the
 * notifier's own GLib task. Notify sends each notification synchronously from the caller's thread
 * and records the id the server returns. The signal callback runs on the task and calls
 * on_response only for recorded ids, so that id set, guarded by mu_, is the state both threads
 * share.
 */
#include "desktopapp/dbus_notifier.h"

#include <gio/gio.h>

#include <mutex>
#include <set>

#include "base/format.h"
#include "desktopapp/glib_task.h"
#include "desktopapp/session_bus.h"

namespace desktopapp {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// A notification server answers at once; a hung one must not hold the caller.
constexpr int kCallTimeoutMs = 5000;
// Notifications the server may still report a click on.
constexpr size_t kRemembered = 1024;

class DBusNotifier : public platform::DesktopNotifier {
 public:
  DBusNotifier(GDBusConnection* conn, std::string app_name, std::function<void()> on_response)
      : conn_(conn), app_name_(std::move(app_name)), on_response_(std::move(on_response)) {
    task_.Start(
             [this] {
               // Signals are delivered to the context that subscribed: this task's.
               sub_ = g_dbus_connection_signal_subscribe(conn_, nullptr, kInterface, "ActionInvoked", kPath, nullptr,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, &DBusNotifier::OnSignal, this,
                                                         nullptr);
               return base::Error();
             },
             [this] { g_dbus_connection_signal_unsubscribe(conn_, sub_); })
        .IgnoreError();  // the subscription step cannot fail
  }

  // The task stops first, so the unsubscribe runs and no signal callback can still be using conn_
  // or this when the connection is released.
  ~DBusNotifier() override {
    task_.Stop();
    g_object_unref(conn_);
  }

  base::Error Notify(const std::string& id, const std::string& title, const std::string& body) override {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open Kelvane");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("kelvane"));
    GError* error = nullptr;
    // replaces_id 0 asks for a new notification and timeout -1 leaves expiry to the server. The
    // actions array holds key/label pairs, so "default" is the key that a plain click reports.
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, kService, kPath, kInterface, "Notify",
        g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) {
      base::Error err = base::Errorf("notify %s: %s", id, error ? error->message : "no reply");
      if (error) g_error_free(error);
      return err;
    }
    guint32 server_id = 0;
    g_variant_get(reply, "(u)", &server_id);
    g_variant_unref(reply);
    std::lock_guard<std::mutex> lock(mu_);
    // When 1024 ids are held, the lowest one is dropped before the new one goes in, so the set
    // never grows past kRemembered.
    if (ours_.size() >= kRemembered) ours_.erase(ours_.begin());
    ours_.insert(server_id);
    return {};
  }

 private:
  static void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                       gpointer self_ptr) {
    auto* self = static_cast<DBusNotifier*>(self_ptr);
    // The subscription accepts any sender on this path, so the arguments are checked for shape
    // before they are read.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      // Clicks on notifications this notifier did not send, or whose ids were already dropped, are
      // ignored; the action name itself is not checked.
      if (!self->ours_.count(id)) return;
    }
    // Runs after the lock is released, so the callback may call Notify, which takes the same
    // mutex, without deadlock.
    if (self->on_response_) self->on_response_();
  }

  GDBusConnection* const conn_;
  const std::string app_name_;
  const std::function<void()> on_response_;
  guint sub_ = 0;
  std::mutex mu_;
  std::set<guint32> ours_;
  GLibTask task_;
};

}  // namespace

base::Result<std::unique_ptr<platform::DesktopNotifier>> ConnectNotifier(std::string app_name,
                                                                          std::function<void()> on_response) {
  std::string no_bus;
  GDBusConnection* conn = PrivateSessionBus(&no_bus);
  if (!conn) return base::Error::New("session bus: " + no_bus);
  return std::unique_ptr<platform::DesktopNotifier>(new DBusNotifier(conn, std::move(app_name), std::move(on_response)));
}

}  // namespace desktopapp
