// The program's one window on this platform: the page opened in Chromium as
// an app window with a private profile (a second start with that profile
// hands over to the open window), else in the default browser through
// xdg-open. Closing it leaves the program running; showing it again opens
// a fresh launch URL, since each works once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace desktopapp {

// The window's class, by which the launcher entry and window lists know it.
inline constexpr std::string_view kWindowClass = "Kelvane";

// Programs started and not waited for (a window, a browser, xdg-open):
// finished ones are reaped as new ones come, the rest are ended when the
// keeper goes.
class ProcessKeeper {
 public:
  ~ProcessKeeper();
  base::Error Start(std::vector<std::string> argv);

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<platform::Process>> procs_;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual base::Error Show() = 0;
};

class BrowserWindow : public Window {
 public:
  // url: mints the address to open (a one-time launch URL).
  BrowserWindow(std::function<std::string()> url, std::string profile_dir);
  base::Error Show() override;

 private:
  const std::function<std::string()> url_;
  const std::string profile_dir_;
  ProcessKeeper procs_;
};

}  // namespace desktopapp
