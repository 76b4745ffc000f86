#include "desktopapp/window.h"

#include <csignal>

#include "base/encoding.h"
#include "base/files.h"
#include "desktopapp/x11_window.h"
#include "platform/detached_start.h"
#include "platform/env.h"
#include "platform/lookpath.h"
#include "platform/private_dir.h"
#include "subprocenv/subprocenv.h"

namespace desktopapp {
namespace {

using Clock = std::chrono::steady_clock;

// As long as the launch key inside works.
constexpr auto kLaunchFileLife = std::chrono::minutes(2);
// How long a new window may take to appear before a show counts it as gone.
constexpr auto kWindowAppears = std::chrono::seconds(15);
// What Chromium gets to close its window on its own at the end.
constexpr auto kLinger = std::chrono::seconds(2);
// How often ended window processes are collected.
constexpr auto kReapEvery = std::chrono::seconds(1);
// How long a Chromium whose window was just closed may take to end: a
// start that hands over to it meanwhile would be lost.
constexpr auto kClosing = std::chrono::seconds(5);

// The page that sends a window on to the launch URL, at once.
std::string ForwardPage(const std::string& url) {
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\">\n</head><body></body></html>\n";
}

std::string FileURL(const std::string& path) { return "file://" + path; }

// This program's environment with TMPDIR set to folder. Chromium keeps its
// singleton socket in the temporary folder, and any program of the user
// that finds it there has this profile open a page (in the window's
// cookies) on the user's screen: in the launch pages' private folder, which
// agents never see, no other program finds it.
std::vector<std::string> WithTemporaryFolder(const std::string& folder) {
  return subprocenv::Append(platform::env::Environ(), "TMPDIR", folder);
}

}  // namespace

LaunchFiles::~LaunchFiles() {
  for (const auto& [path, made] : written_) base::RemoveFile(path).IgnoreError();
}

base::Result<std::string> LaunchFiles::Write(const std::string& url) {
  if (base::Error err = platform::EnsurePrivateDir(dir_)) return err;
  std::string name = base::HexEncode(base::RandomBytes(12));
  if (name.empty()) return base::Error::New("window: no random name");
  std::string path = base::JoinPath(dir_, "open-" + name + ".html");
  if (base::Error err = base::WriteFileAtomic(path, ForwardPage(url), 0600)) return err;
  std::lock_guard<std::mutex> lock(mu_);
  auto now = Clock::now();
  std::erase_if(written_, [&](const auto& f) {
    if (now - f.second < kLaunchFileLife) return false;
    base::RemoveFile(f.first).IgnoreError();
    return true;
  });
  written_.emplace_back(path, now);
  return FileURL(path);
}

BrowserWindow::BrowserWindow(std::function<std::string()> url, std::string profile_dir, std::string launch_dir)
    : url_(std::move(url)), profile_dir_(std::move(profile_dir)), files_(std::move(launch_dir)) {
  reaper_ = std::thread([this] { Reap(); });
}

void BrowserWindow::Reap() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!closing_) {
    std::erase_if(handovers_, [](const auto& p) { return p->Exited(); });
    if (window_ && window_->Exited()) window_.reset();
    closing_cv_.wait_for(lock, kReapEvery);
  }
}

BrowserWindow::~BrowserWindow() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
  }
  closing_cv_.notify_all();
  reaper_.join();
  std::lock_guard<std::mutex> lock(mu_);
  if (window_ && !window_->Exited()) {
    window_->Signal(SIGTERM).IgnoreError();  // Chromium closes its window and saves its profile
    window_->WaitFor(kLinger);
  }
  window_.reset();
  handovers_.clear();
}

base::Error BrowserWindow::Show() {
  auto chromium = platform::LookPath("chromium");
  std::lock_guard<std::mutex> lock(mu_);
  if (window_ && !window_->Exited() && chromium.ok()) {
    Raise raised = RaiseWindow(window_->pid(), std::string(kWindowClass));
    if (raised == Raise::kRaised) {
      seen_ = true;
      return {};
    }
    // Never on screen yet: it is on its way.
    if (raised == Raise::kNotFound && !seen_ && Clock::now() - opened_ < kWindowAppears) return {};
    // Gone from the screen: closed, and Chromium is ending.
    if (raised == Raise::kNotFound) window_->WaitFor(kClosing);
  }
  if (!chromium.ok()) {
    auto file = files_.Write(url_());
    if (!file.ok()) return file.error();
    auto opener = platform::LookPath("xdg-open");
    if (!opener.ok()) return opener.error();
    // The user's browser: detached, so it outlives this program.
    return platform::StartDetached(*opener, {*file});
  }
  return Open(*chromium);
}

base::Error BrowserWindow::Open(const std::string& chromium) {
  if (auto err = base::MkdirAll(profile_dir_)) return err;
  auto file = files_.Write(url_());
  if (!file.ok()) return file.error();
  platform::ProcessOptions opts;
  opts.argv = {chromium, "--app=" + *file, "--user-data-dir=" + profile_dir_, "--class=" + std::string(kWindowClass),
               "--window-size=440,620", "--no-first-run", "--no-default-browser-check"};
  opts.stderr_mode = platform::Stdio::kInherit;
  opts.env = WithTemporaryFolder(files_.dir());  // Write made it, private
  auto proc = platform::Process::Start(opts);
  if (!proc.ok()) return proc.error();
  // A Chromium that still runs without a window (or on a display this
  // program cannot look at) takes the new start's window over; the start
  // itself then ends.
  if (window_ && !window_->Exited()) {
    handovers_.push_back(std::move(*proc));
    return {};
  }
  window_ = std::move(*proc);
  opened_ = Clock::now();
  seen_ = false;
  return {};
}

}  // namespace desktopapp
