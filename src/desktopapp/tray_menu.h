// The tray's menu and tooltip as values: built from the session's State,
// changed by every later State and by an update that became ready. The
// tray on the bus shows what this holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "desktopservices/state.h"

namespace desktopapp {

struct MenuItem {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool visible = true;
  bool separator = false;
  bool checkbox = false;
  bool checked = false;
};

class TrayMenu {
 public:
  enum Id : int {
    kStatus = 1,
    kSeparator1,
    kOpen,
    kPause,
    kStartAtLogin,
    kSignOut,
    kSeparator2,
    kUpdate,
    kCheckUpdates,
    kQuit,
  };

  explicit TrayMenu(const desktopservices::State& initial);
  // A state change: status line, pause item, check box, sign-out and tooltip.
  void Apply(const desktopservices::State& st);
  // An update became ready: the update item is labelled and shown.
  void UpdateReady(const std::string& version);

  const std::vector<MenuItem>& Items() const { return items_; }
  const MenuItem* Find(int id) const;
  const std::string& Tooltip() const { return tooltip_; }

 private:
  MenuItem& Item(int id);
  std::vector<MenuItem> items_;
  std::string tooltip_ = "Kelvane";
};

}  // namespace desktopapp
