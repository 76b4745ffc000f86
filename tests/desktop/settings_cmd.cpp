// The settings commands: the open permission questions of the running
// daemon, the permission policy, and the updater, through the desktop's
// settings service as the page reaches it.
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "clientconfig/config_store.h"
#include "desktop/commands.h"
#include "desktopservices/settings_service.h"
#include "desktopservices/update_start.h"
#include "desktopservices/updater.h"
#include "launcher/process_checks.h"
#include "launcher/state_dir.h"
#include "platform/shutdown_signals.h"

namespace desktopdev {
namespace {

using desktopservices::SettingsService;

int Fail(const base::Error& err) {
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  return 1;
}

template <class T>
void PrintJSON(const char* prefix, const T& value) {
  std::printf("%s%s\n", prefix, base::json::Marshal(value).c_str());
  std::fflush(stdout);
}

// The state folder of the daemon that desktop-dev start runs for the
// configured host: the one for --server ID, else the one whose recorded
// daemon lives (the only one, when none lives).
base::Result<std::string> DaemonStateDir(const std::string& server) {
  clientconfig::Env env = clientconfig::NewEnv();
  auto [store, err] = clientconfig::NewConfigStoreImpl(env);
  if (err) return base::Errorf("config: %w", err);
  const std::string host = store->HostURL();
  if (!server.empty()) return launcher::DefaultStateDir(env, host, server);
  auto root = launcher::ResolveStateDir(env);
  if (!root.ok()) return root.error();
  const std::string prefix = launcher::SanitizeKey(host, "");
  std::vector<std::string> mine;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(*root, ec)) {
    std::string name = e.path().filename();
    if (!e.is_directory(ec) || !base::HasPrefix(name, prefix)) continue;
    std::string pid = base::ReadFile(base::JoinPath(e.path().string(), "corund.pid")).value_or("");
    if (int n = std::atoi(pid.c_str()); n > 0 && launcher::IsPIDAlive(n)) return e.path().string();
    mine.push_back(e.path().string());
  }
  if (mine.size() == 1) return mine.front();
  return base::Error::New("no daemon state folder for this host; start one with desktop-dev start");
}

// The service with the daemon's data folder; data_dir empty: not connected.
SettingsService Service(const std::string& data_dir, desktopservices::SettingsHooks hooks = {}) {
  hooks.CorundDataDir = [data_dir] { return data_dir; };
  return SettingsService(base::HomeDir(), std::string(desktopservices::kDesktopVersion), std::move(hooks));
}

// Takes "--server ID" out of args.
std::string TakeServer(Args& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--server") {
      std::string id = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      return id;
    }
  return "";
}

int ApprovalsWatch(const std::string& data_dir) {
  desktopservices::SettingsHooks hooks;
  hooks.OnApprovals = [](const std::vector<permissions::OpenQuestion>& list) { PrintJSON("approvals ", list); };
  hooks.Notify = [](const permissions::OpenQuestion& q) { PrintJSON("notify ", q); };
  SettingsService service = Service(data_dir, hooks);
  base::Signal interrupted;
  auto signals = platform::ShutdownSignals::Install(interrupted);
  if (!signals.ok()) return Fail(signals.error());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    interrupted.Wait();
    cancel();
  });
  service.WatchApprovals(ctx, std::chrono::seconds(1));
  canceller.join();
  return 0;
}

// The updater as the desktop builds it: its own version, the feed of this
// build, the update folder, and the detached installer start.
desktopservices::Updater MakeUpdater(const std::string& data_dir) {
  const std::string dir = desktopservices::UpdateDir();
  desktopservices::UpdaterHooks hooks;
  hooks.Idle = [data_dir] { return desktopservices::CorundIdle(data_dir, base::Time::Now()); };
  hooks.Install = [](const std::string& path, bool show) {
    base::Error err = desktopservices::StartInstaller(path, show);
    if (!err) std::printf("started %s\n", path.c_str());
    return err;
  };
  return desktopservices::Updater({std::string(desktopservices::kDesktopVersion), "", desktopservices::UpdateFeedURL(), dir},
                                  hooks, desktopservices::OpenUpdateLog(dir));
}

constexpr const char* kApprovalsUsage = "usage: desktop-dev approvals [--server ID] list | watch | answer ID ANSWER\n";
constexpr const char* kPermissionsUsage = "usage: desktop-dev permissions show | set FILE | restore\n";
constexpr const char* kUpdateUsage = "usage: desktop-dev update check | install [--show] | waiting | start\n";

}  // namespace

int ApprovalsCommand(const Args& given) {
  Args args = given;
  std::string server = TakeServer(args);
  bool ok = (args.size() == 1 && (args[0] == "list" || args[0] == "watch")) || (args.size() == 3 && args[0] == "answer");
  if (!ok) {
    std::fputs(kApprovalsUsage, stderr);
    return 2;
  }
  // Without a daemon the service answers as the desktop does unconnected.
  std::string data_dir = DaemonStateDir(server).value_or("");
  if (args[0] == "watch") return ApprovalsWatch(data_dir);
  SettingsService service = Service(data_dir);
  if (args[0] == "answer") {
    if (base::Error err = service.AnswerApproval(args[1], args[2])) return Fail(err);
    return 0;
  }
  service.Refresh();
  for (const auto& q : service.Approvals()) PrintJSON("", q);
  return 0;
}

int PermissionsCommand(const Args& args) {
  bool ok = (args.size() == 1 && (args[0] == "show" || args[0] == "restore")) || (args.size() == 2 && args[0] == "set");
  if (!ok) {
    std::fputs(kPermissionsUsage, stderr);
    return 2;
  }
  SettingsService service = Service("");
  if (args[0] == "show") {
    PrintJSON("", service.Permissions());
    return 0;
  }
  if (args[0] == "restore") {
    auto [view, err] = service.RestoreDefaultPermissions();
    if (err) return Fail(err);
    PrintJSON("", view);
    return 0;
  }
  auto text = base::ReadFile(args[1]);
  if (!text.ok()) return Fail(text.error());
  desktopservices::PermissionsView wanted;
  if (base::Error err = base::json::Unmarshal(*text, wanted)) return Fail(base::Errorf("%s: %w", args[1], err));
  // As a page that has just shown the file: the rules it leaves out go.
  service.Permissions();
  auto [view, err] = service.SetPermissions(wanted);
  if (err) return Fail(err);
  PrintJSON("", view);
  return 0;
}

int UpdateCommand(const Args& args) {
  bool ok = (args.size() == 1 &&
             (args[0] == "check" || args[0] == "install" || args[0] == "waiting" || args[0] == "start")) ||
            (args.size() == 2 && args[0] == "install" && args[1] == "--show");
  if (!ok) {
    std::fputs(kUpdateUsage, stderr);
    return 2;
  }
  desktopservices::Updater updater = MakeUpdater(DaemonStateDir("").value_or(""));
  if (args[0] == "start") {
    // What the desktop does first at every start.
    if (!updater.InstallWaitingAtStart()) std::puts("nothing started");
    return 0;
  }
  if (args[0] == "waiting") {
    auto w = updater.Waiting();
    std::printf("%s\n", w ? (w->version + " " + w->path).c_str() : "none");
    return 0;
  }
  desktopservices::SettingsHooks hooks;
  hooks.CheckUpdates = [&](const base::Context& ctx) { return updater.Check(ctx); };
  hooks.ReadyUpdate = [&] { return updater.Ready(); };
  hooks.InstallUpdate = [&] { return updater.InstallNow(); };
  SettingsService service = Service("", hooks);
  auto [info, err] = service.CheckForUpdates();
  if (err) return Fail(err);
  PrintJSON("", info);
  if (args[0] == "check") return 0;
  if (info.Ready.empty()) {
    std::puts("nothing to install");
    return 0;
  }
  // The window's "Restart to update", or the silent start the desktop
  // makes when the daemon is idle or at its next start.
  err = args.size() == 2 ? service.RestartToUpdate() : updater.InstallSilently();
  if (err) return Fail(err);
  return 0;
}

}  // namespace desktopdev
