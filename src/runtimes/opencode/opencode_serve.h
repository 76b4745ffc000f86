// The daemon's one long-lived `opencode serve` child on a loopback port,
// shared by every OpenCode run: started, found ready, watched and replaced
// when it dies, and the reload interface through which the daemon could
// replace it when the agent definitions or the provider key variable no
// longer fit a run.
//
// Locks: serve_mu_ (shared) guards the current child and its generation;
// mu_ guards the run-side state. The two are never held together, and
// neither is held while waiting for a child, a request or a timer.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/task_group.h"
#include "platform/process.h"
#include "runtimes/opencode/agent_scan.h"
#include "runtimes/opencode/bridge_calls.h"
#include "runtimes/opencode/opencode_translate.h"
#include "runtimes/opencode/permission_rules.h"
#include "runtimes/opencode/serve_channel.h"
#include "runtimes/opencode/serve_process.h"
#include "runtimes/runtime.h"
#include "runtimes/shared_bridge_callers.h"

namespace observability {
class Logger;
}

namespace runtimes {

struct ServeReloadOptions {
  std::string ProviderAPIKeyEnv;               // the replacement's key variable; may be empty
  std::string Reason;                          // for the log and aborted runs; empty means "requested"
  std::chrono::nanoseconds QuiesceTimeout{0};  // longest wait for open runs; zero or less: 30 s
};

// What a serve process offers for being reloaded.
class ServeReloader {
 public:
  virtual ~ServeReloader() = default;
  // Whether the process must be reloaded before a run of that agent with
  // that key variable.
  virtual bool NeedsReload(const std::string& agent_slug, const std::string& api_key_env) = 0;
  virtual base::Error Reload(const base::Context& ctx, const ServeReloadOptions& opts) = 0;
};

// Whether OpenCode's words name the agent as unknown: "Agent not found",
// or the slug in double quotes.
bool AgentRejectionDetected(std::string_view text, const std::string& slug);

// The error respawnServe gives once the session's lifetime has ended.
const base::Error& ErrServeShuttingDown();

// Starts a serve child of bin for cfg with key_env as its provider key
// variable and returns it once it answers under ctx; on failure nothing
// stays running.
using ServeSpawnFunc = std::function<base::Result<ServeChild>(const base::Context& ctx, const Config& cfg,
                                                              const std::string& bin, const std::string& key_env)>;

class OpenCodeServeSession : public Runtime,
                             public ServeReloader,
                             public SharedBridgeCaller,
                             public std::enable_shared_from_this<OpenCodeServeSession> {
 public:
  ~OpenCodeServeSession() override;
  std::string Name() const override { return "opencode"; }
  // Sends the input as one prompt to the input's OpenCode session (a new
  // one when it names none), one run at a time per OpenCode session.
  base::Result<std::shared_ptr<RunHandle>> Start(const base::Context& ctx, const std::string& run_id,
                                                 const RunInput& input) override;
  // True when the run needs another key variable than the child has, the
  // connector variables changed since it started, or the agent's definition
  // file is new or changed since then (serve_reload.cpp).
  bool NeedsReload(const std::string& agent_slug, const std::string& api_key_env) override;
  // Waits up to the quiesce time for open runs, starts a replacement with
  // the given key variable, swaps it in, kills the old child and ends the
  // runs still open with the reload text. A failed replacement leaves the
  // old child, its runs and its snapshot as they were.
  base::Error Reload(const base::Context& ctx, const ServeReloadOptions& opts) override;
  // Refuses new runs, stops the supervisor and kills the child.
  base::Error Shutdown(const base::Context& ctx) override;

  // "http://127.0.0.1:PORT" of the current child.
  std::string URL() const;
  int PID() const;
  // The "Authorization" header value every request to the child carries.
  std::string Authorization() const;
  // The child's generation: 0 for the first, one more per replacement.
  int64_t Generation() const;
  // What the serve process shows the chat bridge with each tool call (its
  // CORUND_BEARER): a credential of this session alone, never the host's
  // bearer, the same for every child it starts.
  const std::string& BridgeCredential() const override { return bridge_credential_; }
  // The run a chat-bridge call of this serve process belongs to: the open
  // run whose event stream shows a call of tool with these arguments
  // (waiting briefly for the stream); an error when none or two do.
  base::Result<std::string> RunForBridgeCall(const base::Context& ctx, const std::string& tool,
                                             const base::json::Value& arguments) override;
  // Starts the event-stream consumer the first time; later calls do nothing.
  void StartConsumer();
  // Handles one line of the event stream as the consumer reads it (a
  // "data:" line is parsed and delivered to its run, anything else is
  // passed over); public so that a benchmark can drive it.
  void DispatchLine(std::string_view line);
  // Starts, the first time, a second reader of the event stream that only
  // answers permission requests; each request is still answered once,
  // whichever reader sees it first.
  void StartPermissionResponder();

  // The tick of each run's stale watch (zero or less: 30 s) and the
  // silence after which it ends the run. Nothing in the daemon changes
  // them; tests shorten them.
  std::chrono::nanoseconds stale_poll{0};
  std::chrono::nanoseconds stale_silence = std::chrono::minutes(5);
  // How a reload starts its replacement; empty: the session's own spawn.
  // Set before the first reload; tests replace it.
  ServeSpawnFunc spawn_serve;

 private:
  friend base::Result<std::shared_ptr<OpenCodeServeSession>> NewOpenCodeServeSession(const base::Context&,
                                                                                     const Config&, StartKind);
  friend class ServeHandle;
  // cfg as given but for CORUND_BEARER, which is the credential.
  OpenCodeServeSession(Config cfg, std::string credential);

  struct PromptReply {
    int status = 0;
    std::string error_body;   // a non-2xx body, at most 4096 bytes
    std::string reply_error;  // the error a 2xx reply carried
  };

  // A request to the current child: its URL and password read now, so it
  // reaches the child that serves at this moment.
  httpclient::Request ServeRequest(std::string method, const std::string& path) const;
  std::shared_ptr<observability::Logger> Log() const;

  // Runs (opencode_runs.cpp).
  bool AwaitSessionSlot(const base::Context& ctx, const std::string& session_id);
  base::Result<std::string> CreateSession(const base::Context& ctx, const RunInput& input);
  base::Result<std::string> PostCreateSession(const base::Context& ctx, const std::string& title,
                                              const std::string& slug);
  std::string PromptAgent(const RunInput& input) const;
  std::string PromptBody(const std::string& slug, const RunInput& input) const;
  base::Result<PromptReply> PostPromptBody(const base::Context& ctx, const std::string& session_id,
                                           const std::string& body);
  base::Result<std::string> PostPromptDetailed(const base::Context& ctx, const std::string& session_id,
                                               ServeChannel& ch);
  std::string AwaitAgentRejectEvidence(ServeChannel& ch);
  void PromptTask(const base::Context& ctx, const std::string& session_id, std::shared_ptr<ServeChannel> ch);
  void FailIfStillOpen(const std::string& session_id, const std::shared_ptr<ServeChannel>& ch,
                       const std::string& reply_error);
  // Removes the session's entry when it still holds ch (any, when ch is null).
  void RemoveChannel(const std::string& session_id, const ServeChannel* ch);
  void WatchStaleRun(const std::string& session_id, std::shared_ptr<ServeChannel> ch);

  // The event stream (opencode_events.cpp).
  void ConsumeSSE();
  base::Error ConsumeSSEOnce();
  // One event of the stream, its properties parsed once by the caller
  // (null when the event has none).
  void DispatchEvent(const std::string& type, const base::json::Value& properties);
  bool TraceEventTypeOnce(const std::string& session_id, const std::string& type);
  // Notes a chat-bridge tool part of the run's stream for RunForBridgeCall.
  void ObserveBridgeCall(const std::string& run_id, const base::json::Value& props);
  void StampEditedPaths(ServeChannel& ch, std::vector<RunEvent>& events);
  void AbortSession(const std::string& session_id);
  void AbortInBackground(const std::string& session_id);
  void FireWorkerEmit(ServeChannel& ch);
  void DropSSE();

  // Permission answers (opencode_permission_answer.cpp).
  void AnswerPermissionEvent(const std::string& properties);
  // Starts the answer of req in a task of its own on ctx.
  void AnswerInBackground(const base::Context& ctx, OpencodePermissionEvent req);
  void RespondToPermissions();
  base::Error ConsumePermissionEvents(const base::Context& ctx);
  bool ClaimPermission(const std::string& id);
  // Notes what the daemon answers a claimed request, before it is sent.
  void RecordDecision(const std::string& id, const std::string& decision);
  // For a "permission.replied" event that lets a call go on ("once" or
  // "always") without the daemon having answered so: the error that ends
  // its run. "" for every other reply (OpenCode itself rejects a session's
  // other open requests when one is rejected).
  std::string ForeignPermissionAnswer(const base::json::Value& props);
  // The run id of the open run that owns the OpenCode session; empty when
  // none does.
  std::string RunOwningSession(const std::string& session_id) const;
  PermissionFunc PermissionOfRun(const std::string& run_id) const;
  void AnswerPermission(const base::Context& ctx, const OpencodePermissionEvent& req);
  base::Error PostPermissionAnswer(const base::Context& ctx, const OpencodePermissionEvent& req,
                                   const std::string& decision);

  // Starts a child of resolved_bin_ with key_env and waits until it answers
  // under ctx; on failure nothing stays running. A child that ended before
  // it answered is started once more.
  base::Result<ServeChild> SpawnReady(const base::Context& ctx, const std::string& key_env);
  base::Result<ServeChild> SpawnReadyOnce(const base::Context& ctx, const std::string& key_env);
  void Supervise();
  base::Error RespawnServe();
  // What the child about to start will know: the agent definitions and
  // connector variables of this moment.
  struct ServeSnapshot {
    AgentSnapshot agents;
    std::string connector_digest;
  };
  static ServeSnapshot TakeSnapshot(const std::string& project_dir);
  // Makes child the current one with the snapshot taken before it started;
  // the old child, when there was one, is returned for the caller to kill.
  std::shared_ptr<platform::Process> Swap(ServeChild child, const std::string& key_env, ServeSnapshot snapshot);

  // Reloads (serve_reload.cpp).
  std::string CurrentProviderKeyEnv() const;
  size_t InFlightCount() const;
  // True once no run is open; false when limit passed first or ctx ended.
  bool AwaitQuiescence(const base::Context& ctx, std::chrono::nanoseconds limit) const;
  // Starts the replacement and swaps it in; the old child, still running,
  // is the caller's to kill.
  base::Result<std::shared_ptr<platform::Process>> ReplaceServeProcess(const base::Context& ctx);
  // Ends every open run with a run error of text; how many it ended.
  size_t FailInFlightRuns(const std::string& text);
  void OnServeLost();
  bool ShuttingDown() const;

  // The one start every serve child of the session runs as: they share its
  // folder (the shell script in it) and its sandbox. Declared first, so the
  // folder outlasts every child.
  AgentStart start_;
  const Config cfg_;
  const std::string bridge_credential_;
  std::string resolved_bin_;
  base::TaskGroup tasks_;  // its context is the session's lifetime

  mutable std::shared_mutex serve_mu_;
  std::shared_ptr<platform::Process> cmd_;
  int port_ = 0;
  std::string password_;
  std::string serve_key_env_;
  int64_t serve_gen_ = 0;
  AgentSnapshot known_agents_;
  std::string conn_env_digest_;

  base::CancelFunc sse_cancel_;

  mutable std::mutex mu_;
  bool shutting_down_ = false;
  std::map<std::string, std::shared_ptr<ServeChannel>> channels_;
  std::map<std::string, std::set<std::string>> seen_event_types_;
  std::once_flag consumer_once_;
  std::once_flag responder_once_;

  // Permission request ids claimed for an answer, for the session's life,
  // with the daemon's decision ("" while it is being made).
  std::mutex answered_mu_;
  std::map<std::string, std::string> answered_permissions_;
  std::atomic<int> answers_in_progress_{0};

  IndexCounters counters_;
  BridgeCallLedger bridge_calls_;
};

// Finds `opencode` (or cfg.BinaryPath), starts `opencode serve --port N` on
// a free loopback port in cfg.WorkingDir, waits until it answers (ctx
// bounds only that wait) and starts the supervisor that replaces the child
// when it dies. The session joins cfg.BridgeCallers, when set. It is one
// start of kind through cfg.Launcher (agent_launcher.h).
base::Result<std::shared_ptr<OpenCodeServeSession>> NewOpenCodeServeSession(
    const base::Context& ctx, const Config& cfg, StartKind kind = StartKind::kOpenCodeServe);

}  // namespace runtimes
