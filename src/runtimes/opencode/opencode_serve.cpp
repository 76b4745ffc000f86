#include "runtimes/opencode/opencode_serve.h"

#include "agentproto/run.h"
#include "base/encoding.h"
#include "base/format.h"
#include "observability/log.h"
#include "observability/logger.h"
#include "platform/lookpath.h"
#include "runtimes/log.h"
#include "runtimes/opencode/serve_env.h"
#include "runtimes/opencode/serve_shell.h"
#include "runtimes/state_dir.h"

namespace runtimes {

namespace {

constexpr auto kRespawnGap = std::chrono::seconds(3);
// How long a chat-bridge call waits for its run's event stream to show it.
constexpr auto kBridgeCallWait = std::chrono::seconds(15);

// The serve process's CORUND_BEARER is the session's bridge credential:
// OpenCode hands its environment to every command it runs, and the host's
// bearer must reach none of them.
Config WithBridgeCredential(Config cfg, const std::string& credential) {
  cfg.Bearer = credential;
  return cfg;
}

// A child that could not be killed is logged: nothing else can be done.
void KillLogged(platform::Process* proc) {
  if (auto err = KillServeProcess(proc)) LogLine(base::Sprintf("opencode_serve: kill: %v", err));
}

}  // namespace

OpenCodeServeSession::OpenCodeServeSession(Config cfg, std::string credential)
    : cfg_(WithBridgeCredential(std::move(cfg), credential)), bridge_credential_(std::move(credential)) {}

base::Result<std::string> OpenCodeServeSession::RunForBridgeCall(const base::Context& ctx, const std::string& tool,
                                                                 const base::json::Value& arguments) {
  return bridge_calls_.Claim(ctx, tool, arguments, kBridgeCallWait);
}

const base::Error& ErrServeShuttingDown() {
  static const base::Error err = base::Error::New("opencode_serve: shutting down");
  return err;
}

// A destructor has nobody to hand a failure to; the serve child is killed
// and its tasks joined whatever Shutdown answers.
OpenCodeServeSession::~OpenCodeServeSession() { Shutdown(base::Context::Background()).IgnoreError(); }

httpclient::Request OpenCodeServeSession::ServeRequest(std::string method, const std::string& path) const {
  httpclient::Request req;
  {
    std::shared_lock lock(serve_mu_);
    req.url = base::Sprintf("http://127.0.0.1:%d", port_) + path;
    req.headers.push_back(ServeAuthHeader(password_));
  }
  req.method = std::move(method);
  if (req.method == "POST") req.headers.push_back({"Content-Type", "application/json"});
  return req;
}

std::shared_ptr<observability::Logger> OpenCodeServeSession::Log() const {
  return cfg_.Logger ? cfg_.Logger : observability::Default();
}

base::Error OpenCodeServeSession::Shutdown(const base::Context&) {
  {
    std::lock_guard lock(mu_);
    if (shutting_down_ && tasks_.Cancelled()) return {};
    shutting_down_ = true;
  }
  tasks_.Cancel();
  // Open runs end here: nothing will deliver their events any more.
  std::map<std::string, std::shared_ptr<ServeChannel>> open;
  {
    std::lock_guard lock(mu_);
    open.swap(channels_);
  }
  for (auto& [session_id, ch] : open) {
    auto ev = std::make_unique<agentproto::RunError>();
    ev->TaskID = ch->run_id;
    ev->Message = "opencode_serve: session is shutting down";
    ch->TrySend(std::move(ev));
    ch->Close();
  }
  std::shared_ptr<platform::Process> child;
  {
    std::shared_lock lock(serve_mu_);
    child = cmd_;
  }
  // Kill only: the supervisor may be waiting on the child, and it reaps it.
  // With the commands it started, which run in sessions of their own.
  if (child) child->KillTree().IgnoreError();  // a child that already ended is fine
  tasks_.Wait();
  if (child) child->Close();
  return {};
}

std::string OpenCodeServeSession::URL() const {
  std::shared_lock lock(serve_mu_);
  return base::Sprintf("http://127.0.0.1:%d", port_);
}

int OpenCodeServeSession::PID() const {
  std::shared_lock lock(serve_mu_);
  return cmd_ ? cmd_->pid() : -1;
}

std::string OpenCodeServeSession::Authorization() const {
  std::shared_lock lock(serve_mu_);
  return ServeAuthHeader(password_).value;
}

int64_t OpenCodeServeSession::Generation() const {
  std::shared_lock lock(serve_mu_);
  return serve_gen_;
}

bool OpenCodeServeSession::ShuttingDown() const {
  std::lock_guard lock(mu_);
  return shutting_down_;
}

base::Result<ServeChild> OpenCodeServeSession::SpawnReady(const base::Context& ctx, const std::string& key_env) {
  auto child = SpawnReadyOnce(ctx, key_env);
  if (child.ok() || !child.error().Is(ErrServeEndedEarly())) return child;
  LogLine(base::Sprintf("opencode_serve: %v — starting it once more", child.error()));
  if (ctx.WaitFor(kServeRestartGap)) return ctx.Err();
  return SpawnReadyOnce(ctx, key_env);
}

base::Result<ServeChild> OpenCodeServeSession::SpawnReadyOnce(const base::Context& ctx, const std::string& key_env) {
  auto port = FreeLoopbackPort();
  if (!port.ok()) return base::Errorf("opencode_serve: allocate port: %w", port.error());
  ServeStart start;
  start.bin = resolved_bin_;
  start.port = *port;
  start.key_env = key_env;
  start.env = ServeProcessEnv(key_env, cfg_);
  start.dir = cfg_.WorkingDir;
  start.confinement = start_.confinement;
  auto child = StartServeProcess(start, NewServePassword());
  if (!child.ok()) return child.error();
  platform::Fd out = child->proc->TakeStdout();
  auto pump = std::make_shared<platform::Fd>(std::move(out));
  tasks_.Spawn("opencode-serve-output", [pump] { PumpServeOutput(std::move(*pump)); });
  if (auto err = PollServeReady(ctx, child->BaseURL(), child->password, std::chrono::minutes(1), child->proc.get())) {
    KillLogged(child->proc.get());
    return base::Errorf("opencode_serve: subprocess did not become reachable at %s: %w", child->BaseURL(), err);
  }
  return child;
}

OpenCodeServeSession::ServeSnapshot OpenCodeServeSession::TakeSnapshot(const std::string& project_dir) {
  return {ScanAgentDefinitions(project_dir), CurrentConnectorEnvDigest()};
}

std::shared_ptr<platform::Process> OpenCodeServeSession::Swap(ServeChild child, const std::string& key_env,
                                                              ServeSnapshot snapshot) {
  std::unique_lock lock(serve_mu_);
  std::shared_ptr<platform::Process> old = std::move(cmd_);
  cmd_ = std::shared_ptr<platform::Process>(std::move(child.proc));
  port_ = child.port;
  password_ = child.password;
  serve_key_env_ = key_env;
  known_agents_ = std::move(snapshot.agents);
  conn_env_digest_ = std::move(snapshot.connector_digest);
  if (old) ++serve_gen_;
  return old;
}

void OpenCodeServeSession::OnServeLost() {
  if (cfg_.OnServeLost) cfg_.OnServeLost();
}

void OpenCodeServeSession::Supervise() {
  const base::Context& life = tasks_.Context();
  while (true) {
    std::shared_ptr<platform::Process> child;
    int64_t gen = 0;
    {
      std::shared_lock lock(serve_mu_);
      child = cmd_;
      gen = serve_gen_;
    }
    if (!child) return;
    child->Wait();
    if (life.IsDone() || ShuttingDown()) return;
    {
      std::shared_lock lock(serve_mu_);
      if (serve_gen_ != gen) continue;  // a reload replaced it
    }
    LogLine("opencode_serve: subprocess exited; replacing it");
    OnServeLost();
    while (true) {
      auto err = RespawnServe();
      if (!err) break;
      if (err.Is(ErrServeShuttingDown())) return;
      LogLine(base::Sprintf("opencode_serve: respawn failed: %v; retrying in %s", err,
                            base::FormatDuration(kRespawnGap)));
      if (life.WaitFor(kRespawnGap)) return;
    }
  }
}

base::Error OpenCodeServeSession::RespawnServe() {
  const base::Context& life = tasks_.Context();
  std::string key_env;
  {
    std::shared_lock lock(serve_mu_);
    key_env = serve_key_env_;
  }
  ServeSnapshot snapshot = TakeSnapshot(cfg_.WorkingDir);
  auto child = SpawnReady(life, key_env);
  if (!child.ok()) return life.IsDone() ? ErrServeShuttingDown() : child.error();
  const int port = child->port;
  std::shared_ptr<platform::Process> old;
  {
    std::unique_lock lock(serve_mu_);
    if (life.IsDone()) {
      lock.unlock();
      KillLogged(child->proc.get());
      return ErrServeShuttingDown();
    }
  }
  old = Swap(std::move(*child), key_env, std::move(snapshot));
  // The old child has already ended; reaping it frees its slot.
  if (old) old->Close();
  // The consumer reconnects to the new child at once.
  DropSSE();
  LogLine(base::Sprintf("opencode_serve: replacement ready port=%d", port));
  return {};
}

base::Result<std::shared_ptr<OpenCodeServeSession>> NewOpenCodeServeSession(const base::Context& ctx,
                                                                            const Config& cfg, StartKind kind) {
  std::string bin = cfg.BinaryPath.empty() ? "opencode" : cfg.BinaryPath;
  auto found = platform::LookPath(bin);
  if (!found.ok())
    return base::Errorf("opencode_serve: %q not found on PATH (install opencode CLI or set Config.BinaryPath): %w", bin,
                        found.error());
  // The commands OpenCode runs get a shell that drops what only the serve
  // process may know. It lies in the session's own folder, which its
  // children see read-only and no other start sees at all.
  auto start = BeginStart(cfg.Launcher.get(), kind, cfg.StateDir);
  if (!start.ok()) return base::Errorf("opencode_serve: folder for its shell: %w", start.error());
  auto shell = WriteServeShell(start->dir(), RealShellForServe(), start->fence);
  if (!shell.ok()) return shell.error();
  Config serve_cfg = cfg;
  serve_cfg.Env["SHELL"] = *shell;
  auto session = std::shared_ptr<OpenCodeServeSession>(
      new OpenCodeServeSession(std::move(serve_cfg), base::HexEncode(base::RandomBytes(32))));
  session->resolved_bin_ = *found;
  session->start_ = std::move(*start);
  auto snapshot = OpenCodeServeSession::TakeSnapshot(cfg.WorkingDir);
  auto child = session->SpawnReady(ctx, cfg.ProviderAPIKeyEnv);
  if (!child.ok()) {
    // The failed start is the error to report; the clean-up's own is not.
    session->Shutdown(ctx).IgnoreError();
    return child.error();
  }
  session->Swap(std::move(*child), cfg.ProviderAPIKeyEnv, std::move(snapshot));
  session->StartConsumer();
  OpenCodeServeSession* self = session.get();
  session->tasks_.Spawn("opencode-serve-supervisor", [self] { self->Supervise(); });
  if (cfg.BridgeCallers) cfg.BridgeCallers->Add(session);
  return session;
}

}  // namespace runtimes
