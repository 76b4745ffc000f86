// The real desktop program in a temporary home with its own session bus:
// the window it opens (a recording chromium first on PATH, then the real
// Chromium on the URL it was given), later starts handed to it, its
// notifications on a fake notification server, and --quit.
#include <signal.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "desktop/background.h"
#include "desktop/run_program.h"
#include "desktopapp/fake_notifications.h"
#include "desktopapp/fake_portal.h"
#include "desktopapp/fake_tray_host.h"
#include "desktopapp/private_bus.h"
#include "desktopapp/session_env.h"
#include "desktopapp/shell_client.h"
#include "desktopapp/x_screen.h"
#include "identity/sealing.h"
#include "testhost/desktop_api.h"
#include "testhost/testhost.h"
#include "platform/desktop_entries.h"
#include "platform/process.h"
#include "testutil/temp_dir.h"

namespace {

using namespace std::chrono_literals;

std::string Desktop() { return desktoptest::DesktopApp(); }

std::string RealDesktop() {
  char real[PATH_MAX];
  return ::realpath(Desktop().c_str(), real) ? real : "";
}

std::string SourceDir() {
  const char* dir = std::getenv("CORUND_SOURCE_DIR");
  return dir ? dir : "";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

class DesktopProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.Address().empty()) << "no dbus-daemon";
    ASSERT_FALSE(desktopapptest::MakeSession(dir_.path()));
    auto notifications = desktopapptest::FakeNotifications::Start(bus_.Address());
    ASSERT_TRUE(notifications.ok()) << notifications.error().Message();
    notifications_ = std::move(*notifications);
    auto tray = desktopapptest::FakeTrayHost::Start(bus_.Address());
    ASSERT_TRUE(tray.ok()) << tray.error().Message();
    tray_ = std::move(*tray);
  }
  void TearDown() override {
    for (auto& b : running_)
      if (::kill(b.pid, 0) == 0) {
        ::kill(b.pid, SIGKILL);
        b.Wait();
      }
  }

  std::map<std::string, std::string> Env() const {
    auto env = BaseEnv();
    for (const auto& [k, v] : extra_env_) env[k] = v;
    return env;
  }
  // Nothing is signed in: the session stays signed out and asks no host.
  std::map<std::string, std::string> BaseEnv() const { return desktopapptest::SessionEnv(dir_.path(), bus_.Address()); }
  desktoptest::Background& Start(std::vector<std::string> args) {
    running_.push_back(desktoptest::StartBackground(Desktop(), args, Env(),
                                                    dir_.path() + "/out" + std::to_string(running_.size())));
    return running_.back();
  }
  desktoptest::Outcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), Desktop());
    std::string scratch = dir_.path() + "/run" + std::to_string(++runs_);
    EXPECT_FALSE(base::MkdirAll(scratch));
    return desktoptest::RunProgram(args, Env(), scratch);
  }
  std::vector<std::string> Windows() const { return Lines(base::ReadFile(dir_.path() + "/windows").value_or("")); }
  bool WaitWindows(size_t n, std::chrono::milliseconds limit = 10s) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (Windows().size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  // The launch URL of a recorded window start.
  static std::string URLOf(const std::string& line) { return desktopapptest::LaunchURLOf(line); }
  std::string SocketPath() const { return dir_.path() + "/run/com.kelvane.desktop.sock"; }
  bool WaitInstance(std::chrono::milliseconds limit = 20s) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!base::FileExists(SocketPath())) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  testutil::TempDir dir_;
  desktopapptest::PrivateBus bus_;
  std::unique_ptr<desktopapptest::FakeNotifications> notifications_;
  std::unique_ptr<desktopapptest::FakeTrayHost> tray_;
  std::vector<desktoptest::Background> running_;
  std::map<std::string, std::string> extra_env_;
  int runs_ = 0;
};

TEST_F(DesktopProgram, WindowLaterStartsAndQuit) {
  desktoptest::Background& first = Start({});
  ASSERT_TRUE(WaitWindows(1)) << first.Out();
  ASSERT_TRUE(WaitInstance()) << first.Out();
  std::string window = Windows()[0];
  EXPECT_NE(window.find("--user-data-dir=" + dir_.path() + "/data/Kelvane/window"), std::string::npos) << window;
  std::string url = URLOf(window);
  ASSERT_TRUE(base::HasPrefix(url, "http://127.0.0.1:")) << window;

  // The page in the real Chromium reaches the session service through the bridge.
  desktoptest::Outcome page =
      desktoptest::RunProgram({"/usr/bin/node", SourceDir() + "/tests/desktopapp/open_window.cjs", url},
                              {{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.path() + "/home"}}, dir_.path());
  if (page.err.find("Cannot find module") != std::string::npos) GTEST_SKIP() << "playwright-core is not installed";
  ASSERT_EQ(page.code, 0) << page.err;
  EXPECT_NE(page.out.find("status: Signed out"), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("title: Connect this computer"), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("same-origin call: 200"), std::string::npos) << page.out;
  // The launch URL worked once: opened again, it is refused.
  desktoptest::Outcome again =
      desktoptest::RunProgram({"/usr/bin/node", SourceDir() + "/tests/desktopapp/open_window.cjs", url},
                              {{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.path() + "/home"}}, dir_.path());
  EXPECT_NE(again.code, 0) << again.out;

  // Later starts: --background changes nothing, none shows the window, a
  // link in capitals is a link the session acts on (and then shows the
  // window), --quit ends the first.
  struct Case {
    std::vector<std::string> args;
    size_t windows_after;
  } cases[] = {
      {{"--background"}, 1},
      {{}, 2},
      {{"KELVANE://connect?workspace=w1&host=https%3A%2F%2Fother.example"}, 3},
  };
  for (const auto& c : cases) {
    desktoptest::Outcome o = Run(c.args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "");
    if (c.windows_after > Windows().size()) {
      EXPECT_TRUE(WaitWindows(c.windows_after)) << first.Out();
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Windows().size(), c.windows_after) << (c.args.empty() ? "" : c.args[0]);
  }
  EXPECT_NE(URLOf(Windows()[1]), url);  // every show mints its own launch URL

  desktoptest::Outcome quit = Run({"--quit"});
  EXPECT_EQ(quit.code, 0) << quit.err;
  EXPECT_EQ(first.Wait(), 0) << first.Out();
  EXPECT_FALSE(base::FileExists(SocketPath()));

  // The scheme was registered for the program at its first start.
  std::string entry = base::ReadFile(dir_.path() + "/data/applications/kelvane.desktop").value_or("");
  EXPECT_NE(entry.find("Exec=" + platform::ExecArg(RealDesktop()) + " %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/kelvane;"), std::string::npos) << entry;
}

// The command lines, as any local user reads them, of the processes that
// name a path under folder (this test's programs, not those of tests
// running beside it).
std::string CommandLinesUnder(const std::string& folder) {
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string cmd = base::ReadFile(e.path().string() + "/cmdline").value_or("");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(folder) != std::string::npos) all += cmd + "\n";
  }
  return all;
}

// The real Chromium as the window, on a screen with a window manager: a
// later launch, the tray and a link each bring the one window to the
// front, also from minimised; only once it was closed does a new one open.
// No launch key is on any command line, and the page server gives another
// user nothing.
TEST_F(DesktopProgram, OneWindowBroughtForwardByEveryShow) {
  if (!base::FileExists("/usr/bin/chromium")) GTEST_SKIP() << "Chromium is not installed (scripts/setup installs it)";
  ASSERT_FALSE(base::MkdirAll(dir_.path() + "/screen"));
  desktopapptest::XScreen screen(dir_.path() + "/screen");
  if (!screen.Missing().empty()) GTEST_SKIP() << screen.Missing() << " is not installed (scripts/setup installs it)";
  ASSERT_TRUE(screen.Ready()) << "Xvfb and openbox did not come up";
  ASSERT_FALSE(base::WriteFileAtomic(dir_.path() + "/bin/chromium",
                                     "#!/bin/sh\nexec /usr/bin/chromium --no-sandbox --disable-gpu --disable-dev-shm-usage "
                                     "--disable-background-networking --disable-component-update --disable-sync "
                                     "--password-store=basic \"$@\"\n",
                                     0755));
  extra_env_ = {{"DISPLAY", screen.Display()}};
  auto dump = [&] {
    std::string out;
    for (const auto& w : screen.Windows()) out += w.wm_class + " " + std::to_string(w.pid) + " " + w.title + "\n";
    return out;
  };
  auto one_window = [](const desktopapptest::XScreen& s) { return s.WindowsOfClass("Kelvane").size() == 1; };
  desktoptest::Background& first = Start({});
  // The page itself, through the file the window opened first.
  ASSERT_TRUE(screen.WaitFor(
      [](const auto& s) {
        auto w = s.WindowsOfClass("Kelvane");
        return w.size() == 1 && w[0].title == "Kelvane";
      },
      60s))
      << dump() << first.Out();
  const desktopapptest::XWindow window = screen.WindowsOfClass("Kelvane")[0];
  std::string ours = CommandLinesUnder(dir_.path());
  EXPECT_NE(ours.find("--class=Kelvane"), std::string::npos) << ours;
  EXPECT_EQ(ours.find("?k="), std::string::npos) << ours;

  // Another program in front; then each show brings the window back.
  platform::ProcessOptions other;
  other.argv = {"/usr/bin/xmessage", "-center", "another program"};
  other.env = std::vector<std::string>{"DISPLAY=" + screen.Display(), "PATH=/usr/bin:/bin"};
  auto xmessage = platform::Process::Start(other);
  ASSERT_TRUE(xmessage.ok()) << xmessage.error().Message();
  ASSERT_TRUE(screen.WaitFor([](const auto& s) { return s.WindowsOfClass("Xmessage").size() == 1; }, 10s)) << dump();
  const unsigned long xmessage_window = screen.WindowsOfClass("Xmessage")[0].id;
  auto front = [&](unsigned long id) {
    return screen.WaitFor([id](const auto& s) { return s.Active() == id; }, 10s);
  };
  auto to_the_back = [&] {
    screen.Tool({"/usr/bin/wmctrl", "-i", "-a", std::to_string(xmessage_window)});
    return front(xmessage_window);
  };
  struct Show {
    std::string name;
    std::function<void()> act;
  } shows[] = {
      {"a later launch", [&] { EXPECT_EQ(Run({}).code, 0); }},
      {"the tray", [&] { tray_->Activate(); }},
      {"a link", [&] { EXPECT_EQ(Run({"kelvane://connect?workspace=w1&host=https%3A%2F%2Fother.example"}).code, 0); }},
      {"a later launch, minimised",
       [&] {
         screen.Tool({"/usr/bin/xdotool", "windowminimize", std::to_string(window.id)});
         EXPECT_EQ(Run({}).code, 0);
       }},
  };
  for (const auto& show : shows) {
    SCOPED_TRACE(show.name);
    ASSERT_TRUE(to_the_back()) << dump();
    show.act();
    EXPECT_TRUE(front(window.id)) << dump() << first.Out();
    EXPECT_TRUE(one_window(screen)) << dump();
  }
  screen.Shot(std::string(std::getenv("CORUND_BINARY_DIR")) + "/desktop-page-screenshots/one-window-brought-forward.png");

  // Another user reaches the page server's port, and gets no answer.
  std::string launch = desktopapptest::LaunchURLOf(
      base::ReadFile("/proc/" + std::to_string(window.pid) + "/cmdline").value_or(""));
  std::string page_root = launch.substr(0, launch.find("/?"));
  ASSERT_TRUE(base::HasPrefix(page_root, "http://127.0.0.1:")) << launch;
  if (::geteuid() == 0 && base::FileExists("/usr/bin/setpriv") && base::FileExists("/usr/bin/curl")) {
    EXPECT_EQ(screen.Tool({"/usr/bin/curl", "-s", "-m", "5", "-o", "/dev/null", page_root + "/"}).code, 0);
    desktoptest::Outcome nobody = screen.Tool({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                               "/usr/bin/curl", "-s", "-m", "5", page_root + "/"});
    // The connection is closed unread: an empty reply, or a reset.
    EXPECT_TRUE(nobody.code == 52 || nobody.code == 56) << "curl: " << nobody.code << nobody.out << nobody.err;
  }

  // Closed, the window is gone; the next show opens a new one.
  screen.Tool({"/usr/bin/wmctrl", "-i", "-c", std::to_string(window.id)});
  ASSERT_TRUE(screen.WaitFor([](const auto& s) { return s.WindowsOfClass("Kelvane").empty(); }, 20s)) << dump();
  EXPECT_EQ(Run({}).code, 0);
  EXPECT_TRUE(screen.WaitFor(one_window, 60s)) << dump() << first.Out();

  EXPECT_EQ(Run({"--quit"}).code, 0);
  EXPECT_EQ(first.Wait(), 0) << first.Out();
  EXPECT_TRUE(screen.WaitFor([](const auto& s) { return s.WindowsOfClass("Kelvane").empty(); }, 10s)) << dump();
}

TEST_F(DesktopProgram, QuitWithoutAnInstanceOpensNothing) {
  desktoptest::Outcome o = Run({"--quit"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(Windows().empty());
  EXPECT_FALSE(base::FileExists(dir_.path() + "/data/applications/kelvane.desktop"));
  std::string log = base::ReadFile(dir_.path() + "/data/Kelvane/updates/update.log").value_or("");
  EXPECT_NE(log.find("Kelvane 1.1.12 started"), std::string::npos) << log;

  desktoptest::Outcome version = Run({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "desktop 1.1.12 (test overrides)\n");
}

// Help and mistakes print the usage and end: no instance, no window, no
// entries written.
TEST_F(DesktopProgram, HelpAndUnknownOptionsPrintUsageAndStartNothing) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_starts, err_starts;
  } cases[] = {
      {{"--help"}, 0, "Usage: desktop [--background | --quit | --version | --help] [kelvane:LINK]\n", ""},
      {{"-h", "--background"}, 0, "Usage: desktop ", ""},
      {{"--backgroud"}, 2, "", "desktop: unknown option --backgroud\n\nUsage: desktop "},
      {{"kelvane://connect?workspace=w1", "--link"}, 2, "", "desktop: unknown option --link\n"},
  };
  for (const auto& c : cases) {
    desktoptest::Outcome o = Run(c.args);
    EXPECT_EQ(o.code, c.code) << c.args[0];
    EXPECT_EQ(o.out.substr(0, c.out_starts.size()), c.out_starts) << c.args[0];
    EXPECT_EQ(o.err.substr(0, c.err_starts.size()), c.err_starts) << c.args[0] << ": " << o.err;
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Windows().empty());
  EXPECT_FALSE(base::FileExists(SocketPath()));
  EXPECT_FALSE(base::FileExists(dir_.path() + "/data/applications/kelvane.desktop"));
  EXPECT_FALSE(base::FileExists(dir_.path() + "/data/Kelvane/updates/update.log"));
}

// The launcher entry and the icon in the menu's terms: the entry passes
// desktop-file-validate, every icon file is the image it says it is, and
// a kelvane: link opened by xdg-open with no desktop detected (its generic
// mode runs the entry's Exec= first word as it stands) reaches the running
// program, which acts on it and shows its window.
TEST_F(DesktopProgram, LauncherEntryIconAndALinkThroughXdgOpen) {
  desktoptest::Background& first = Start({"--background"});
  ASSERT_TRUE(WaitInstance()) << first.Out();
  const std::string entry = dir_.path() + "/data/applications/kelvane.desktop";
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!base::FileExists(entry) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  std::string text = base::ReadFile(entry).value_or("");
  EXPECT_NE(text.find("\nIcon=kelvane\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("NoDisplay"), std::string::npos) << text;
  const std::map<std::string, std::string> tools_env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.path() + "/home"}};
  if (base::FileExists("/usr/bin/desktop-file-validate")) {
    desktoptest::Outcome valid = desktoptest::RunProgram({"/usr/bin/desktop-file-validate", entry}, tools_env, dir_.path());
    EXPECT_EQ(valid.code, 0) << valid.out << valid.err;
    EXPECT_EQ(valid.out + valid.err, "");
  }
  const std::string theme = dir_.path() + "/data/icons/hicolor/";
  EXPECT_NE(base::ReadFile(theme + "scalable/apps/kelvane.svg").value_or("").find("<svg "), std::string::npos);
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    std::string png = theme + std::to_string(size) + "x" + std::to_string(size) + "/apps/kelvane.png";
    ASSERT_TRUE(base::FileExists(png)) << png;
    if (!base::FileExists("/usr/bin/identify")) continue;
    desktoptest::Outcome id =
        desktoptest::RunProgram({"/usr/bin/identify", "-format", "%m %wx%h %[channels]", png}, tools_env, dir_.path());
    EXPECT_EQ(id.out, "PNG " + std::to_string(size) + "x" + std::to_string(size) + " srgba") << id.err;
  }

  if (!base::FileExists("/usr/bin/xdg-open")) GTEST_SKIP() << "xdg-utils is not installed";
  // No desktop variable at all: xdg-open's generic mode. It wants a display
  // named, which it never opens.
  auto env = Env();
  env["DISPLAY"] = ":97";
  desktoptest::Outcome opened = desktoptest::RunProgram(
      {"/usr/bin/xdg-open", "kelvane://connect?workspace=w1&host=https%3A%2F%2Fother.example"}, env, dir_.path());
  EXPECT_EQ(opened.code, 0) << opened.out << opened.err;
  EXPECT_TRUE(WaitWindows(1)) << first.Out();

  EXPECT_EQ(Run({"--quit"}).code, 0);
  EXPECT_EQ(first.Wait(), 0) << first.Out();
}

TEST_F(DesktopProgram, BackgroundOpensNoWindowAndNotificationClicksShowIt) {
  desktoptest::Background& first = Start({"--background"});
  ASSERT_TRUE(WaitInstance()) << first.Out();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(Windows().empty());

  // The page's notification service, called as the page calls it.
  desktoptest::Outcome shown = Run({});  // a later start shows the window: its URL lets the test in
  ASSERT_EQ(shown.code, 0);
  ASSERT_TRUE(WaitWindows(1)) << first.Out();
  std::string url = URLOf(Windows()[0]);
  desktopapptest::ShellClient page;
  ASSERT_TRUE(page.Enter(url)) << url;
  EXPECT_EQ(desktopapptest::Body(page.Call("kelvane/desktop/notifications.NotificationService.SendNotification",
                                           R"(["q1","claude needs your OK","Wants to write a.txt."])")),
            "{\"result\":null}");
  auto received = notifications_->Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].app_name, "Kelvane");
  EXPECT_EQ(received[0].title, "claude needs your OK");
  EXPECT_EQ(received[0].body, "Wants to write a.txt.");
  EXPECT_EQ(received[0].actions, (std::vector<std::string>{"default", "Open Kelvane"}));

  // A click on someone else's notification does nothing; on ours, shows the window.
  notifications_->Click(received[0].id + 100, "default");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Windows().size(), 1u);
  notifications_->Click(received[0].id, "default");
  EXPECT_TRUE(WaitWindows(2)) << first.Out();

  ::kill(first.pid, SIGTERM);  // the shell's own shut-down ends it as cleanly
  EXPECT_EQ(first.Wait(), 0) << first.Out();
}

TEST_F(DesktopProgram, TrayShowsTheStateAndItsClicksAct) {
  desktoptest::Background& first = Start({"--background"});
  auto end = std::chrono::steady_clock::now() + 20s;
  while (tray_->Item().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(tray_->Item().empty()) << first.Out();
  end = std::chrono::steady_clock::now() + 20s;
  while (tray_->Tooltip() != "Kelvane — Signed out" && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tray_->Tooltip(), "Kelvane — Signed out") << first.Out();

  // The program's icon, by name in the theme it installed and as pixmaps;
  // nothing waits in the attention slot.
  EXPECT_EQ(tray_->Text("IconName"), "kelvane");
  EXPECT_EQ(tray_->Text("IconThemePath"), dir_.path() + "/data/icons");
  EXPECT_EQ(tray_->Text("Status"), "Active");
  EXPECT_EQ(tray_->PixmapSizes("IconPixmap"), (std::vector<int>{22, 24, 32, 48, 64}));
  EXPECT_EQ(tray_->PixmapSizes("AttentionIconPixmap"), std::vector<int>{});

  // Signed out: the status line, "Pause" and "Sign out" disabled, the update item hidden.
  std::vector<std::string> got;
  for (const auto& e : tray_->Menu())
    got.push_back(e.type == "separator" ? "-"
                                        : e.label + (e.enabled ? "" : " [off]") + (e.visible ? "" : " [hidden]") +
                                              (e.toggle_type.empty() ? "" : " [" + e.toggle_type + " " +
                                                                                std::to_string(e.toggle_state) + "]"));
  EXPECT_EQ(got, (std::vector<std::string>{"Signed out [off]", "-", "Open Kelvane", "Pause [off]",
                                           "Start at login [checkmark 0]", "Sign out [off]", "-",
                                           "Restart to update [hidden]", "Check for updates", "Quit"}));

  // "Open Kelvane" and a click on the icon show the window; a disabled item does nothing.
  tray_->Click(4);  // Pause, disabled
  tray_->Click(3);
  EXPECT_TRUE(WaitWindows(1)) << first.Out();
  tray_->Activate();
  EXPECT_TRUE(WaitWindows(2)) << first.Out();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Windows().size(), 2u);

  // The check box turns start at login on: the autostart entry appears.
  tray_->Click(5);
  end = std::chrono::steady_clock::now() + 10s;
  while (!base::FileExists(dir_.path() + "/config/autostart/kelvane.desktop") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  std::string autostart = base::ReadFile(dir_.path() + "/config/autostart/kelvane.desktop").value_or("");
  EXPECT_NE(autostart.find("Exec=" + platform::ExecArg(RealDesktop()) + " --background\n"), std::string::npos)
      << autostart;
  EXPECT_NE(autostart.find("Icon=kelvane\n"), std::string::npos) << autostart;

  tray_->Click(10);  // Quit
  EXPECT_EQ(first.Wait(), 0) << first.Out();
}

TEST_F(DesktopProgram, FolderDialogThroughThePortalElseZenity) {
  desktoptest::Background& first = Start({});
  ASSERT_TRUE(WaitWindows(1)) << first.Out();
  desktopapptest::ShellClient page;
  ASSERT_TRUE(page.Enter(URLOf(Windows()[0])));
  auto choose = [&] {
    return desktopapptest::Body(
        page.Call("kelvane/desktop/services.SettingsService.ChooseFolder", R"(["Folder agents may use"])"));
  };

  // No portal on the bus: zenity, chosen and cancelled.
  ASSERT_FALSE(base::WriteFileAtomic(dir_.path() + "/bin/zenity",
                                     "#!/bin/sh\necho \"$*\" > '" + dir_.path() + "/zenity-args'\n"
                                     "[ -f '" + dir_.path() + "/cancel' ] && exit 1\necho '/home/ada/My Work'\n", 0755));
  EXPECT_EQ(choose(), R"({"result":"/home/ada/My Work"})");
  EXPECT_EQ(base::ReadFile(dir_.path() + "/zenity-args").value_or(""),
            "--file-selection --directory --title=Folder agents may use\n");
  ASSERT_FALSE(base::WriteFileAtomic(dir_.path() + "/cancel", ""));
  EXPECT_EQ(choose(), R"({"result":""})");

  // A portal answers from then on.
  auto portal = desktopapptest::FakePortal::Start(bus_.Address());
  ASSERT_TRUE(portal.ok()) << portal.error().Message();
  (*portal)->Answer(0, "file:///srv/Shared%20Work");
  EXPECT_EQ(choose(), R"({"result":"/srv/Shared Work"})");
  EXPECT_EQ((*portal)->LastRequest(), "Folder agents may use directory=true");
  (*portal)->Answer(1, "");
  EXPECT_EQ(choose(), R"({"result":""})");

  EXPECT_EQ(Run({"--quit"}).code, 0);
  EXPECT_EQ(first.Wait(), 0) << first.Out();
}

// The page in Debian's Chromium where the test scripts the shell's answers
// (a failed first State, a late State, a slow connection, the phases the
// real flow passes too quickly, a list of questions, a failing update check
// and policy) and the real service answers the rest.
TEST_F(DesktopProgram, PageWithScriptedShellAnswers) {
  const char* peers_env = std::getenv("CORUND_PEERS_DIR");
  std::string peers = peers_env ? peers_env : "/var/cache/corund-peers";
  if (!base::FileExists("/usr/bin/chromium")) GTEST_SKIP() << "Chromium is not installed (scripts/setup installs it)";
  desktoptest::Background& first = Start({});
  ASSERT_TRUE(WaitWindows(1)) << first.Out();
  ASSERT_TRUE(WaitInstance()) << first.Out();
  const std::string shots = std::string(std::getenv("CORUND_BINARY_DIR")) + "/desktop-page-screenshots";
  bool unused_url = true;  // the first window's
  for (const char* scenario : {"loaderror", "eventfirst", "connecting", "phases", "cards", "settingsfailures"}) {
    // Every page needs a launch URL of its own: a later start shows the window.
    if (!unused_url) {
      size_t shown = Windows().size();
      ASSERT_EQ(Run({}).code, 0);
      ASSERT_TRUE(WaitWindows(shown + 1)) << first.Out();
    }
    unused_url = false;
    std::string url = URLOf(Windows().back());
    desktoptest::Outcome o = desktoptest::RunProgram(
        {"/usr/bin/node", SourceDir() + "/tests/desktopapp/page_scenarios.cjs", scenario, url,
         "{\"shots\":\"" + shots + "\"}"},
        {{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.path() + "/home"}, {"CORUND_PEERS_DIR", peers}}, dir_.path());
    EXPECT_EQ(o.code, 0) << scenario << ": " << o.err << o.out;
  }
  EXPECT_EQ(Run({"--quit"}).code, 0);
  EXPECT_EQ(first.Wait(), 0) << first.Out();
}

// Without a tray (no StatusNotifier watcher, as on stock GNOME): the page's
// footer promises none, closing the window brings it back once to ask
// whether to keep running, closing that one keeps it running, and "Quit
// Kelvane" ends the program. The host is out of reach all along.
TEST_F(DesktopProgram, WithoutATrayClosingTheWindowAsksWhetherToKeepRunning) {
  if (!base::FileExists("/usr/bin/chromium")) GTEST_SKIP() << "Chromium is not installed (scripts/setup installs it)";
  tray_.reset();
  const char* peers_env = std::getenv("CORUND_PEERS_DIR");
  const std::string peers = peers_env ? peers_env : "/var/cache/corund-peers";
  const std::string shots = std::string(std::getenv("CORUND_BINARY_DIR")) + "/desktop-page-screenshots";
  auto scenario = [&](const std::string& name, const std::string& extra = "") {
    return desktoptest::RunProgram({"/usr/bin/node", SourceDir() + "/tests/desktopapp/page_scenarios.cjs", name,
                                    URLOf(Windows().back()), "{\"shots\":\"" + shots + "\"" + extra + "}"},
                                   {{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.path() + "/home"}, {"CORUND_PEERS_DIR", peers}},
                                   dir_.path());
  };
  desktoptest::Background& first = Start({});
  ASSERT_TRUE(WaitWindows(1)) << first.Out();
  ASSERT_TRUE(WaitInstance()) << first.Out();
  desktoptest::Outcome o = scenario("notray");
  ASSERT_EQ(o.code, 0) << o.err << o.out;
  ASSERT_TRUE(WaitWindows(2)) << "no question after the window closed\n" << first.Out();
  o = scenario("closequestion", ",\"answer\":\"keep\"");
  ASSERT_EQ(o.code, 0) << o.err << o.out;
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Windows().size(), 2u) << "closing the question asked again";

  // Shown again and closed: asked again; this time the answer is Quit.
  ASSERT_EQ(Run({}).code, 0);
  ASSERT_TRUE(WaitWindows(3)) << first.Out();
  o = scenario("visit");
  ASSERT_EQ(o.code, 0) << o.err << o.out;
  ASSERT_TRUE(WaitWindows(4)) << first.Out();
  o = scenario("closequestion", ",\"answer\":\"quit\"");
  ASSERT_EQ(o.code, 0) << o.err << o.out;
  EXPECT_EQ(first.Wait(), 0) << first.Out();
}

std::string HexSha256(const std::string& bytes) { return base::HexEncode(identity::sealing::Sha256(bytes)); }

TEST_F(DesktopProgram, AnUpdateReadyIsShownAndAWaitingOneInstallsAtTheNextStart) {
  auto host = testhost::TestHost::Start();
  ASSERT_TRUE(host.ok());
  testhost::DesktopAPI api(**host);
  const std::string record = dir_.path() + "/installer-ran";
  const std::string installer = "#!/bin/sh\necho \"$@\" > '" + record + ".tmp'\nmv '" + record + ".tmp' '" + record + "'\n";
  api.ServeInstaller(installer);
  api.ServeFeed({{"version", "1.2.0"},
                 {"files",
                  {{"linux",
                    {{"name", "Kelvane-Setup-1.2.0"},
                     {"url", api.InstallerURL()},
                     {"size", installer.size()},
                     {"sha256", HexSha256(installer)}}}}}});
  extra_env_ = {{"KELVANE_TEST_HOST_URL", (*host)->URL()},
                {"KELVANE_UPDATE_FEED", (*host)->URL() + "/desktop/latest.json"}};

  desktoptest::Background& first = Start({"--background"});
  ASSERT_TRUE(WaitInstance()) << first.Out();
  ASSERT_EQ(Run({}).code, 0);  // shows the window: its URL lets the test in as the page
  ASSERT_TRUE(WaitWindows(1)) << first.Out();
  desktopapptest::ShellClient page;
  ASSERT_TRUE(page.Enter(URLOf(Windows()[0])));
  // The page's event stream, open before the update comes.
  int events = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(page.port());
  ASSERT_EQ(::connect(events, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string cookie_call = page.Call("kelvane/desktop/services.SettingsService.Updates");
  EXPECT_EQ(desktopapptest::Body(cookie_call), R"({"result":{"version":"1.1.12"}})");
  std::string req = "GET /shell/events HTTP/1.1\r\nHost: " + page.host() + "\r\nCookie: " + page.cookie() + "\r\n\r\n";
  ASSERT_GT(::send(events, req.data(), req.size(), MSG_NOSIGNAL), 0);
  std::string got;
  auto read_until = [&](const std::string& want, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{events, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(events, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.find(want) != std::string::npos;
  };
  ASSERT_TRUE(read_until("\r\n\r\n", 5000));

  // "Check for updates" in the tray: the installer is fetched and verified.
  auto end = std::chrono::steady_clock::now() + 20s;
  while (tray_->Item().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  tray_->Click(9);
  EXPECT_TRUE(read_until(R"(data: {"name":"updates","data":{"version":"1.1.12","ready":"1.2.0"}})", 30000))
      << got << first.Out();
  ::close(events);
  const desktopapptest::TrayEntry* update = nullptr;
  auto menu = tray_->Menu();
  for (const auto& e : menu)
    if (e.id == 8) update = &e;
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->label, "Restart to update (1.2.0)");
  EXPECT_TRUE(update->visible);
  std::string state = desktopapptest::Body(page.Call("kelvane/desktop/services.SessionService.State"));
  EXPECT_NE(state.find("\"notice\":\"Kelvane 1.2.0 is ready \u2014 it installs when no agent is working, or restart "
                       "from the tray now.\""),
            std::string::npos)
      << state;
  tray_->Click(10);
  EXPECT_EQ(first.Wait(), 0) << first.Out();
  EXPECT_FALSE(base::FileExists(record));  // a silent install waits 30 s after an update is ready

  // The next start in the background finds the verified installer waiting,
  // starts it without its window and quits.
  desktoptest::Background& second = Start({"--background"});
  EXPECT_EQ(second.Wait(), 0) << second.Out();
  for (int i = 0; i < 200 && !base::FileExists(record); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(base::ReadFile(record).value_or(""), "/S /UPDATE\n");
  std::string log = base::ReadFile(dir_.path() + "/data/Kelvane/updates/update.log").value_or("");
  EXPECT_NE(log.find("installing 1.2.0 at start"), std::string::npos) << log;
}

}  // namespace
