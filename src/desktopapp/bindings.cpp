/*
 * Builds the page bridge's method table. Each entry is keyed by a service prefix plus a method
 * name, takes the call's JSON argument array, and returns either a JSON result string or an error.
 * Arguments are read by position through Arg; methods with no result return null through None.
 * Session and settings methods capture the services by reference, so the services must outlive the
 * map, while the notification methods hold copies of n.
 */
#include "desktopapp/bindings.h"

#include "base/format.h"

namespace desktopapp {
namespace {

using Args = base::json::Value;

// The argument at i as T; a wrong count or type is the call's error.
template <class T>
base::Result<T> Arg(const Args& args, size_t i) {
  // The message counts from 1: a one-element array asked for i=1 reports argument 2 missing.
  if (i >= args.size()) return base::Errorf("shell: argument %d missing", static_cast<int>(i + 1));
  T out{};
  // A value of the wrong type returns the conversion's error unchanged.
  if (auto err = base::json::FromValue(args[i], out)) return err;
  return out;
}

// Turns a service's error into the call's error, and success into the JSON null.
base::Result<std::string> None(const base::Error& err) {
  if (err) return err;
  return std::string("null");
}

template <class T>
std::string JSON(const T& v) {
  return base::json::Marshal(v);
}

}  // namespace

std::map<std::string, BoundMethod> BindServices(desktopservices::SessionService& s,
                                                desktopservices::SettingsService& st,
                                                NotificationMethods n) {
  std::map<std::string, BoundMethod> m;
  const std::string session = std::string(kServicesPackage) + ".SessionService.";
  const std::string settings = std::string(kServicesPackage) + ".SettingsService.";
  const std::string notify = "kelvane/desktop/notifications.NotificationService.";

  m[session + "State"] = [&s](const Args&) -> base::Result<std::string> {
    return desktopservices::StateJSON(s.CurrentState());
  };
  m[session + "SignIn"] = [&s](const Args&) { return None(s.SignIn()); };
  m[session + "OpenSignInPage"] = [&s](const Args&) { return None(s.OpenSignInPage()); };
  m[session + "CancelSignIn"] = [&s](const Args&) {
    s.CancelSignIn();
    // An empty error counts as success, so this returns "null".
    return None({});
  };
  m[session + "SignOut"] = [&s](const Args&) { return None(s.SignOut()); };
  m[session + "Pause"] = [&s](const Args&) { return None(s.Pause()); };
  m[session + "Resume"] = [&s](const Args&) {
    s.Resume();
    return None({});
  };
  m[session + "Reconnect"] = [&s](const Args&) {
    s.Reconnect();
    return None({});
  };
  m[session + "SetStartAtLogin"] = [&s](const Args& a) -> base::Result<std::string> {
    auto on = Arg<bool>(a, 0);
    if (!on.ok()) return on.error();
    return None(s.SetStartAtLogin(*on));
  };

  m[settings + "Updates"] = [&st](const Args&) -> base::Result<std::string> { return JSON(st.Updates()); };
  m[settings + "CheckForUpdates"] = [&st](const Args&) -> base::Result<std::string> {
    auto [info, err] = st.CheckForUpdates();
    if (err) return err;
    return JSON(info);
  };
  m[settings + "RestartToUpdate"] = [&st](const Args&) { return None(st.RestartToUpdate()); };
  m[settings + "Permissions"] = [&st](const Args&) -> base::Result<std::string> { return JSON(st.Permissions()); };
  m[settings + "SetPermissions"] = [&st](const Args& a) -> base::Result<std::string> {
    auto view = Arg<desktopservices::PermissionsView>(a, 0);
    if (!view.ok()) return view.error();
    auto [out, err] = st.SetPermissions(*view);
    if (err) return err;
    return JSON(out);
  };
  m[settings + "RestoreDefaultPermissions"] = [&st](const Args&) -> base::Result<std::string> {
    auto [out, err] = st.RestoreDefaultPermissions();
    if (err) return err;
    return JSON(out);
  };
  m[settings + "ChooseFolder"] = [&st](const Args& a) -> base::Result<std::string> {
    auto title = Arg<std::string>(a, 0);
    if (!title.ok()) return title.error();
    auto path = st.ChooseFolder(*title);
    if (!path.ok()) return path.error();
    return JSON(*path);
  };
  m[settings + "Approvals"] = [&st](const Args&) -> base::Result<std::string> {
    auto open = st.Approvals();
    // An empty list is sent as null rather than [], the same as the approvals event.
    if (open.empty()) return std::string("null");
    return JSON(open);
  };
  m[settings + "AnswerApproval"] = [&st](const Args& a) -> base::Result<std::string> {
    auto id = Arg<std::string>(a, 0);
    if (!id.ok()) return id.error();
    auto answer = Arg<std::string>(a, 1);
    if (!answer.ok()) return answer.error();
    return None(st.AnswerApproval(*id, *answer));
  };

  m[notify + "IsAvailable"] = [n](const Args&) -> base::Result<std::string> {
    // A missing available function reads as false.
    return std::string(n.available && n.available() ? "true" : "false");
  };
  m[notify + "SendNotification"] = [n](const Args& a) -> base::Result<std::string> {
    // Without a send function the call fails before reading arguments. All three arguments are
    // read before any is checked, so the first failing one in order is reported.
    if (!n.send) return base::Error::New("notifications are not available");
    auto id = Arg<std::string>(a, 0);
    auto title = Arg<std::string>(a, 1);
    auto body = Arg<std::string>(a, 2);
    if (!id.ok()) return id.error();
    if (!title.ok()) return title.error();
    if (!body.ok()) return body.error();
    return None(n.send(*id, *title, *body));
  };
  return m;
}

}  // namespace desktopapp
