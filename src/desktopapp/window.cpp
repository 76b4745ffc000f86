#include "desktopapp/window.h"

#include <chrono>

#include "base/files.h"
#include "platform/lookpath.h"

namespace desktopapp {
namespace {
// What a started program gets to finish on its own at the end.
constexpr auto kLinger = std::chrono::seconds(2);
}  // namespace

ProcessKeeper::~ProcessKeeper() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& p : procs_) {
    if (!p->WaitFor(kLinger)) p->Kill().IgnoreError();  // the program is quitting; its window goes with it
    p->Close();
  }
}

base::Error ProcessKeeper::Start(std::vector<std::string> argv) {
  platform::ProcessOptions opts;
  opts.argv = std::move(argv);
  opts.stderr_mode = platform::Stdio::kInherit;
  auto proc = platform::Process::Start(opts);
  if (!proc.ok()) return proc.error();
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(procs_, [](const std::unique_ptr<platform::Process>& p) {
    if (!p->WaitFor(std::chrono::milliseconds(0))) return false;
    p->Close();
    return true;
  });
  procs_.push_back(std::move(*proc));
  return {};
}

BrowserWindow::BrowserWindow(std::function<std::string()> url, std::string profile_dir)
    : url_(std::move(url)), profile_dir_(std::move(profile_dir)) {}

base::Error BrowserWindow::Show() {
  std::string url = url_();
  if (auto chromium = platform::LookPath("chromium"); chromium.ok()) {
    if (auto err = base::MkdirAll(profile_dir_)) return err;
    return procs_.Start({*chromium, "--app=" + url, "--user-data-dir=" + profile_dir_, "--class=" + std::string(kWindowClass),
                         "--window-size=440,620", "--no-first-run", "--no-default-browser-check"});
  }
  return procs_.Start({"xdg-open", url});
}

}  // namespace desktopapp
