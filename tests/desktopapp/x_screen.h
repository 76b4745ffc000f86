// A screen for one test: Xvfb on a display of its own with the openbox
// window manager, and the window manager's view of it as a user's tools
// read it (wmctrl's client list, the active window, a screenshot).
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "desktop/run_program.h"
#include "platform/process.h"

namespace desktopapptest {

struct XWindow {
  unsigned long id = 0;
  long pid = 0;
  std::string wm_class;  // the class part of WM_CLASS
  std::string title;
};

class XScreen {
 public:
  // scratch: a folder for the tools' outputs and openbox's home.
  explicit XScreen(std::string scratch) : scratch_(std::move(scratch)) {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/wmctrl", "/usr/bin/xprop"})
      if (!base::FileExists(tool)) {
        missing_ = tool;
        return;
      }
    platform::ProcessOptions x;
    x.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
    x.stdout_mode = platform::Stdio::kPipe;
    auto xvfb = platform::Process::Start(x);
    if (!xvfb.ok()) return;
    xvfb_ = std::move(*xvfb);
    platform::Fd out = xvfb_->TakeStdout();
    std::string number;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') number += c;
    if (number.empty()) return;
    display_ = ":" + number;
    platform::ProcessOptions wm;
    wm.argv = {"/usr/bin/openbox", "--sm-disable"};
    wm.env = std::vector<std::string>{"DISPLAY=" + display_, "HOME=" + scratch_, "PATH=/usr/bin:/bin"};
    auto openbox = platform::Process::Start(wm);
    if (!openbox.ok()) return;
    openbox_ = std::move(*openbox);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Tool({"/usr/bin/wmctrl", "-m"}).code != 0) {
      if (std::chrono::steady_clock::now() > end) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ready_ = true;
  }

  // Why there is no screen: a tool that is not installed; empty otherwise.
  const std::string& Missing() const { return missing_; }
  bool Ready() const { return ready_; }
  const std::string& Display() const { return display_; }

  // The window manager's client list.
  std::vector<XWindow> Windows() const {
    std::vector<XWindow> out;
    std::istringstream lines(Tool({"/usr/bin/wmctrl", "-l", "-p", "-x"}).out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      XWindow w;
      std::string id, desk, cls, host;
      f >> id >> desk >> w.pid >> cls >> host;
      std::getline(f, w.title);
      w.id = std::strtoul(id.c_str(), nullptr, 16);
      w.wm_class = cls.substr(cls.rfind('.') + 1);
      w.title = w.title.empty() ? "" : w.title.substr(1);
      out.push_back(w);
    }
    return out;
  }
  std::vector<XWindow> WindowsOfClass(const std::string& wm_class) const {
    std::vector<XWindow> out;
    for (const auto& w : Windows())
      if (w.wm_class == wm_class) out.push_back(w);
    return out;
  }
  // Waits until pred holds for the client list; false after limit.
  bool WaitFor(const std::function<bool(const XScreen&)>& pred, std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred(*this)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }
  unsigned long Active() const {
    std::string out = Tool({"/usr/bin/xprop", "-root", "_NET_ACTIVE_WINDOW"}).out;
    size_t hash = out.find("# ");
    return hash == std::string::npos ? 0 : std::strtoul(out.c_str() + hash + 2, nullptr, 16);
  }
  // Runs a tool against this display.
  desktoptest::Outcome Tool(std::vector<std::string> argv) const {
    return desktoptest::RunProgram(std::move(argv), {{"DISPLAY", display_}, {"PATH", "/usr/bin:/bin"}, {"HOME", scratch_}},
                                   scratch_);
  }
  // The whole screen as a PNG, when ImageMagick's import is installed.
  void Shot(const std::string& path) const {
    if (base::FileExists("/usr/bin/import") && !base::MkdirAll(base::DirName(path)))
      Tool({"/usr/bin/import", "-window", "root", path});
  }

 private:
  const std::string scratch_;
  std::string missing_;
  std::string display_;
  bool ready_ = false;
  std::unique_ptr<platform::Process> xvfb_;
  std::unique_ptr<platform::Process> openbox_;
};

}  // namespace desktopapptest
