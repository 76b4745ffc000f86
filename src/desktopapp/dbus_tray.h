// The tray on this platform: a StatusNotifierItem on the session bus,
// registered with org.kde.StatusNotifierWatcher, its menu served as
// com.canonical.dbusmenu (labels, enabled, visible, the check box), the
// tooltip, and the program's icon by its name in the icon theme (with the
// theme's folder) and as pixmaps of several sizes. Activating the item or
// clicking a menu entry calls the owner's handlers on the tray's own task,
// which the tray joins when it goes; so does a panel taking or dropping the
// item.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "desktopapp/tray_menu.h"

namespace desktopapp {

class Tray {
 public:
  virtual ~Tray() = default;
  // Changes the menu and the tooltip under the tray's lock, then redraws.
  virtual void Change(const std::function<void(TrayMenu&)>& change) = 0;
  // Whether a status notifier host (a panel's tray) holds the item now.
  virtual bool Hosted() const = 0;
};

struct TrayHandlers {
  std::function<void()> activate;                     // a click on the icon
  std::function<void(int id, bool checked)> clicked;  // a menu entry; checked: a check box's new state
  std::function<void(bool hosted)> hosted;            // a panel's tray took the item, or went away
};

// The tray on the session bus; an error without a session bus. Without a
// watcher yet the item waits: a panel that starts later (or restarts)
// gets it.
// icon_themes: the folder of the icon themes that hold the program's icon.
base::Result<std::unique_ptr<Tray>> ConnectTray(TrayMenu menu, TrayHandlers handlers, std::string icon_themes);

}  // namespace desktopapp
