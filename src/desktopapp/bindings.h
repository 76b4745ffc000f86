// The services bound to the page, by the names the page calls them:
// "kelvane/desktop/services.SessionService.<Method>", then
// "….SettingsService.<Method>", then the notification service.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "desktopapp/page_shell.h"
#include "desktopservices/session_service.h"
#include "desktopservices/settings_service.h"

namespace desktopapp {

inline constexpr std::string_view kServicesPackage = "kelvane/desktop/services";
// The window shell's own methods: Info {tray, closeQuestion} (whether the
// program shows a tray icon, and whether the window is open to ask if the
// program should keep running) and Quit.
inline constexpr std::string_view kShellService = "kelvane/desktop/shell.ShellService.";

// What the notification service offers the page: whether notifications
// can be shown here, and one notification.
struct NotificationMethods {
  std::function<bool()> available;
  std::function<base::Error(const std::string& id, const std::string& title, const std::string& body)> send;
};

std::map<std::string, BoundMethod> BindServices(desktopservices::SessionService& session,
                                                desktopservices::SettingsService& settings,
                                                NotificationMethods notifications);

}  // namespace desktopapp
