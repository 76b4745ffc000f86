// The real desktop program on an X display as a person's session has it:
// Xvfb, the openbox window manager, a private session bus and, for the
// tray, xfce4-panel (its status tray hosts StatusNotifier items). First
// without the panel: no tray; then the panel starts, under a light and
// then a dark theme: the program's icon sits in it, and screenshots of
// both land beside the page's.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "desktop/background.h"
#include "desktop/run_program.h"
#include "desktopapp/session_env.h"
#include "desktopapp/shell_client.h"
#include "testutil/temp_dir.h"

namespace {

using namespace std::chrono_literals;

bool Until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

class DesktopOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/xfce4-panel", "/usr/bin/dbus-send",
                             "/usr/bin/import", "/usr/bin/convert"})
      if (!base::FileExists(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
    // The window is not what this test looks at: its chromium records.
    ASSERT_FALSE(desktopapptest::MakeSession(dir_.path()));
    // A display nobody uses.
    for (int n = 90 + ::getpid() % 100; n < 400 && display_.empty(); ++n)
      if (!base::FileExists("/tmp/.X11-unix/X" + std::to_string(n)) && !base::FileExists("/tmp/.X" + std::to_string(n) + "-lock"))
        display_ = ":" + std::to_string(n);
    ASSERT_FALSE(display_.empty());
    Run("xvfb", "/usr/bin/Xvfb", {display_, "-screen", "0", "800x600x24", "-nolisten", "tcp"});
    ASSERT_TRUE(Until([&] { return base::FileExists("/tmp/.X11-unix/X" + display_.substr(1)); }, 20s));
    // The bus starts its services (the panel's settings store) with this
    // session's folders.
    Run("bus", "/usr/bin/dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + BusPath()});
    ASSERT_TRUE(Until([&] { return base::FileExists(BusPath()); }, 10s));
    Run("openbox", "/usr/bin/openbox", {});
  }
  void TearDown() override {
    for (auto it = running_.rbegin(); it != running_.rend(); ++it)
      if (::kill(it->pid, 0) == 0) {
        ::kill(it->pid, SIGTERM);
        if (!Until([&] { return ::waitpid(it->pid, nullptr, WNOHANG) != 0; }, 5s)) ::kill(it->pid, SIGKILL);
      }
  }

  std::string BusPath() const { return dir_.path() + "/run/bus"; }
  // The windows the recording chromium was asked to open.
  size_t WindowsOpened() const {
    std::string text = base::ReadFile(dir_.path() + "/windows").value_or("");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  std::map<std::string, std::string> Env() const {
    auto env = desktopapptest::SessionEnv(dir_.path(), "unix:path=" + BusPath());
    env["DISPLAY"] = display_;
    env["GTK_THEME"] = theme_;
    return env;
  }
  desktoptest::Background& Run(const std::string& name, const std::string& program, std::vector<std::string> args) {
    running_.push_back(desktoptest::StartBackground(program, args, Env(), dir_.path() + "/" + name + ".out"));
    return running_.back();
  }
  void Stop(desktoptest::Background& b) {
    ::kill(b.pid, SIGTERM);
    b.Wait();
  }
  desktoptest::Outcome Tool(std::vector<std::string> argv) {
    return desktoptest::RunProgram(argv, Env(), dir_.path());
  }
  // The items the panel's status tray holds.
  std::string TrayItems() {
    return Tool({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.kde.StatusNotifierWatcher",
                 "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties.Get",
                 "string:org.kde.StatusNotifierWatcher", "string:RegisteredStatusNotifierItems"})
        .out;
  }
  // The panel along the top of the screen, saved under the page's
  // screenshots; the number of its pixels in the icon's badge colour.
  int ShootPanel(const std::string& name) {
    const char* build = std::getenv("CORUND_BINARY_DIR");
    std::string shots = std::string(build ? build : ".") + "/desktop-page-screenshots";
    EXPECT_FALSE(base::MkdirAll(shots));
    std::string path = shots + "/" + name + ".png";
    EXPECT_EQ(Tool({"/usr/bin/import", "-window", "root", "-crop", "800x40+0+0", path}).code, 0);
    desktoptest::Outcome pixels = Tool({"/usr/bin/convert", path, "txt:-"});
    int badge = 0;
    for (size_t at = 0; (at = pixels.out.find("#0D0D0D", at)) != std::string::npos; at += 7) ++badge;
    return badge;
  }

  testutil::TempDir dir_;
  std::string display_;
  std::string theme_ = "Adwaita";
  std::deque<desktoptest::Background> running_;  // a deque: references stay good as it grows
};

TEST_F(DesktopOnX, TrayIconOnTheXfcePanelInLightAndDarkThemes) {
  // No panel yet: no watcher, no tray; the program says so, runs on, and
  // its page is told there is none.
  desktoptest::Background& desktop = Run("desktop", desktoptest::DesktopApp(), {"--background"});
  EXPECT_TRUE(desktop.WaitOut("running without a tray: no status notifier watcher yet", 20s)) << desktop.Out();
  ASSERT_EQ(Tool({desktoptest::DesktopApp()}).code, 0);  // shows the window: its URL lets the test in as the page
  ASSERT_TRUE(Until([&] { return base::FileExists(dir_.path() + "/windows"); }, 10s)) << desktop.Out();
  std::string window = base::ReadFile(dir_.path() + "/windows").value_or("");
  desktopapptest::ShellClient page;
  ASSERT_TRUE(page.Enter(desktopapptest::LaunchURLOf(window))) << window;
  auto info = [&] { return desktopapptest::Body(page.Call("kelvane/desktop/shell.ShellService.Info")); };
  EXPECT_EQ(info(), R"({"result":{"tray":false,"closeQuestion":false}})");

  // The panel starts later, as at a login where the program came first:
  // the item goes to its tray, and the page hears of it.
  desktoptest::Background* panel = &Run("panel-light", "/usr/bin/xfce4-panel", {});
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(desktop.pid) + "-1";
  ASSERT_TRUE(Until([&] { return TrayItems().find(item) != std::string::npos; }, 30s))
      << TrayItems() << desktop.Out() << panel->Out();
  EXPECT_TRUE(desktop.WaitOut("a panel shows the tray icon", 10s)) << desktop.Out();
  EXPECT_EQ(info(), R"({"result":{"tray":true,"closeQuestion":false}})");
  std::this_thread::sleep_for(2s);  // the panel draws the icon
  EXPECT_GT(ShootPanel("tray-light"), 100) << "the icon's badge is not on the light panel";

  // The same under a dark theme: the panel restarts and takes the item anew.
  Stop(*panel);
  EXPECT_TRUE(desktop.WaitOut("running without a tray: the panel went away", 10s)) << desktop.Out();
  theme_ = "Adwaita:dark";
  panel = &Run("panel-dark", "/usr/bin/xfce4-panel", {});
  ASSERT_TRUE(Until([&] { return TrayItems().find(item) != std::string::npos; }, 30s)) << TrayItems() << panel->Out();
  std::this_thread::sleep_for(2s);
  EXPECT_GT(ShootPanel("tray-dark"), 100) << "the icon's badge is not on the dark panel";

  // A kelvane: link from a web page, through xdg-open on this display with
  // no desktop environment named (its generic mode): the running program
  // gets it and shows its window.
  size_t windows = WindowsOpened();
  desktoptest::Outcome opened = Tool({"/usr/bin/xdg-open", "kelvane://connect?workspace=w1"});
  EXPECT_EQ(opened.code, 0) << opened.out << opened.err;
  EXPECT_TRUE(Until([&] { return WindowsOpened() > windows; }, 10s))
      << desktop.Out();

  EXPECT_EQ(Tool({desktoptest::DesktopApp(), "--quit"}).code, 0);
  EXPECT_EQ(desktop.Wait(), 0) << desktop.Out();
}

}  // namespace
