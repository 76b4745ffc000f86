// Replacing the serve child before a run when what it read at its start
// (its provider key variable, the connector variables, the agent
// definitions) no longer fits: the check, and the reload that waits for the
// open runs, swaps in a child on a new port and ends what is still open.
#include "agentproto/run.h"
#include "base/format.h"
#include "runtimes/log.h"
#include "runtimes/opencode/opencode_serve.h"
#include "runtimes/opencode/serve_env.h"

namespace runtimes {

namespace {

constexpr auto kDefaultQuiesce = std::chrono::seconds(30);
constexpr auto kQuiescePoll = std::chrono::milliseconds(50);

}  // namespace

std::string OpenCodeServeSession::CurrentProviderKeyEnv() const {
  std::shared_lock lock(serve_mu_);
  return serve_key_env_;
}

bool OpenCodeServeSession::NeedsReload(const std::string& agent_slug, const std::string& api_key_env) {
  // An empty key variable never asks for a reload on its own.
  if (!api_key_env.empty() && api_key_env != CurrentProviderKeyEnv()) return true;
  AgentSnapshot known;
  std::string digest;
  {
    std::shared_lock lock(serve_mu_);
    known = known_agents_;
    digest = conn_env_digest_;
  }
  if (digest != CurrentConnectorEnvDigest()) return true;
  return !agent_slug.empty() && AgentDefinitionStale(cfg_.WorkingDir, known, agent_slug);
}

size_t OpenCodeServeSession::InFlightCount() const {
  std::lock_guard lock(mu_);
  return channels_.size();
}

bool OpenCodeServeSession::AwaitQuiescence(const base::Context& ctx, std::chrono::nanoseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (InFlightCount() > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (ctx.WaitFor(kQuiescePoll)) return false;
  }
  return true;
}

base::Error OpenCodeServeSession::Reload(const base::Context& ctx, const ServeReloadOptions& opts) {
  const size_t inflight = InFlightCount();
  const std::string reason = opts.Reason.empty() ? "requested" : opts.Reason;
  const std::chrono::nanoseconds quiesce =
      opts.QuiesceTimeout.count() > 0 ? opts.QuiesceTimeout : std::chrono::nanoseconds(kDefaultQuiesce);
  const std::string quiesce_text = base::FormatDuration(std::chrono::duration_cast<base::Duration>(quiesce));
  LogLine(base::Sprintf("opencode_serve: reload start reason=%s provider_key_env=%q inflight=%d quiesce=%s", reason,
                        opts.ProviderAPIKeyEnv, inflight, quiesce_text));
  if (inflight > 0 && !AwaitQuiescence(ctx, quiesce))
    LogLine(base::Sprintf("opencode_serve: reload reason=%s proceeding with %d in-flight run(s) that did not finish "
                          "within %s",
                          reason, InFlightCount(), quiesce_text));
  // Set before the spawn and kept when it fails: the supervisor's next
  // respawn starts with the variable the daemon asked for.
  {
    std::unique_lock lock(serve_mu_);
    serve_key_env_ = opts.ProviderAPIKeyEnv;
  }
  auto old = ReplaceServeProcess(ctx);
  if (!old.ok()) {
    LogLine(base::Sprintf("opencode_serve: reload failed reason=%s: %v", reason, old.error()));
    return old.error();
  }
  // The runs still open end before the old child does: killing it first
  // would cut their prompt requests and end them with that error instead.
  const size_t failed =
      FailInFlightRuns(base::Sprintf("opencode serve was reloaded (%s); this run was aborted", reason));
  if (auto err = KillServeProcess(old->get())) LogLine(base::Sprintf("opencode_serve: kill: %v", err));
  DropSSE();
  LogLine(base::Sprintf("opencode_serve: reload done reason=%s failed_runs=%d", reason, failed));
  return {};
}

base::Result<std::shared_ptr<platform::Process>> OpenCodeServeSession::ReplaceServeProcess(
    const base::Context& ctx) {
  std::string key_env;
  {
    std::shared_lock lock(serve_mu_);
    key_env = serve_key_env_;
  }
  if (resolved_bin_.empty()) return base::Error::New("opencode_serve: reload needs a resolved opencode binary");
  // Taken before the spawn: a change made while the replacement starts
  // shows at the next check.
  ServeSnapshot snapshot = TakeSnapshot(cfg_.WorkingDir);
  auto child = spawn_serve ? spawn_serve(ctx, cfg_, resolved_bin_, key_env) : SpawnReady(ctx, key_env);
  if (!child.ok()) return child.error();
  if (ShuttingDown()) {
    if (auto err = KillServeProcess(child->proc.get())) LogLine(base::Sprintf("opencode_serve: kill: %v", err));
    return ErrServeShuttingDown();
  }
  // The generation moves with the swap, so the supervisor watching the old
  // child takes its end for a replacement, not a crash.
  return Swap(std::move(*child), key_env, std::move(snapshot));
}

size_t OpenCodeServeSession::FailInFlightRuns(const std::string& text) {
  std::vector<std::shared_ptr<ServeChannel>> open;
  {
    std::lock_guard lock(mu_);
    for (auto& [session_id, ch] : channels_) open.push_back(ch);
  }
  size_t ended = 0;
  for (auto& ch : open) {
    // A run that ended meanwhile is not counted; one that reads the error
    // may close itself before the Close below.
    if (ch->Closed()) continue;
    auto ev = std::make_unique<agentproto::RunError>();
    ev->TaskID = ch->run_id;
    ev->Message = text;
    ch->Send(std::move(ev));
    ch->Close();
    ++ended;
  }
  return ended;
}

}  // namespace runtimes
