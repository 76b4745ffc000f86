// Invocation contexts: the per-run record that a chat tool acts for (its
// channel, thread, agent, and the host URL, bearer and session of the moment
// the run started), kept by run id and as "the current invocation" (the
// one started last and not yet ended).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/invocation_seams.h"

namespace corund::daemon {

struct InvocationContext {
  std::string ChannelID;
  std::string RunID;  // the wake frame's trace id for woken runs
  std::string GlobalAgentID;
  std::string GlobalAgentName;
  std::string HostBaseURL;  // the host's REST base
  std::string Bearer;       // the daemon's bearer when the run started
  std::string SessionID;    // the daemon's session id when the run started
  std::string ThreadID;     // set later by SetInvocationThread
  // Turns a channel name (or id) into a channel id; see ChannelDirectory.
  std::function<std::string(const std::string& reference)> ResolveChannel;
};

// The environment as the test hook reads it (getenv in production).
using EnvLookup = std::function<std::string(const std::string& name)>;
EnvLookup ProcessEnv();

// The invocation registry. Lookups hand out copies taken under the lock, so
// a reader never sees a ThreadID being written.
class InvocationRegistry {
 public:
  using ChannelResolver = std::function<std::string(const std::string& reference)>;

  InvocationRegistry(HostViewFunc host, ChannelResolver resolver, LogFunc log = DiscardLog());

  // Records a run's context and makes it the current invocation; an empty
  // run id sets the current invocation only. A run also gets its bridge
  // credential here (kept when the run is recorded again).
  void SetInvocationContext(const std::string& channel_id, const std::string& run_id, const std::string& agent_id,
                            const std::string& agent_name);
  void SetInvocationThread(const std::string& run_id, const std::string& thread_id);
  // The context of a live run; none for an empty or unknown run id.
  std::optional<InvocationContext> InvocationContextFor(const std::string& run_id) const;
  // The current invocation, or none.
  std::optional<InvocationContext> Current() const;
  // The secret a live run's agent program shows the bridge with each tool
  // call ("" for none): 64 hex digits, made for the run alone.
  std::string CredentialFor(const std::string& run_id) const;
  // The context of the live run whose credential this is; none when the
  // run is not live or the credential is another run's or none.
  std::optional<InvocationContext> Authenticate(const std::string& run_id, const std::string& credential) const;
  // Forgets a run that ended; clears the current invocation only when it is
  // that run's.
  void ClearInvocationContextIf(const std::string& run_id);

  // With KELVANE_CORUND_TEST_CONTEXT exactly "1", records a synthetic
  // context so that end-to-end tests can call tools without a real run.
  void MaybeInjectTestInvocationContext(const EnvLookup& env = ProcessEnv());

 private:
  HostViewFunc host_;
  ChannelResolver resolver_;
  LogFunc log_;
  mutable std::mutex mu_;  // guards current_, by_run_ and credentials_
  std::optional<InvocationContext> current_;
  std::map<std::string, InvocationContext> by_run_;
  std::map<std::string, std::string> credentials_;  // run id -> credential
};

}  // namespace corund::daemon
