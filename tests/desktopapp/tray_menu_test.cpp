/*
 * Tests for TrayMenu: each builds a menu from a desktopservices::State, may move it on with Apply
 * or UpdateReady, then checks its Items, the entries Find returns and its Tooltip.
 */
#include "desktopapp/tray_menu.h"

#include <gtest/gtest.h>

namespace desktopapp {
namespace {

// Sets only phase, status and start-at-login; every other field of State keeps its default.
desktopservices::State StateOf(std::string phase, std::string status, bool start_at_login = false) {
  desktopservices::State st;
  st.Phase = std::move(phase);
  st.Status = std::move(status);
  st.StartAtLogin = start_at_login;
  return st;
}

TEST(TrayMenu, StartsAsTheTableSays) {
  TrayMenu menu(StateOf("starting", "Starting…", true));
  EXPECT_EQ(menu.Tooltip(), "Kelvane");
  std::vector<std::tuple<std::string, bool, bool>> got;
  // Separators are reduced to "-" so the comparison checks the order and the enabled and visible
  // flags without their labels.
  for (const auto& m : menu.Items()) got.emplace_back(m.separator ? "-" : m.label, m.enabled, m.visible);
  // While starting, Pause and Sign out are disabled and the update entry exists but stays hidden
  // until an update is ready.
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, bool, bool>>{
                     {"Starting…", false, true},
                     {"-", true, true},
                     {"Open Kelvane", true, true},
                     {"Pause", false, true},
                     {"Start at login", true, true},
                     {"Sign out", false, true},
                     {"-", true, true},
                     {"Restart to update", true, false},
                     {"Check for updates", true, true},
                     {"Quit", true, true},
                 }));
  EXPECT_TRUE(menu.Find(TrayMenu::kStartAtLogin)->checkbox);
  EXPECT_TRUE(menu.Find(TrayMenu::kStartAtLogin)->checked);
}

TEST(TrayMenu, StateChangesFollowThePhase) {
  struct Case {
    std::string phase;
    std::string pause_label;
    bool pause_enabled, sign_out_enabled;
  } cases[] = {
      {"error", "Resume", true, true},        {"paused", "Resume", true, true},
      {"running", "Pause", true, true},       {"connecting", "Pause", true, true},
      {"waiting-cli", "Pause", true, true},   {"reconnecting", "Pause", true, true},
      {"starting", "Pause", false, false},    {"signed-out", "Pause", false, false},
      {"signing-in", "Pause", false, false},
  };
  // Each case starts from a fresh "starting" menu with start-at-login checked, so Apply must both
  // change labels and clear the checkbox.
  for (const auto& c : cases) {
    TrayMenu menu(StateOf("starting", "Starting…", true));
    menu.Apply(StateOf(c.phase, "Status of " + c.phase, false));
    EXPECT_EQ(menu.Find(TrayMenu::kPause)->label, c.pause_label) << c.phase;
    EXPECT_EQ(menu.Find(TrayMenu::kPause)->enabled, c.pause_enabled) << c.phase;
    EXPECT_EQ(menu.Find(TrayMenu::kSignOut)->enabled, c.sign_out_enabled) << c.phase;
    EXPECT_EQ(menu.Find(TrayMenu::kStatus)->label, "Status of " + c.phase);
    EXPECT_FALSE(menu.Find(TrayMenu::kStatus)->enabled);
    EXPECT_FALSE(menu.Find(TrayMenu::kStartAtLogin)->checked);
    // Once a state is applied, the tooltip joins the product name and the status with an em dash.
    EXPECT_EQ(menu.Tooltip(), "Kelvane \u2014 Status of " + c.phase);
  }
}

TEST(TrayMenu, AnUpdateReadyShowsItsItem) {
  TrayMenu menu(StateOf("running", "Connected"));
  menu.UpdateReady("1.2.0");
  EXPECT_EQ(menu.Find(TrayMenu::kUpdate)->label, "Restart to update (1.2.0)");
  EXPECT_TRUE(menu.Find(TrayMenu::kUpdate)->visible);
  // Ids 0 and 11 match no entry, so Find returns nullptr for both.
  EXPECT_EQ(menu.Find(0), nullptr);
  EXPECT_EQ(menu.Find(11), nullptr);
}

}  // namespace
}  // namespace desktopapp
