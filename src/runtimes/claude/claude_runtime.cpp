/*
 * Runs each run as one Claude Code process and turns its output into run events. Start builds a
 * handle and hands a ClaudeRun to a task. ClaudeRun::Run takes the conversation's lease when the
 * run has a SessionKey, then calls RunOnce, and calls it once more with a reset lease when the
 * stored session is gone. RunOnce writes the per-run files into a fresh folder and starts the
 * program with the user's message on standard input. It feeds each stdout line through
 * ClaudeStreamTranslator while a second thread keeps the stderr tail, and it arms a KillTimer once
 * a result line has been seen.
 */
#include "runtimes/claude/claude_runtime.h"

#include <condition_variable>
#include <thread>

#include "agentproto/run.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/lookpath.h"
#include "platform/process.h"
#include "runtimes/claude/claude_help.h"
#include "runtimes/claude_proc.h"
#include "runtimes/claude/claude_stream.h"
#include "runtimes/edited_files.h"
#include "runtimes/log.h"
#include "runtimes/registry.h"
#include "runtimes/run_handle.h"
#include "runtimes/run_stream.h"
#include "runtimes/session_store.h"

namespace runtimes {
namespace {

// Formats the arguments for the spawn log line: each one passed through base::Quote, separated by
// spaces, inside brackets.
std::string QuoteList(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) out += (i ? " " : "") + base::Quote(args[i]);
  return out + "]";
}

using ClaudeHandle = AgentRunHandle;

// Ends the process tree once the result has been read and the program
// lingers; stopped when the attempt ends first.
class KillTimer {
 public:
  // Only the first call starts the thread; RunOnce calls this after every line that follows the
  // result, and those later calls return at once. The thread kills the process unless Stop is
  // called within delay.
  void Start(platform::Process* proc, std::chrono::milliseconds delay) {
    if (thread_.joinable()) return;
    thread_ = std::thread([this, proc, delay] {
      std::unique_lock<std::mutex> lock(mu_);
      // A group that cannot be signalled is one this user may not end:
      // nothing more to try, and the run still ends when the program does.
      if (!cv_.wait_for(lock, delay, [this] { return stopped_; })) proc->Kill().IgnoreError();
    });
  }
  // The flag is set under the lock before notifying, so a thread not yet waiting still sees it; a
  // second call finds the thread already joined.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // In RunOnce the timer is declared after the process, so it is destroyed first and its thread
  // never uses a destroyed process.
  ~KillTimer() { Stop(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

// What one attempt leaves behind: whether a RunFinish or RunError was seen, the terminal events
// held back because they came before the init line, whether Claude Code no longer knew the
// session, the exit error, and the captured stderr text.
struct Outcome {
  bool terminal = false;
  std::vector<RunEvent> held;
  bool session_missing = false;
  base::Error err;
  std::string stderr_tail;
};

RunEvent Lifecycle(const std::string& run_id, const std::string& agent_id, std::string phase, std::string detail) {
  return LifecycleEvent(run_id, agent_id, phase, std::move(detail));
}

// Holds shared pointers to the runtime and the handle, so both live as long as the task that runs
// it.
class ClaudeRun {
 public:
  ClaudeRun(std::shared_ptr<ClaudeCodeRuntime> rt, std::string run_id, std::shared_ptr<ClaudeHandle> h)
      : rt_(std::move(rt)), run_id_(std::move(run_id)), h_(std::move(h)) {}

  void Run();

 private:
  Outcome RunOnce(ClaudeSessionLease* lease);
  void HandleFrame(RunEvent ev, bool init_seen, Outcome& out);
  void WarnInit(const ClaudeStreamTranslator& t) const;

  std::shared_ptr<ClaudeCodeRuntime> rt_;
  std::string run_id_;
  std::shared_ptr<ClaudeHandle> h_;
};

void ClaudeRun::Run() {
  const base::Context& ctx = h_->context();
  const Config& cfg = rt_->config();
  const std::string& agent = h_->input.GlobalAgentID;
  h_->Emit(Lifecycle(run_id_, agent, "starting", "Starting Claude Code"));

  std::shared_ptr<ClaudeSessionLease> lease;
  // A lease is taken only when sessions are configured and the run has a key; otherwise the run
  // goes ahead without one.
  if (cfg.ClaudeSessions && !h_->input.SessionKey.empty()) {
    bool waited = false;
    // The callback runs only when the key is busy; it emits "queued", and "starting" is emitted
    // again once the wait ends.
    auto got = cfg.ClaudeSessions->BeginWaiting(ctx, h_->input.SessionKey, [&] {
      waited = true;
      h_->Emit(Lifecycle(run_id_, agent, "queued", "Waiting for its other work to finish"));
    });
    // A failed wait ends the run as canceled without starting any process.
    if (!got.ok()) {
      h_->Cancel().IgnoreError();  // never fails; marks the run canceled: it never started
      h_->End({});
      return;
    }
    lease = *got;
    if (waited) h_->Emit(Lifecycle(run_id_, agent, "starting", "Starting Claude Code"));
  }

  Outcome out = RunOnce(lease.get());
  // Retried only when the lease was resuming a stored session. The second outcome replaces the
  // first, so any terminal events held from the first attempt are dropped and only the last
  // attempt's result is emitted.
  if (out.session_missing && lease && lease->Resume) {
    LogLine(base::Sprintf("claude_code: run=%s session %s no longer exists; starting a new conversation", run_id_,
                          lease->ID));
    lease->Reset();
    out = RunOnce(lease.get());
  }
  // Held terminal events reach the handle only here, after any retry has been decided.
  for (auto& ev : out.held) h_->Emit(std::move(ev));

  base::Error run_err;
  // No terminal event while the run was not canceled becomes a RunError built from the exit error
  // and stderr, e.g. "claude exited without a result: " followed by the trimmed tail.
  if (!out.terminal && !ctx.IsDone()) {
    std::string msg = out.err ? base::Sprintf("claude exited (%v)", out.err) : "claude exited without a result";
    if (std::string tail(base::TrimSpace(out.stderr_tail)); !tail.empty()) msg += ": " + tail;
    run_err = base::Error::New(msg);
    auto ev = std::make_unique<agentproto::RunError>();
    ev->TaskID = run_id_;
    ev->Message = msg;
    h_->Emit(std::move(ev));
  } else if (!out.terminal) {
    h_->Cancel().IgnoreError();  // never fails; marks the run canceled
  }
  // The lease is released before End, so the next run of the conversation cannot start while this
  // one is still open.
  if (lease) lease->Release();
  h_->End(run_err);
}

// Every token is also added to the handle's text. A RunFinish first gets the edited paths stamped
// on it and fires the worker hook. A terminal event that arrives before the init line is held in
// out for Run to emit or drop.
void ClaudeRun::HandleFrame(RunEvent ev, bool init_seen, Outcome& out) {
  if (auto* tok = agentproto::As<agentproto::RunToken>(*ev)) h_->AppendText(tok->Delta);
  bool terminal = false;
  if (auto* fin = agentproto::As<agentproto::RunFinish>(*ev)) {
    StampFinishEditedPaths(*fin, h_->input.EditedFilesTracker.get());
    FireWorkerEmit(h_->context(), *h_, "claude_code");
    terminal = true;
  } else if (agentproto::As<agentproto::RunError>(*ev)) {
    terminal = true;
  }
  if (terminal) out.terminal = true;
  if (terminal && !init_seen) {
    out.held.push_back(std::move(ev));
    return;
  }
  // Emit drops whatever follows the run's terminal event (a second result
  // line of a run whose background helpers finished late included).
  h_->Emit(std::move(ev));
}

// The chat bridge check runs only when an MCP URL is configured; a server missing from the init
// line counts as status "".
void ClaudeRun::WarnInit(const ClaudeStreamTranslator& t) const {
  if (!rt_->config().MCPURL.empty()) {
    auto it = t.mcp_status().find(kChatBridgeServer);
    std::string status = it == t.mcp_status().end() ? "" : it->second;
    if (status != "connected")
      LogLine(base::Sprintf("claude_code: run=%s chat bridge MCP status=%q (kv_* tools unavailable this run)", run_id_,
                            status));
  }
  LogLine(base::Sprintf("claude_code: run=%s session=%s model=%s", run_id_, t.session_id(), t.model()));
}

// One attempt: runs the program to its end and reports what happened; events other than held
// terminal ones are emitted as they arrive.
Outcome ClaudeRun::RunOnce(ClaudeSessionLease* lease) {
  Outcome out;
  const Config& cfg = rt_->config();
  const base::Context& ctx = h_->context();
  const RunInput& input = h_->input;

  // The run's own folder: its three files go there, and a confined run
  // sees that folder alone of the state folder, where every other live
  // run's MCP file carries that run's bridge credential.
  auto start = BeginStart(cfg.Launcher.get(), StartKind::kClaudeRun, cfg.StateDir);
  if (!start.ok()) {
    LogLine(base::Sprintf("claude_code: run=%s not started: %v", run_id_, start.error()));
    out.err = base::Errorf("the run's folder: %w", start.error());
    return out;
  }
  // The RunFile objects delete their files when this returns; they are declared before the
  // process, so the files outlast it.
  RunFile mcp = rt_->RunMCPConfig(run_id_, input.GlobalAgentID, input.BridgeCredential, start->dir());
  RunFile prompt = rt_->PromptFile(input, start->dir());
  RunFile settings = rt_->SettingsFile(start->dir());
  std::vector<std::string> args = rt_->BuildArgs(lease, mcp.path(), prompt.path(), settings.path(), input);

  platform::ProcessOptions opts;
  opts.argv = {cfg.BinaryPath};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.dir = cfg.WorkingDir;
  opts.env = rt_->Env(input);
  opts.stdin_data = input.UserMessage;
  opts.stdout_mode = platform::Stdio::kPipe;
  opts.stderr_mode = platform::Stdio::kPipe;
  opts.wait_delay = std::chrono::seconds(5);
  // Applied after every other option is set, so the start can adjust all of them.
  start->Apply(opts);

  LogLine(base::Sprintf("claude_code: spawn run=%s bin=%s args=%s", run_id_, cfg.BinaryPath, QuoteList(args)));
  auto started = platform::Process::Start(opts);
  if (!started.ok()) {
    out.err = started.error();
    return out;
  }
  std::unique_ptr<platform::Process> proc = std::move(*started);
  // The process leads its own group: a cancel ends the whole tree.
  proc->KillOnDone(ctx);

  // Bounded at 4096 bytes; its text feeds the run's error message and the missing-session check.
  TailBuffer tail(4096);
  platform::Fd err_fd = proc->TakeStderr();
  // Stderr is read on its own thread so a child that fills the stderr pipe does not block while
  // stdout is read below.
  std::thread err_reader([&tail, fd = std::move(err_fd)]() mutable {
    char buf[4096];
    for (;;) {
      auto n = fd.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
      tail.Write(std::string_view(buf, *n));
    }
  });
  // Should anything below throw, the reader must not outlive this frame:
  // ending the process group closes standard error, then it is joined.
  struct ReaderGuard {
    platform::Process& proc;
    std::thread& reader;
    ~ReaderGuard() {
      if (!reader.joinable()) return;
      proc.Close();
      reader.join();
    }
  } reader_guard{*proc, err_reader};

  ClaudeStreamTranslator translator(run_id_, input.GlobalAgentID, cfg.WorkingDir, input.EditedFilesTracker);
  KillTimer kill_timer;
  platform::Fd out_fd = proc->TakeStdout();
  ClaudeLineReader reader(out_fd.get());
  // Reads until the reader reports an error or the end; a line returned together with that error
  // is still handled first.
  for (;;) {
    auto line = reader.Next();
    if (line.too_long)
      LogLine(base::Sprintf("claude_code: run=%s skipped a stdout line over %d bytes", run_id_,
                            static_cast<int64_t>(kClaudeMaxLine)));
    if (line.has_line && !line.text.empty()) {
      for (auto& ev : translator.Translate(line.text)) HandleFrame(std::move(ev), translator.init_seen(), out);
    }
    // Armed on every line after a result, but only the first call starts the timer, so the delay
    // runs from the first result.
    if (translator.result_seen()) kill_timer.Start(proc.get(), rt_->options().ResultKillDelay);
    if (line.err) break;
  }
  if (translator.no_turn_results() > 0)
    LogLine(base::Sprintf(
        "claude_code: run=%s skipped %d result line(s) with no model turn (a notice the last run left behind)", run_id_,
        translator.no_turn_results()));

  // The timer is stopped only after Wait, so a program that exits by itself within the delay is
  // not killed; the reader is joined before its tail is read.
  platform::ExitStatus status = proc->Wait();
  kill_timer.Stop();
  err_reader.join();
  out.stderr_tail = tail.String();
  out.err = status.Err();

  // Either the result line said the conversation was missing, or no init line came and stderr says
  // so.
  out.session_missing = translator.session_missing() ||
                        (!translator.init_seen() && out.stderr_tail.find("No conversation found") != std::string::npos);
  // The lease is marked started only once the init line proves Claude Code began the session.
  if (translator.init_seen()) {
    if (lease) lease->MarkStarted();
    WarnInit(translator);
  }
  if (out.err && !ctx.IsDone())
    LogLine(base::Sprintf("claude_code: run=%s exit: %v stderr=%q", run_id_, out.err, out.stderr_tail));
  proc->Close();  // ends whatever the program left running
  return out;
}

}  // namespace

// Without a shared help cache the runtime makes its own.
ClaudeCodeRuntime::ClaudeCodeRuntime(Config cfg, ClaudeOptions opts) : cfg_(std::move(cfg)), opts_(std::move(opts)) {
  if (!opts_.Help) opts_.Help = std::make_shared<ProgramHelp>();
}

// The binary defaults to "claude", is looked up on the PATH and resolved; the lookup error wraps
// ErrClaudeNotInstalled so callers can test for it. ExtraArgs must pass validation before any
// runtime is built.
base::Result<std::shared_ptr<Runtime>> NewClaudeCodeRuntime(Config cfg, ClaudeOptions opts) {
  std::string name = cfg.BinaryPath.empty() ? "claude" : cfg.BinaryPath;
  auto found = platform::LookPath(name);
  if (!found.ok())
    return base::Errorf(
        "claude_code: %q not found on PATH (install Claude Code: npm install -g @anthropic-ai/claude-code): %w: %w",
        name, ErrClaudeNotInstalled(), found.error());
  cfg.BinaryPath = ResolveClaudeBinary(*found);
  if (auto err = ValidateExtraArgs(cfg.ExtraArgs))
    return base::Errorf("claude_code: ExtraArgs validation failed (audit H-3): %w", err);
  return std::shared_ptr<Runtime>(std::make_shared<ClaudeCodeRuntime>(std::move(cfg), std::move(opts)));
}

// An empty run id is refused. shared_from_this requires the runtime to be owned by a shared_ptr,
// as NewClaudeCodeRuntime does.
base::Result<std::shared_ptr<RunHandle>> ClaudeCodeRuntime::Start(const base::Context& ctx, const std::string& run_id,
                                                                   const RunInput& input) {
  if (run_id.empty()) return base::Error::New("claude_code: runID is required");
  auto handle = std::make_shared<ClaudeHandle>(ctx, EventCapacity(cfg_), input, cfg_.WorkerEmitHook);
  auto run = std::make_shared<ClaudeRun>(shared_from_this(), run_id, handle);
  return StartRunTask(handle, run_id, "claude_code", [run] { run->Run(); });
}

// Fills the help cache for the "claude" on the PATH ahead of time; it does nothing when the
// program is not found.
void WarmClaudeHelp(ProgramHelp& help) {
  auto found = platform::LookPath("claude");
  if (!found.ok()) return;
  help.Text(ResolveClaudeBinary(*found));
}

}  // namespace runtimes
