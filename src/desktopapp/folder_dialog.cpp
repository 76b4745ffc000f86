/*
 * Asks the user to choose a folder and returns its path, an empty string on cancel, or an error.
 * PickFolder first tries the desktop portal through PortalPick. PortalPick opens its own bus
 * connection and GLib context, calls the file chooser's OpenFile, and spins that context until the
 * request's Response signal arrives or thirty minutes pass. Only when no portal answers does
 * PickFolder run zenity and read the folder from its output. OnResponse fills an Answer that lives
 * in PortalPick's stack frame, so everything that could still call it is torn down before that
 * frame returns.
 */
#include "desktopapp/folder_dialog.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "base/format.h"
#include "base/strings.h"
#include "desktopapp/session_bus.h"
#include "platform/lookpath.h"
#include "platform/process.h"

namespace desktopapp {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr int kCallTimeoutMs = 5000;
// A person choosing a folder; a dialog left open longer is given up.
constexpr auto kPickLimit = std::chrono::minutes(30);

struct Answer {
  bool done = false;
  // Any non-zero response, this default included, is treated as a cancel.
  guint32 response = 2;
  std::string uri;
  std::string handle;  // the request object the portal made for this call
};

void OnResponse(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant* params,
                gpointer data) {
  auto* a = static_cast<Answer*>(data);
  // Only the first response for this call's own request path counts; responses to other requests
  // on the same bus are skipped.
  if (a->done || (!a->handle.empty() && a->handle != path)) return;
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &a->response, &results);
  GVariantDict d;
  g_variant_dict_init(&d, results);
  const gchar** uris = nullptr;
  // ^a&s borrows the strings from the variant, so only the array is freed. The first URI is the
  // chosen folder.
  if (g_variant_dict_lookup(&d, "uris", "^a&s", &uris)) {
    if (uris && uris[0]) a->uri = uris[0];
    g_free(uris);
  }
  g_variant_dict_clear(&d);
  g_variant_unref(results);
  a->done = true;
}

// A file: URI's path, its %XX escapes decoded.
std::string PathOfURI(const std::string& uri) {
  gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
  if (!path) return {};
  std::string out = path;
  g_free(path);
  return out;
}

// nullopt when no portal answers (then another dialog is tried).
std::optional<base::Result<std::string>> PortalPick(const std::string& title) {
  std::string no_bus;
  GDBusConnection* conn = PrivateSessionBus(&no_bus);
  if (!conn) return std::nullopt;
  GError* error = nullptr;
  GMainContext* ctx = g_main_context_new();
  // Pushed before subscribing, so the Response signal is dispatched on ctx, which only this
  // function iterates.
  g_main_context_push_thread_default(ctx);
  Answer answer;
  guint sub = g_dbus_connection_signal_subscribe(conn, kPortal, "org.freedesktop.portal.Request", "Response", nullptr,
                                                 nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &OnResponse, &answer, nullptr);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  // directory makes the chooser pick folders rather than files; modal asks it to block the parent,
  // given here as the empty string.
  g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
  GVariant* reply = g_dbus_connection_call_sync(conn, kPortal, kPortalPath, "org.freedesktop.portal.FileChooser",
                                                "OpenFile", g_variant_new("(ss@a{sv})", "", title.c_str(),
                                                                          g_variant_builder_end(&options)),
                                                G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                                &error);
  std::optional<base::Result<std::string>> out;
  if (reply) {
    const gchar* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    // The handle is stored before ctx is first iterated, so OnResponse can already match the
    // request path against it.
    answer.handle = handle;
    g_variant_unref(reply);
    auto end = std::chrono::steady_clock::now() + kPickLimit;
    while (!answer.done && std::chrono::steady_clock::now() < end) g_main_context_iteration(ctx, TRUE);
    // The time limit is checked between dispatched events; if it runs out with no answer, the
    // result is an error rather than a cancel.
    if (!answer.done) out = base::Result<std::string>(base::Error::New("folder dialog: no answer"));
    else if (answer.response == 0) out = base::Result<std::string>(PathOfURI(answer.uri));
    else out = base::Result<std::string>(std::string());  // cancelled
  } else if (error) {
    // No portal on this bus: another dialog may still work.
    bool absent = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                  g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                  g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    // Any other bus error is returned as it is, with no fallback to zenity.
    if (!absent) out = base::Result<std::string>(base::Errorf("folder dialog: %s", error->message));
    g_error_free(error);
  }
  g_dbus_connection_signal_unsubscribe(conn, sub);
  // Dispatches whatever is still pending on ctx before ctx is popped and freed, so nothing queued
  // for it outlives answer.
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
  return out;
}

base::Result<std::string> ZenityPick(const std::string& title) {
  if (!platform::LookPath("zenity").ok())
    return base::Error::New("Kelvane can't open a folder dialog here — install zenity or xdg-desktop-portal.");
  platform::ProcessOptions opts;
  opts.argv = {"zenity", "--file-selection", "--directory", "--title=" + title};
  opts.stdout_mode = platform::Stdio::kPipe;
  auto proc = platform::Process::Start(opts);
  if (!proc.ok()) return base::Errorf("folder dialog: %w", proc.error());
  platform::Fd out = (*proc)->TakeStdout();
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out.get(), buf, sizeof buf)) > 0 && text.size() < 65536) text.append(buf, static_cast<size_t>(n));
  platform::ExitStatus st = (*proc)->Wait();
  // Exit code 1 without a signal is how zenity reports a cancelled dialog.
  if (st.code == 1 && st.signal == 0) return std::string();  // cancelled
  if (!st.Success()) return base::Errorf("folder dialog: zenity %s", st.String());
  // The folder is printed with a trailing newline, which is trimmed.
  return std::string(base::TrimChars(text, "\n"));
}

}  // namespace

base::Result<std::string> PickFolder(const std::string& title) {
  // A portal that answered is final, even with an error or a cancel; zenity runs only when
  // PortalPick returns nullopt.
  if (auto picked = PortalPick(title)) return std::move(*picked);
  return ZenityPick(title);
}

}  // namespace desktopapp
