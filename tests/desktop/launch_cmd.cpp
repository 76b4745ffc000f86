// The launcher's commands: the device fingerprint, a daemon start and its
// supervision, with the bearer of the signed-in user.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "auth/hydra_provider.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "clientconfig/config_store.h"
#include "desktop/commands.h"
#include "desktop/program_path.h"
#include "launcher/device_identity.h"
#include "launcher/start.h"
#include "launcher/supervise.h"
#include "platform/executable.h"
#include "platform/shutdown_signals.h"

namespace desktopdev {
namespace {

constexpr const char* kStartUsage =
    "[--auto-create] [--server ID] [--project-root DIR] [--label LABEL] [--alias ALIAS] [--mcp-port N] "
    "[--ready-timeout DURATION]";

// The command line of start and supervise; nullopt (usage printed) when it
// does not parse.
std::optional<launcher::StartOptions> ParseStart(const std::string& verb, const Args& args) {
  launcher::StartOptions o;
  // Never prompts; without a session to join and without --auto-create the start is refused rather
  // than asking.
  o.NonInteractive = true;
  o.ProjectRoot = base::HomeDir();
  o.ReadyTimeout = std::chrono::seconds(30);  // what the desktop passes
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option that needs a value but comes last, such as a trailing "--server", falls to the
    // usage branch.
    bool has_value = i + 1 < args.size();
    if (a == "--auto-create") {
      o.AutoCreate = true;
    } else if (a == "--server" && has_value) {
      o.ServerID = args[++i];
    } else if (a == "--project-root" && has_value) {
      o.ProjectRoot = args[++i];
    } else if (a == "--label" && has_value) {
      o.Label = args[++i];
    } else if (a == "--alias" && has_value) {
      o.WorkspaceAlias = args[++i];
    } else if (a == "--mcp-port" && has_value) {
      // atoi turns a non-numeric port into 0.
      o.MCPPort = std::atoi(args[++i].c_str());
    } else if (a == "--ready-timeout" && has_value) {
      auto d = base::ParseDuration(args[++i]);
      // A duration that does not parse ends the loop without printing usage, so the options read
      // so far are returned and the timeout keeps its earlier value.
      if (!d.ok()) break;
      o.ReadyTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    } else {
      std::fprintf(stderr, "usage: desktop-dev %s %s\n", verb.c_str(), kStartUsage);
      return std::nullopt;
    }
  }
  return o;
}

// The configured host URL and the OAuth provider built over the same config store.
struct SignedIn {
  std::string host;
  std::shared_ptr<auth::HydraOAuthAuthProvider> provider;
};

// The host and the provider as the desktop builds them; nullopt (the error
// printed) when the configuration is broken.
std::optional<SignedIn> SignIn() {
  auto [store, err] = clientconfig::NewConfigStoreImpl(clientconfig::NewEnv());
  if (err) {
    std::fprintf(stderr, "config: %s\n", err.Message().c_str());
    return std::nullopt;
  }
  return SignedIn{store->HostURL(), auth::NewHydraOAuthAuthProvider(store)};
}

// The bare access token of the signed-in user.
base::Result<std::string> Bearer(auth::HydraOAuthAuthProvider& provider, const base::Context& ctx) {
  auto header = provider.GetAuthHeader(ctx);
  if (!header.ok()) return header.error();
  std::string_view h = *header;
  // Strips the 7-character "Bearer " scheme; a header without that prefix is returned whole.
  if (base::HasPrefix(h, "Bearer ")) h.remove_prefix(7);
  return std::string(h);
}

std::string Describe(const launcher::StartResult& r) {
  const auto& c = r.Corund;
  // A result with no daemon prints pid=0 port=0; the tests read pid= from these lines.
  return base::Sprintf("server=%s session=%s project=%s reconnected=%s pid=%d port=%d", r.ServerID, r.SessionID,
                       r.ProjectID, r.Reconnected ? "true" : "false", c ? static_cast<int>(c->PID) : 0,
                       c ? c->Port : 0);
}

int RunStart(const std::string& verb, const Args& args, bool supervise) {
  auto opts = ParseStart(verb, args);
  if (!opts) return 2;
  auto signed_in = SignIn();
  if (!signed_in) return 1;
  // Done before launching so the daemon program beside this one is found on PATH.
  OwnFolderFirstOnPath();
  base::Signal interrupted;
  auto signals = platform::ShutdownSignals::Install(interrupted);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Turns a shutdown signal into cancelling ctx, so a start or supervision in progress is cut
  // short.
  std::thread canceller([&, cancel = cancel] {
    interrupted.Wait();
    cancel();
  });
  // Every exit after the thread exists goes through finish: raising the signal here wakes the
  // canceller so join returns; without it join would wait for a real signal.
  auto finish = [&](int code) {
    interrupted.Raise();
    canceller.join();
    return code;
  };

  opts->Host = signed_in->host;
  auto bearer = Bearer(*signed_in->provider, ctx);
  if (!bearer.ok()) {
    std::fprintf(stderr, "%s\n", bearer.error().Message().c_str());
    return finish(1);
  }
  opts->Bearer = *bearer;
  auto fp = launcher::DeviceFingerprint();
  if (!fp.ok()) {
    std::fprintf(stderr, "device fingerprint: %s\n", fp.error().Message().c_str());
    return finish(1);
  }
  opts->DeviceFP = *fp;
  launcher::Launcher launcher(clientconfig::NewEnv());
  auto started = launcher.StartForSession(ctx, *opts);
  if (!started.ok()) {
    std::fprintf(stderr, "%s\n", started.error().Message().c_str());
    return finish(1);
  }
  // Flushed at once because a watcher reads the output file while supervise keeps running.
  std::printf("started %s\n", Describe(*started).c_str());
  std::fflush(stdout);
  if (!supervise) return finish(0);

  // Supervise is given a way to fetch the token again under its own context instead of only the
  // one read at start.
  auto fresh = [&](const base::Context& c) { return Bearer(*signed_in->provider, c); };
  // One line per event: kind and the description of a result, kind and an error message, or the
  // kind alone (such as "exited" or "stopped").
  auto on_event = [](const launcher::SuperviseEvent& e) {
    if (e.Result) std::printf("%s %s\n", e.Kind.c_str(), Describe(*e.Result).c_str());
    else if (e.Err) std::printf("%s %s\n", e.Kind.c_str(), e.Err.Message().c_str());
    else std::printf("%s\n", e.Kind.c_str());
    std::fflush(stdout);
  };
  // An error from supervision gives exit code 1, its end without error exit code 0.
  base::Error err = launcher::Supervise(ctx, *started, fresh, on_event, *opts, launcher::DefaultSuperviseDeps(launcher));
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return finish(1);
  }
  return finish(0);
}

}  // namespace

// Takes no arguments; prints the fingerprint alone on one line.
int FingerprintCommand(const Args& args) {
  if (!args.empty()) {
    std::fputs("usage: desktop-dev fingerprint\n", stderr);
    return 2;
  }
  auto fp = launcher::DeviceFingerprint();
  if (!fp.ok()) {
    std::fprintf(stderr, "%s\n", fp.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", fp->c_str());
  return 0;
}

// start and supervise share RunStart; only supervise goes on after the first start.
int StartCommand(const Args& args) { return RunStart("start", args, false); }

int SuperviseCommand(const Args& args) { return RunStart("supervise", args, true); }

}  // namespace desktopdev
