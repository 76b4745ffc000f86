/*
 * Keeps the tray menu as a vector built in Id order, so item id N sits at index N-1. The
 * constructor sets the initial labels and flags; Apply rewrites the status, pause, check box,
 * sign-out and tooltip from each State, and UpdateReady reveals the update item.
 */
#include "desktopapp/tray_menu.h"

namespace desktopapp {
namespace {

// Pause or Resume is clickable only in these six phases and is disabled in any other.
bool PauseEnabled(std::string_view phase) {
  namespace p = desktopservices::phase;
  return phase == p::kError || phase == p::kPaused || phase == p::kRunning || phase == p::kConnecting ||
         phase == p::kWaitingCLI || phase == p::kReconnecting;
}

}  // namespace

TrayMenu::TrayMenu(const desktopservices::State& initial) {
  auto item = [](int id, std::string label, bool enabled = true) {
    MenuItem m;
    m.id = id;
    m.label = std::move(label);
    m.enabled = enabled;
    return m;
  };
  auto separator = [](int id) {
    MenuItem m;
    m.id = id;
    m.separator = true;
    return m;
  };
  // The status line is display-only, Pause and Sign out start disabled until the first Apply, and
  // the update item stays hidden until UpdateReady.
  items_.push_back(item(kStatus, initial.Status, false));
  items_.push_back(separator(kSeparator1));
  items_.push_back(item(kOpen, "Open Kelvane"));
  items_.push_back(item(kPause, "Pause", false));
  MenuItem login = item(kStartAtLogin, "Start at login");
  login.checkbox = true;
  login.checked = initial.StartAtLogin;
  items_.push_back(login);
  items_.push_back(item(kSignOut, "Sign out", false));
  items_.push_back(separator(kSeparator2));
  MenuItem update = item(kUpdate, "Restart to update");
  update.visible = false;
  items_.push_back(update);
  items_.push_back(item(kCheckUpdates, "Check for updates"));
  items_.push_back(item(kQuit, "Quit"));
}

// Relies on the constructor's push order matching the enum. The id is not checked here, unlike in
// Find.
MenuItem& TrayMenu::Item(int id) { return items_[static_cast<size_t>(id - 1)]; }

const MenuItem* TrayMenu::Find(int id) const {
  // Ids below 1 or above the item count, which is 10, give nullptr.
  if (id < 1 || static_cast<size_t>(id) > items_.size()) return nullptr;
  return &items_[static_cast<size_t>(id - 1)];
}

void TrayMenu::Apply(const desktopservices::State& st) {
  namespace p = desktopservices::phase;
  Item(kStatus).label = st.Status;
  // In Error and Paused the item reads "Resume"; it is enabled in both.
  bool resume = st.Phase == p::kError || st.Phase == p::kPaused;
  Item(kPause).label = resume ? "Resume" : "Pause";
  Item(kPause).enabled = PauseEnabled(st.Phase);
  Item(kStartAtLogin).checked = st.StartAtLogin;
  Item(kSignOut).enabled = desktopservices::SignedIn(st.Phase);
  // The tooltip is only set here, so it keeps its default until the first Apply.
  tooltip_ = "Kelvane \u2014 " + st.Status;
}

void TrayMenu::UpdateReady(const std::string& version) {
  Item(kUpdate).label = "Restart to update (" + version + ")";
  Item(kUpdate).visible = true;
}

}  // namespace desktopapp
