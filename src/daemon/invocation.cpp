/*
 * Keeps per-run invocation contexts and their bridge credentials under one mutex, and reads the
 * process environment for the test hook. SetInvocationContext takes the host view, records the
 * run, makes it the current invocation and makes the run's credential once. SetInvocationThread
 * fills in the thread later. InvocationContextFor, Current and Authenticate return copies.
 * ClearInvocationContextIf forgets the run.
 */
#include "daemon/invocation.h"

#include <cstdlib>
#include <utility>

#include "base/encoding.h"

namespace corund::daemon {

// getenv is read at each call, not when the lookup is made; an unset variable reads as "".
EnvLookup ProcessEnv() {
  return [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
}

// A null log becomes DiscardLog, so log_ can always be called.
InvocationRegistry::InvocationRegistry(HostViewFunc host, ChannelResolver resolver, LogFunc log)
    : host_(std::move(host)), resolver_(std::move(resolver)), log_(log ? std::move(log) : DiscardLog()) {}

void InvocationRegistry::SetInvocationContext(const std::string& channel_id, const std::string& run_id,
                                              const std::string& agent_id, const std::string& agent_name) {
  // host_ is called before the lock is taken; with no host function, the URL, bearer and session
  // stay empty.
  const HostView host = host_ ? host_() : HostView{};
  InvocationContext ctx;
  ctx.ChannelID = channel_id;
  ctx.RunID = run_id;
  ctx.GlobalAgentID = agent_id;
  ctx.GlobalAgentName = agent_name;
  ctx.HostBaseURL = host.RestBase;
  ctx.Bearer = host.Bearer;
  ctx.SessionID = host.SessionID;
  ctx.ResolveChannel = resolver_;
  std::lock_guard<std::mutex> lock(mu_);
  // current_ takes the new context even for an empty run id, but such a context is not recorded in
  // by_run_ and gets no credential.
  current_ = ctx;
  if (run_id.empty()) return;
  // Recording a run again replaces its context, dropping any ThreadID set before, but keeps its
  // credential.
  by_run_[run_id] = std::move(ctx);
  // 32 random bytes, hex-encoded, give the 64 hex digits of the credential.
  if (!credentials_.count(run_id)) credentials_[run_id] = base::HexEncode(base::RandomBytes(32));
}

void InvocationRegistry::SetInvocationThread(const std::string& run_id, const std::string& thread_id) {
  if (run_id.empty() || thread_id.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  // An unknown run id is ignored; current_ is its own copy, so it is updated separately.
  if (auto it = by_run_.find(run_id); it != by_run_.end()) it->second.ThreadID = thread_id;
  if (current_ && current_->RunID == run_id) current_->ThreadID = thread_id;
}

std::optional<InvocationContext> InvocationRegistry::InvocationContextFor(const std::string& run_id) const {
  if (run_id.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_run_.find(run_id);
  if (it == by_run_.end()) return std::nullopt;
  return it->second;
}

std::optional<InvocationContext> InvocationRegistry::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

std::string InvocationRegistry::CredentialFor(const std::string& run_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = credentials_.find(run_id);
  return it == credentials_.end() ? std::string() : it->second;
}

std::optional<InvocationContext> InvocationRegistry::Authenticate(const std::string& run_id,
                                                                   const std::string& credential) const {
  if (run_id.empty() || credential.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  auto cred = credentials_.find(run_id);
  auto ctx = by_run_.find(run_id);
  // A run must have both a credential and a context; an empty run id or credential was refused
  // before the maps were read.
  if (cred == credentials_.end() || ctx == by_run_.end() || !base::ConstantTimeEqual(cred->second, credential))
    return std::nullopt;
  return ctx->second;
}

void InvocationRegistry::ClearInvocationContextIf(const std::string& run_id) {
  std::lock_guard<std::mutex> lock(mu_);
  // Erasing an unknown run id does nothing; current_ is cleared only while it is still this run's,
  // so a newer current invocation survives.
  by_run_.erase(run_id);
  credentials_.erase(run_id);
  if (current_ && current_->RunID == run_id) current_.reset();
}

void InvocationRegistry::MaybeInjectTestInvocationContext(const EnvLookup& env) {
  // Any other value, empty included, leaves the registry untouched.
  if (env("KELVANE_CORUND_TEST_CONTEXT") != "1") return;
  // An unset or empty variable falls back to the fixed default.
  auto value = [&](const char* name, const char* fallback) {
    std::string v = env(name);
    return v.empty() ? std::string(fallback) : v;
  };
  const std::string channel = value("ZT_TEST_CHANNEL_ID", "00000000-0000-0000-0000-000000000001");
  const std::string run = value("CORUND_TEST_RUN_ID", "00000000-0000-0000-0000-0000000000aa");
  const std::string agent = value("CORUND_TEST_AGENT_ID", "00000000-0000-0000-0000-0000000000bb");
  const std::string name = value("CORUND_TEST_AGENT_NAME", "e2e-test-agent");
  SetInvocationContext(channel, run, agent, name);
  // Logged at warn level with every value the synthetic context used.
  log_(LogLevel::kWarn, "synthetic test context injected",
       {{"test_flag", "KELVANE_CORUND_TEST_CONTEXT=1"},
        {"channel_id", channel},
        {"run_id", run},
        {"agent_id", agent},
        {"agent_name", name}});
}

}  // namespace corund::daemon
