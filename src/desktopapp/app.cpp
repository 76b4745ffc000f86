/*
 * Runs the desktop program: Main reads the command line and ends early on help, an unknown option
 * or version; otherwise it puts the program's folder first on PATH, exports the bundled engine's
 * paths and hands control to App::Run. Run builds the session, update and settings services,
 * claims the per-user single instance (a later start hands its arguments over and exits), serves
 * the page with its bridge methods, and makes the window, plus the notifier and tray when they
 * connect. Tray clicks, notifier callbacks, later launches, signals and page-count changes are
 * posted onto the UI loop; state, update and tray-host callbacks reach the page and tray through
 * Emit and ChangeTray under shell_mu_. After the loop quits, Run stops the session, cancels and
 * joins the tasks, then releases tray, shell, window and notifier in that order.
 */
#include "desktopapp/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "base/time.h"
#include "desktopapp/app_icon.h"
#include "desktopapp/bindings.h"
#include "desktopapp/dbus_notifier.h"
#include "desktopapp/dbus_tray.h"
#include "desktopapp/folder_dialog.h"
#include "desktopapp/page_files.h"
#include "desktopapp/page_shell.h"
#include "desktopapp/ui_loop.h"
#include "desktopapp/url_scheme.h"
#include "desktopapp/window.h"
#include "desktopservices/engine_env.h"
#include "desktopservices/session_service.h"
#include "desktopservices/settings_service.h"
#include "desktopservices/update_start.h"
#include "desktopservices/updater.h"
#include "platform/desktop_entries.h"
#include "platform/detached_start.h"
#include "platform/executable.h"
#include "platform/lookpath.h"
#include "platform/private_dir.h"
#include "platform/shutdown_signals.h"
#include "platform/single_instance.h"

namespace desktopapp {
namespace {

// The period handed to the settings service's approval watch in StartHook.
constexpr auto kApprovalsEvery = std::chrono::seconds(1);
// How long the page count must stay at zero before PagesChanged treats the window as closed; a
// reload's close-then-open inside this time is cancelled through pages_epoch_.
constexpr auto kWindowGone = std::chrono::milliseconds(1500);

void Log(const std::string& line) { std::fprintf(stderr, "desktop: %s\n", line.c_str()); }

// Resolves the running executable through the /proc/self/exe link. readlink does not terminate the
// buffer, so the returned length builds the string. A failure gives an empty path, and
// ShellPlatform writes that path as the autostart command.
std::string OwnPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// The program's folder first on PATH, so the daemon beside it is found.
void OwnFolderFirstOnPath() {
  // With no known folder, PATH is left as it is.
  std::string own = platform::ExecutableDir();
  if (own.empty()) return;
  const char* path = std::getenv("PATH");
  // An unset or empty PATH becomes just the folder, with no trailing colon; a trailing colon would
  // add the working folder to the search.
  std::string value = path && *path ? own + ":" + path : own;
  ::setenv("PATH", value.c_str(), 1);
}

// The engine files beside the program, for the daemon to inherit.
void ExportBundledEngine() {
  // Unset variables read as empty to BundledEngineEnv.
  auto lookup = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
  // Only existing regular files count: a missing path or a directory gives false.
  auto regular_file = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  // Each pair returned overwrites its variable, so processes started later inherit it.
  for (const auto& [name, path] : desktopservices::BundledEngineEnv(platform::ExecutableDir(), lookup, regular_file))
    ::setenv(name.c_str(), path.c_str(), 1);
}

// Matches whole arguments only, so "--quit" must be its own argument.
bool HasArg(const std::vector<std::string>& args, std::string_view want) {
  for (const auto& a : args)
    if (a == want) return true;
  return false;
}

// The session service's platform: start at login as an autostart entry,
// pages opened through xdg-open (which honours $BROWSER), detached: the
// browser it starts is the user's, and outlives this program.
class ShellPlatform : public desktopservices::Platform {
 public:
  explicit ShellPlatform(std::string exe) : exe_(std::move(exe)) {}
  void SetAppExists() { app_exists_ = true; }

  bool AutostartEnabled() override {
    return app_exists_ && platform::AutostartEntryEnabled("kelvane.desktop", platform::XdgConfigHome());
  }
  // Fails with the lookup's error when xdg-open is not on PATH; otherwise the URL is its only
  // argument.
  base::Error OpenURL(const std::string& url) override {
    auto opener = platform::LookPath("xdg-open");
    if (!opener.ok()) return opener.error();
    return platform::StartDetached(*opener, {url});
  }
  base::Error SetAutostart(bool on) override {
    if (!app_exists_) return base::Error::New("the app is not running");
    // The entry starts the program with --background, so a start at login opens no window.
    return platform::SetAutostartEntry({"kelvane.desktop", "Kelvane", exe_, "--background",
                                        "Keep your computer connected to Kelvane", std::string(kIconName)},
                                       platform::XdgConfigHome(), on);
  }

 private:
  const std::string exe_;
  // Until SetAppExists, AutostartEnabled reports false and SetAutostart fails, so a start that
  // hands over to a running instance never reports or changes the entry.
  std::atomic<bool> app_exists_{false};
};

// Where the files that forward the window to its launch URL go: the user's
// runtime folder, else beside the window's profile.
std::string LaunchFileDir() {
  if (auto runtime = platform::UserRuntimeDir(); runtime.ok()) return base::JoinPath(*runtime, "kelvane-window");
  return base::JoinPath(platform::XdgDataHome(), "Kelvane/launch");
}

// Everything the running program holds; members end in reverse order, the
// task group (which uses them all) first.
class App {
 public:
  App(CommandLine cmd, std::shared_ptr<ShellPlatform> platform) : cmd_(std::move(cmd)), platform_(std::move(platform)) {}

  int Run(const std::vector<std::string>& args);

 private:
  void OnState(const desktopservices::State& st);
  void Emit(const std::string& name, const std::string& data);
  void Show();
  void QuitAction();
  void StartHook();
  void SecondLaunch(const platform::Launch& launch);
  void Notify(const permissions::OpenQuestion& q);
  void MenuClicked(int id, bool checked);
  void ChangeTray(const std::function<void(TrayMenu&)>& change);
  void PagesChanged(int open);
  void WindowClosed();
  bool TrayShown();
  std::string ShellInfo();

  const CommandLine cmd_;
  const std::shared_ptr<ShellPlatform> platform_;
  UiLoop ui_;
  // False until this process owns the instance, so state changes from the session service built
  // earlier in Run are dropped in a start that only hands over.
  std::atomic<bool> app_exists_{false};
  std::mutex shell_mu_;         // guards shell_ and tray_
  PageShell* shell_ = nullptr;  // set once the page is served
  std::unique_ptr<desktopservices::SessionService> session_;
  std::shared_ptr<desktopservices::UpdateLog> log_;
  std::unique_ptr<desktopservices::Updater> updater_;
  std::unique_ptr<desktopservices::SettingsService> settings_;
  std::unique_ptr<Window> window_;
  std::unique_ptr<platform::DesktopNotifier> notifier_;  // none without a session bus
  std::unique_ptr<Tray> tray_;                            // none without a session bus
  int open_pages_ = 0;                                    // on the UI thread
  uint64_t pages_epoch_ = 0;                              // on the UI thread: counts changes
  std::atomic<bool> close_question_{false};               // the window is open to ask
  base::TaskGroup tasks_;
};

// Holding shell_mu_ while emitting lets Run clear shell_ at shutdown with no emit in flight;
// events before the page is served are dropped.
void App::Emit(const std::string& name, const std::string& data) {
  std::lock_guard<std::mutex> lock(shell_mu_);
  if (shell_) shell_->Emit(name, data);
}

// Ignored until this process owns the instance; after that, each state goes to the page as JSON
// and into the tray menu.
void App::OnState(const desktopservices::State& st) {
  if (!app_exists_) return;
  Emit("state", desktopservices::StateJSON(st));
  ChangeTray([&st](TrayMenu& menu) { menu.Apply(st); });
}

void App::ChangeTray(const std::function<void(TrayMenu&)>& change) {
  std::lock_guard<std::mutex> lock(shell_mu_);
  if (tray_) tray_->Change(change);
}

void App::MenuClicked(int id, bool checked) {
  namespace p = desktopservices::phase;
  switch (id) {
    case TrayMenu::kOpen:
      Show();
      break;
    case TrayMenu::kPause: {
      std::string phase = session_->CurrentState().Phase;
      // The pause item toggles: from the error or paused phase it resumes, otherwise it pauses and
      // logs a failure.
      if (phase == p::kError || phase == p::kPaused) session_->Resume();
      else if (auto err = session_->Pause()) Log("pause: " + err.Message());
      break;
    }
    case TrayMenu::kStartAtLogin:
      if (auto err = session_->SetStartAtLogin(checked)) Log("start at login: " + err.Message());
      break;
    case TrayMenu::kSignOut:
      if (auto err = session_->SignOut()) Log("sign out: " + err.Message());
      break;
    case TrayMenu::kUpdate:
      updater_->InstallNow().IgnoreError();  // the updater logs a failed start itself
      break;
    case TrayMenu::kCheckUpdates:
      // The check runs as a task so it does not hold up the UI loop, and it gets tasks_' context,
      // which Run cancels at shutdown.
      tasks_.Spawn("update check", [this] {
        if (auto err = updater_->Check(tasks_.Context())) log_->Printf("update check: %v", err);
      });
      break;
    case TrayMenu::kQuit:
      QuitAction();
      break;
    default:
      break;
  }
}

void App::Show() {
  if (!window_) return;
  if (auto err = window_->Show()) Log("window: " + err.Message());
}

bool App::TrayShown() {
  std::lock_guard<std::mutex> lock(shell_mu_);
  return tray_ && tray_->Hosted();
}

// What the page asks the shell: {tray, closeQuestion}.
std::string App::ShellInfo() {
  // Example: with a hosted tray and no pending question this gives
  // {"tray":true,"closeQuestion":false}.
  return base::Sprintf(R"({"tray":%s,"closeQuestion":%s})", TrayShown() ? "true" : "false",
                       close_question_ ? "true" : "false");
}

void App::PagesChanged(int open) {
  open_pages_ = open;
  // Each change bumps the epoch. Example: pages go 1 to 0 (epoch 5, task spawned), then 0 to 1
  // within 1.5 s (epoch 6); when the task's post runs, 5 differs from 6, so nothing closes.
  uint64_t epoch = ++pages_epoch_;
  if (open > 0) return;
  // A reload closes its page and opens the next at once: only a window
  // that stays closed a moment is closed.
  tasks_.Spawn("window closed", [this, epoch] {
    // A true result from WaitFor ends the task without posting, so no close is handled.
    if (tasks_.Context().WaitFor(kWindowGone)) return;
    ui_.Post([this, epoch] {
      if (epoch == pages_epoch_ && open_pages_ == 0) WindowClosed();
    });
  });
}

// Without a tray nothing on screen shows the program once its window is
// gone: the window comes back once to ask whether to keep running. Closing
// that one ("Keep running" closes it) keeps it running.
void App::WindowClosed() {
  if (TrayShown()) return;
  // A second close while the question is pending is the "keep running" answer: the flag is cleared
  // and nothing else happens, so the next close asks again.
  if (close_question_.exchange(false)) return;
  // Set before Show so the page, reading ShellInfo, knows to ask.
  close_question_ = true;
  Show();
}

void App::QuitAction() {
  // A failed stop is logged but does not prevent the quit; ending the UI loop lets Run go on to
  // its shutdown.
  if (auto err = session_->Stop()) Log("stop: " + err.Message());
  ui_.Quit();
}

void App::Notify(const permissions::OpenQuestion& q) {
  std::string title = q.Agent + " needs your OK";
  std::string body = "Wants to " + q.What + ". Open Kelvane to allow or deny, or answer in the chat.";
  if (!notifier_) return;
  // The question's ID is passed as the notification's id; without a notifier nothing is shown.
  if (auto err = notifier_->Notify(q.ID, title, body)) Log(err.Message());
}

// Runs on the UI loop after anything posted before it. A waiting update is installed before
// anything else starts. If the installer starts, the program quits at once; if it fails, the
// failure is logged and the normal start goes on.
void App::StartHook() {
  if (auto waiting = updater_->Waiting()) {
    log_->Printf("installing %s at start", waiting->version);
    // The installer is shown unless this start is a background one.
    base::Error err = desktopservices::StartInstaller(waiting->path, !cmd_.background);
    if (!err) {
      QuitAction();
      return;
    }
    log_->Printf("install %s at start failed: %v", waiting->version, err);
  }
  // A launch link the session accepts opens the window, even in a background start.
  if (session_->Launch(cmd_.link)) Show();
  // Both loops take tasks_' context, which Run cancels at shutdown.
  tasks_.Spawn("updater", [this] { updater_->Run(tasks_.Context()); });
  tasks_.Spawn("approvals", [this] { settings_->WatchApprovals(tasks_.Context(), kApprovalsEvery); });
}

void App::SecondLaunch(const platform::Launch& launch) {
  // Called from the single-instance server with another start's arguments; the handling is posted
  // to the UI loop. Example: "desktop" shows the window, "desktop --background" does nothing,
  // "desktop --quit" quits this instance, and a link goes to the session, which decides whether to
  // show.
  ui_.Post([this, args = launch.args] {
    if (HasArg(args, "--quit")) {
      QuitAction();
      return;
    }
    CommandLine later = ReadCommandLine(args);
    if (later.link.empty()) {
      if (!later.background) Show();
      return;
    }
    if (session_->HandleLink(later.link)) Show();
  });
}

int App::Run(const std::vector<std::string>& args) {
  const std::string version(desktopservices::kDesktopVersion);
  // The state callback is registered before the single instance is decided; OnState ignores it
  // until app_exists_ is set.
  auto made = desktopservices::NewSessionService(platform_, [this](const desktopservices::State& st) { OnState(st); });
  if (!made.ok()) {
    std::fprintf(stderr, "%s\n", made.error().Message().c_str());
    return 1;
  }
  session_ = std::move(*made);

  std::string update_dir = UpdateFolder();
  log_ = desktopservices::OpenUpdateLog(update_dir);
  desktopservices::UpdaterHooks uh;
  // The updater's idle test is judged from the session's CorundDataDir at the current time.
  uh.Idle = [this] { return desktopservices::CorundIdle(session_->CorundDataDir(), base::Time::Now()); };
  // After the installer starts, the quit is posted rather than run here, so the hook returns at
  // once and QuitAction runs on the UI loop.
  uh.Install = [this](const std::string& path, bool show) -> base::Error {
    if (auto err = desktopservices::StartInstaller(path, show)) return err;
    ui_.Post([this] { QuitAction(); });
    return {};
  };
  // A ready update adds the tray's update entry, sets the session notice, and sends the page the
  // running version with the ready update.
  uh.OnReady = [this, version](const std::string& ready) {
    ChangeTray([&ready](TrayMenu& menu) { menu.UpdateReady(ready); });
    session_->SetNotice("Kelvane " + ready + " is ready — it installs when no agent is working, or restart from the tray now.");
    Emit("updates", base::json::Marshal(desktopservices::UpdateInfo{version, updater_->Ready()}));
  };
  updater_ = std::make_unique<desktopservices::Updater>(
      desktopservices::UpdaterSettings{version, "", desktopservices::UpdateFeedURL(), update_dir}, uh, log_);
  log_->Printf("Kelvane %s started", version);

  desktopservices::SettingsHooks sh;
  sh.CheckUpdates = [this](const base::Context& ctx) { return updater_->Check(ctx); };
  sh.ReadyUpdate = [this] { return updater_->Ready(); };
  sh.InstallUpdate = [this] { return updater_->InstallNow(); };
  sh.CorundDataDir = [this] { return session_->CorundDataDir(); };
  sh.PickFolder = [](const std::string& title) { return PickFolder(title); };
  sh.OnApprovals = [this](const std::vector<permissions::OpenQuestion>& open) {
    // An empty list is sent as null, the same as the Approvals bridge method.
    Emit("approvals", open.empty() ? std::string("null") : base::json::Marshal(open));
  };
  sh.Notify = [this](const permissions::OpenQuestion& q) { Notify(q); };
  settings_ = std::make_unique<desktopservices::SettingsService>(base::HomeDir(), version, sh);

  // If the notifier does not connect, the program runs on without notifications; the notifier's
  // callback posts Show.
  if (auto notifier = ConnectNotifier("Kelvane", [this] { ui_.Post([this] { Show(); }); }); notifier.ok())
    notifier_ = std::move(*notifier);
  else
    Log("no notifications: " + notifier.error().Message());

  // One instance per user: a later start hands its arguments over and ends.
  char cwd_buf[4096];
  // An unreadable working folder is handed over as empty.
  std::string cwd = ::getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : "";
  std::unique_ptr<platform::SingleInstance> instance;
  auto sock = platform::SingleInstancePath(std::string(kAppID));
  if (!sock.ok()) {
    Log("single instance: " + sock.error().Message());
  } else {
    bool handed = false;
    // Acquire either makes this process the instance or hands args and cwd to the running one and
    // sets handed; in the second case this start exits 0.
    auto acquired = platform::SingleInstance::Acquire(*sock, {args, cwd}, &handed);
    if (handed) return 0;
    // Any other failure is logged, and the program runs without the single-instance guard.
    if (!acquired.ok()) Log(acquired.error().Message());
    else instance = std::move(*acquired);
  }
  app_exists_ = true;
  platform_->SetAppExists();
  // --quit with no running instance to hand to has nothing to stop, so it exits 0 here.
  if (cmd_.quit) return 0;

  if (auto err = RegisterURLScheme()) Log(err.Message());

  // The notification methods read notifier_ when called, so they answer correctly whether or not
  // the notifier connected.
  auto methods = BindServices(*session_, *settings_, NotificationMethods{
      [this] { return notifier_ != nullptr; },
      [this](const std::string& id, const std::string& title, const std::string& body) -> base::Error {
        if (!notifier_) return base::Error::New("notifications are not available");
        return notifier_->Notify(id, title, body);
      }});
  // Where the program is once the window closes: the page's footer says,
  // and without a tray the window asks.
  const std::string shell_service(kShellService);
  methods[shell_service + "Info"] = [this](const base::json::Value&) -> base::Result<std::string> {
    return ShellInfo();
  };
  methods[shell_service + "Quit"] = [this](const base::json::Value&) -> base::Result<std::string> {
    // The quit is posted so the bridge call returns null before the loop ends.
    ui_.Post([this] { QuitAction(); });
    return std::string("null");
  };
  auto shell = PageShell::Start(PageFiles(), std::move(methods));
  if (!shell.ok()) {
    std::fprintf(stderr, "page shell: %s\n", shell.error().Message().c_str());
    return 1;
  }
  {
    std::lock_guard<std::mutex> lock(shell_mu_);
    // Published under the lock because Emit may be called from other threads.
    shell_ = shell->get();
  }
  PageShell* page = shell->get();
  // Page counts are posted so PagesChanged runs on the UI thread, where open_pages_ and
  // pages_epoch_ live.
  page->OnPagesChanged([this](int open) { ui_.Post([this, open] { PagesChanged(open); }); });
  // The window asks the page for its URL only when it opens, keeps its profile under the data
  // folder, and puts launch files in LaunchFileDir.
  window_ = std::make_unique<BrowserWindow>([page] { return page->NewWindowURL(); },
                                            base::JoinPath(platform::XdgDataHome(), "Kelvane/window"), LaunchFileDir());
  if (!cmd_.background) ui_.Post([this] { Show(); });
  TrayHandlers handlers;
  handlers.activate = [this] { ui_.Post([this] { Show(); }); };
  handlers.clicked = [this](int id, bool checked) { ui_.Post([this, id, checked] { MenuClicked(id, checked); }); };
  std::string icon_themes = base::JoinPath(platform::XdgDataHome(), "icons");
  // A panel that comes or goes changes what the page's footer says.
  handlers.hosted = [this](bool hosted) {
    // This handler is not posted; it only logs and emits, and Emit takes shell_mu_ itself.
    Log(hosted ? "a panel shows the tray icon" : "running without a tray: the panel went away");
    Emit("shell", ShellInfo());
  };
  // The menu is built from the current state, so it is already correct before the first OnState.
  if (auto tray = ConnectTray(TrayMenu(session_->CurrentState()), handlers, icon_themes); tray.ok()) {
    std::lock_guard<std::mutex> lock(shell_mu_);
    tray_ = std::move(*tray);
    if (!tray_->Hosted()) Log("running without a tray: no status notifier watcher yet");
  } else {
    Log("running without a tray: " + tray.error().Message());
  }
  // Later launches are served only from here on, once the window, tray and session they drive
  // exist.
  if (instance) instance->Serve([this](const platform::Launch& l) { SecondLaunch(l); });

  // Shutdown signals go through the same quit as the tray, posted onto the UI loop.
  auto signals = platform::ShutdownSignals::Install([this](std::string_view) { ui_.Post([this] { QuitAction(); }); });
  if (!signals.ok()) Log("signals: " + signals.error().Message());

  ui_.Post([this] { StartHook(); });
  ui_.Run();

  // The shell's own shut-down: the session stops again (nothing is left to
  // stop after the quit action), then every task ends.
  if (auto err = session_->ServiceShutdown()) Log("shutdown: " + err.Message());
  // The instance is released first, so no later launch is handed to a program that is shutting
  // down.
  instance.reset();
  // Cancel ends the tasks' waits and Wait joins them before the members they use are released.
  tasks_.Cancel();
  tasks_.Wait();
  std::unique_ptr<Tray> tray;
  {
    std::lock_guard<std::mutex> lock(shell_mu_);
    shell_ = nullptr;
    // The tray is taken out and shell_ cleared under the lock, so a late Emit or ChangeTray finds
    // nothing; the tray is destroyed after the lock is released.
    tray.swap(tray_);
  }
  tray.reset();
  shell->reset();
  window_.reset();
  notifier_.reset();
  return 0;
}

}  // namespace

// Flags may come in any order and may repeat. Only the first argument whose first eight characters
// match the link scheme case-insensitively becomes the link, and only the first unrecognised dash
// argument is kept. Other bare words are ignored.
CommandLine ReadCommandLine(const std::vector<std::string>& args) {
  CommandLine c;
  for (const auto& a : args) {
    if (a == "--background") c.background = true;
    else if (a == "--quit") c.quit = true;
    else if (a == "--version") c.version = true;
    else if (a == "--help" || a == "-h") c.help = true;
    else if (c.link.empty() && a.size() >= 8 && base::EqualFold(std::string_view(a).substr(0, 8), "kelvane:"))
      c.link = a;
    else if (c.unknown.empty() && base::HasPrefix(a, "-")) c.unknown = a;
  }
  return c;
}

const char* const kUsage =
    "Usage: desktop [--background | --quit | --version | --help] [kelvane:LINK]\n"
    "\n"
    "Keeps this computer connected to Kelvane, from the tray or the window.\n"
    "\n"
    "  --background   start without opening the window (start at login uses this)\n"
    "  --quit         stop the running Kelvane and its agent service\n"
    "  --version      print the version\n"
    "  --help         print this help\n"
    "  kelvane:LINK   a link from Kelvane's web pages, for the running Kelvane\n";

std::string UpdateFolder() {
  // An unset or empty XDG_DATA_HOME falls through to UpdateDir.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) return base::JoinPath(data, "Kelvane/updates");
  return desktopservices::UpdateDir();
}

int Main(const std::vector<std::string>& args) {
  CommandLine cmd = ReadCommandLine(args);
  // Help and mistakes end here: nothing starts and nothing is registered.
  if (cmd.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!cmd.unknown.empty()) {
    std::fprintf(stderr, "desktop: unknown option %s\n\n%s", cmd.unknown.c_str(), kUsage);
    return 2;
  }
  if (cmd.version) {
#ifdef KELVANE_TEST_OVERRIDES
    // Test-override builds mark their version line.
    std::printf("desktop %s (test overrides)\n", std::string(desktopservices::kDesktopVersion).c_str());
#else
    std::printf("desktop %s\n", std::string(desktopservices::kDesktopVersion).c_str());
#endif
    return 0;
  }
  // The environment is changed before anything starts, so every child process inherits the new
  // PATH and the engine variables.
  OwnFolderFirstOnPath();
  ExportBundledEngine();
  auto platform = std::make_shared<ShellPlatform>(OwnPath());
  App app(cmd, platform);
  return app.Run(args);
}

}  // namespace desktopapp
