// The program's one window on this platform: the page opened in Chromium as
// an app window with a private profile and the window class "Kelvane", else
// in the default browser through xdg-open. While the window is open,
// showing it again brings it to the front instead of opening another.
//
// A launch URL carries a key that lets a window in, and every local user can
// read a program's command line: the window is handed an owner-only file
// that forwards to the launch URL, never the URL itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/process.h"

namespace desktopapp {

// The window's class, by which the launcher entry and window lists know it.
inline constexpr std::string_view kWindowClass = "Kelvane";

// The files that forward a window to its launch URL, in a folder only this
// user may enter. Each lives as long as its launch key; the rest go when the
// keeper does.
class LaunchFiles {
 public:
  explicit LaunchFiles(std::string dir) : dir_(std::move(dir)) {}
  ~LaunchFiles();
  // The file: URL of a new file that forwards to url.
  base::Result<std::string> Write(const std::string& url);
  const std::string& dir() const { return dir_; }

 private:
  const std::string dir_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> written_;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual base::Error Show() = 0;
};

class BrowserWindow : public Window {
 public:
  // url: mints the address to open (a one-time launch URL); launch_dir: a
  // private folder for the files that forward to it.
  BrowserWindow(std::function<std::string()> url, std::string profile_dir, std::string launch_dir);
  // Closes the window this program opened; a browser it asked xdg-open for
  // is the user's and stays.
  ~BrowserWindow() override;
  base::Error Show() override;

 private:
  base::Error Open(const std::string& chromium);
  // Collects the processes that ended, so none waits as a zombie.
  void Reap();

  const std::function<std::string()> url_;
  const std::string profile_dir_;
  LaunchFiles files_;
  std::mutex mu_;
  std::unique_ptr<platform::Process> window_;  // the Chromium that shows the window
  std::chrono::steady_clock::time_point opened_;
  bool seen_ = false;  // the window was found on screen since it opened
  // Later starts of Chromium that hand a new window to the running one; they end at once.
  std::vector<std::unique_ptr<platform::Process>> handovers_;
  std::condition_variable closing_cv_;
  bool closing_ = false;
  std::thread reaper_;
};

}  // namespace desktopapp
