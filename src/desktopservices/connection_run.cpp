// The connection run: for the chosen workspace it starts one daemon through
// the launcher, waits until the host lists this computer's session online,
// supervises the daemon and reflects every step in the state. At most one
// run lives at a time; each has a generation, and only the current
// generation may change the state, so a replaced or stopped run can never
// overwrite its successor's state.
#include <chrono>
#include <memory>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "desktopservices/session_service.h"
#include "desktopservices/user_text.h"

namespace desktopservices {

namespace {

using namespace std::chrono_literals;

constexpr int kMCPPort = 27384;
constexpr auto kReadyTimeout = 30s;
constexpr auto kForeignDaemonPoll = 3s;
constexpr auto kOnlinePoll = 2s;
constexpr auto kNotAcceptedAfter = 30s;

constexpr const char* kNotAcceptedYet =
    "Kelvane is running, but the host has not accepted this computer yet. Still trying\u2026";

// A duration in its short form: "15s", "1.5s", "200ms".
std::string ShortDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  if (d < 1s) return std::to_string(d.count()) + "ms";
  return base::Sprintf("%gs", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

// One online confirmation: a task with its own scope inside the run's.
// Destroying it ends the scope and waits for the task; the task holds the
// shared part itself, so nothing it touches goes away under it.
class SessionService::OnlineCheck {
 public:
  struct Shared {
    base::Context ctx;
    base::CancelFunc cancel;
    base::Signal finished;
  };
  explicit OnlineCheck(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~OnlineCheck() {
    shared_->cancel();
    shared_->finished.Wait();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

void SessionService::connect(const std::string& workspace_id) {
  std::lock_guard<std::mutex> op(ops_);
  stopRun().IgnoreError();  // a new run goes ahead even when the old one was slow to stop
  auto [ctx, cancel] = base::WithCancel(tasks_.Context());
  auto conn = std::make_shared<Connection>();
  conn->cancel = cancel;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(mu_);
    generation = ++gen_;
    run_ = conn;
    want_ = workspace_id;
  }
  updateRun(generation, [&](State& s) {
    s.Phase = phase::kConnecting;
    s.Error.clear();
    if (!workspace_id.empty() && workspace_id != s.WorkspaceID) {
      s.WorkspaceID = workspace_id;
      s.Workspace.clear();
    }
  });
  auto body = [this, ctx = ctx, cancel = cancel, conn, generation, workspace_id] {
    run(ctx, generation, workspace_id);
    cancel();
    conn->done.Raise();
  };
  if (!tasks_.Spawn("connection run", body)) {
    cancel();
    conn->done.Raise();  // the service is shutting down: no run starts
  }
}

base::Error SessionService::stopRun() {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn = std::move(run_);
    run_ = nullptr;
    ++gen_;  // nothing of the old run reaches the state any more
  }
  if (!conn) return {};
  conn->cancel();
  if (!conn->done.WaitFor(hooks_.stop_wait))
    return base::Errorf("Kelvane's agent service did not stop within %s", ShortDuration(hooks_.stop_wait));
  return {};
}

base::Result<std::string> SessionService::token(const base::Context& ctx) {
  auto header = auth_->GetAuthHeader(ctx);
  if (!header.ok()) return base::Errorf("not signed in: %w", header.error());
  std::string_view v = *header;
  if (base::HasPrefix(v, "Bearer ")) v.remove_prefix(7);
  return std::string(base::TrimSpace(v));
}

base::Result<SessionService::Resolved> SessionService::resolve(const base::Context& ctx, const std::string& tok,
                                                               const std::string& want) {
  auto fp = hooks_.fingerprint();
  if (!fp.ok()) return base::Errorf("device fingerprint: %w", fp.error());
  auto sessions = hooks_.list_sessions(ctx, host_, tok);
  if (!sessions.ok()) return sessions.error();
  auto projects = hooks_.projects(ctx, host_, tok, home_);
  if (!projects.ok()) return projects.error();
  std::string host_name = hooks_.host_name ? hooks_.host_name() : "";
  return Resolved{*fp, ResolveWorkspace(want, *fp, *sessions, *projects, host_name)};
}

void SessionService::run(const base::Context& ctx, uint64_t generation, const std::string& want) {
  auto fail = [&](const std::string& prefix, const base::Error& err) {
    if (ctx.IsDone()) return;  // errors of a run that was stopped are never shown
    updateRun(generation, [&](State& s) {
      s.Phase = phase::kError;
      s.Error = UserText(prefix, err);
    });
  };

  auto first = token(ctx);
  if (!first.ok()) {
    if (ctx.IsDone()) return;
    updateRun(generation, [&](State& s) {
      s.Phase = phase::kSignedOut;
      s.Account.clear();
      s.Error = UserText("Sign in again: ", first.error());
    });
    return;
  }
  auto resolved = resolve(ctx, *first, want);
  if (!resolved.ok()) return fail("Could not read your workspaces: ", resolved.error());
  const WorkspaceChoice& choice = resolved->choice;
  const std::string fingerprint = resolved->fingerprint;
  updateRun(generation, [&](State& s) {
    s.Workspace = choice.Name;
    s.WorkspaceID = choice.ID;
    s.Computer = choice.Label;
  });

  launcher::StartOptions opts;
  opts.Host = host_;
  opts.DeviceFP = fingerprint;
  opts.ProjectRoot = home_;
  opts.ServerID = choice.ID;
  opts.Label = choice.Label;
  opts.WorkspaceAlias = choice.Alias;
  opts.AutoCreate = choice.Create;
  opts.MCPPort = kMCPPort;
  opts.ReadyTimeout = kReadyTimeout;
  opts.NonInteractive = true;

  auto fresh_token = [this](const base::Context& c) { return token(c); };
  for (;;) {
    if (!waitForForeignDaemon(ctx, generation, opts.ServerID)) return;
    updateRun(generation, [](State& s) { s.Phase = phase::kConnecting; });
    auto bearer = token(ctx);
    if (!bearer.ok()) return fail("Could not connect: ", bearer.error());
    opts.Bearer = *bearer;
    auto started = hooks_.start(ctx, opts);
    if (!started.ok()) return fail("Could not connect: ", started.error());
    if (!started->has_value()) return fail("Could not connect: ", base::Error::New("Kelvane's agent service did not start"));
    launcher::StartResult result = std::move(**started);
    if (!result.ServerID.empty()) {
      // Later starts reuse the workspace the launcher found or created.
      opts.ServerID = result.ServerID;
      opts.AutoCreate = false;
    }
    if (!result.Corund || !result.Corund->Done()) {
      // A daemon this program did not start serves the workspace: wait
      // until it is gone, then start our own.
      if (!opts.ServerID.empty()) continue;
      return fail("Could not connect: ", base::Error::New("the host named no workspace"));
    }

    // The supervisor's handler runs on this task, so only this task
    // touches the current confirmation.
    const std::string server_id = result.ServerID;
    std::unique_ptr<OnlineCheck> check = startOnlineCheck(ctx, generation, fingerprint, server_id);
    auto on_event = [&](const launcher::SuperviseEvent& e) {
      if (e.Kind == "exited") {
        check.reset();
        updateRun(generation, [](State& s) { s.Phase = phase::kReconnecting; });
      } else if (e.Kind == "respawned") {
        check.reset();
        check = startOnlineCheck(ctx, generation, fingerprint, server_id);
      }
    };
    base::Error err = hooks_.supervise(ctx, std::move(result), fresh_token, on_event, opts);
    check.reset();
    if (ctx.IsDone()) return;
    if (!err) continue;  // the daemon is gone and nothing replaced it: start again
    return fail("The connection stopped: ", err);
  }
}

bool SessionService::waitForForeignDaemon(const base::Context& ctx, uint64_t generation,
                                          const std::string& server_id) {
  if (server_id.empty()) return !ctx.IsDone();
  while (!ctx.IsDone() && hooks_.live_port(host_, server_id) > 0) {
    updateRun(generation, [](State& s) { s.Phase = phase::kWaitingCLI; });
    if (!hooks_.clock.wait(ctx, kForeignDaemonPoll)) return false;
  }
  return !ctx.IsDone();
}

std::unique_ptr<SessionService::OnlineCheck> SessionService::startOnlineCheck(const base::Context& run_ctx,
                                                                              uint64_t generation,
                                                                              const std::string& fingerprint,
                                                                              const std::string& server_id) {
  auto [ctx, cancel] = base::WithCancel(run_ctx);
  auto shared = std::make_shared<OnlineCheck::Shared>();
  shared->ctx = ctx;
  shared->cancel = cancel;
  auto body = [this, shared, generation, fingerprint, server_id] {
    const base::Context& ctx = shared->ctx;
    auto started = hooks_.clock.now();
    for (;;) {
      if (hostListsOnline(ctx, fingerprint, server_id)) {
        confirmed(generation, server_id);
        break;
      }
      if (!ctx.IsDone() && hooks_.clock.now() - started >= kNotAcceptedAfter)
        updateRun(generation, [](State& s) { s.Error = kNotAcceptedYet; });
      if (!hooks_.clock.wait(ctx, kOnlinePoll)) break;
    }
    shared->finished.Raise();
  };
  if (!tasks_.Spawn("online confirmation", body)) shared->finished.Raise();
  return std::make_unique<OnlineCheck>(shared);
}

bool SessionService::hostListsOnline(const base::Context& ctx, const std::string& fingerprint,
                                     const std::string& server_id) {
  // Any failure only delays the confirmation: it is asked again.
  auto tok = token(ctx);
  if (!tok.ok()) return false;
  auto sessions = hooks_.list_sessions(ctx, host_, *tok);
  if (!sessions.ok()) return false;
  for (const auto& s : *sessions)
    if (s.DeviceFP == fingerprint && s.ProjectID == server_id && s.Status == "online") return true;
  return false;
}

void SessionService::confirmed(uint64_t generation, const std::string& server_id) {
  bool announcing = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (generation != gen_) return;
    want_ = server_id;
    if (!server_id.empty() && server_id == announce_) {
      announce_.clear();
      announcing = true;
    }
  }
  updateRun(generation, [&](State& s) {
    s.Phase = phase::kRunning;
    s.Error.clear();
    if (!server_id.empty()) s.WorkspaceID = server_id;
    if (announcing) s.Notice = "Connected to " + (s.Workspace.empty() ? std::string("your workspace") : s.Workspace);
  });
}

}  // namespace desktopservices
