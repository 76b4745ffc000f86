#include "runtimes/acp/acp_runtime.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "agentproto/run.h"
#include "base/format.h"
#include "base/strings.h"
#include "runtimes/acp/acp_models.h"
#include "runtimes/acp/acp_permission.h"
#include "runtimes/acp/acp_translator.h"
#include "runtimes/chat_env.h"
#include "runtimes/claude/claude_help.h"
#include "runtimes/edited_files.h"
#include "runtimes/log.h"
#include "runtimes/registry.h"
#include "runtimes/run_handle.h"
#include "runtimes/session_store.h"

namespace runtimes {

namespace {

// Waits until no notification has arrived for 250 ms (at most 3 s, or until
// ctx ends).
void WaitForQuietReplay(const ACPConn& conn, const base::Context& ctx) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kQuiet = std::chrono::milliseconds(250);
  const auto give_up = Clock::now() + std::chrono::seconds(3);
  auto quiet_since = Clock::now();
  while (Clock::now() < give_up && !ctx.IsDone()) {
    auto last = conn.LastNotification();
    if (last > quiet_since) quiet_since = last;
    if (Clock::now() - quiet_since >= kQuiet) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

using Value = base::json::Value;

std::string QuoteList(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) out += (i ? " " : "") + base::Quote(args[i]);
  return out + "]";
}

bool ReadBool(const Value& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

struct PromptResult {
  std::string stop_reason;
  std::optional<ACPPromptUsage> usage;
};

base::Result<PromptResult> ReadPromptResult(const Value& v) {
  PromptResult r;
  if (v.is_null()) return r;
  if (!v.is_object()) return base::Errorf("json: cannot read %s as the prompt result", std::string(base::json::KindName(v)));
  if (auto it = v.find("stopReason"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return base::Error::New("json: stopReason is not a string");
    r.stop_reason = it->get<std::string>();
  }
  if (auto it = v.find("usage"); it != v.end() && it->is_object()) {
    ACPPromptUsage u;
    for (auto [key, field] : {std::pair{"inputTokens", &u.InputTokens}, std::pair{"outputTokens", &u.OutputTokens},
                              std::pair{"cachedReadTokens", &u.CachedReadTokens},
                              std::pair{"cachedWriteTokens", &u.CachedWriteTokens}}) {
      auto f = it->find(key);
      if (f != it->end() && f->is_number_integer()) *field = f->get<int64_t>();
    }
    r.usage = u;
  }
  return r;
}

std::string FormatMinutes(std::chrono::milliseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  std::string out;
  if (s >= 60) out += std::to_string(s / 60) + "m";
  if (s % 60 || s < 60) out += std::to_string(s % 60) + "s";
  return out;
}

// The run's conversation id, read by the agent's request tasks.
class SessionID {
 public:
  void Set(std::string id) {
    std::lock_guard<std::mutex> lock(mu_);
    id_ = std::move(id);
  }
  std::string Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return id_;
  }

 private:
  mutable std::mutex mu_;
  std::string id_;
};

struct Attempt {
  bool ok = false;
  bool fresh = false;  // the stored conversation could not be loaded
  std::string failure;
};

class ACPRun {
 public:
  ACPRun(std::shared_ptr<ACPRuntime> rt, std::string run_id, std::shared_ptr<AgentRunHandle> h)
      : rt_(std::move(rt)), run_id_(std::move(run_id)), h_(std::move(h)) {}

  void Run();

 private:
  Attempt RunOnce(ClaudeSessionLease* lease);
  void Emit(RunEvent ev) { h_->Emit(std::move(ev)); }
  void Phase(std::string_view phase, std::string detail) {
    Emit(LifecycleEvent(run_id_, h_->input.GlobalAgentID, phase, std::move(detail)));
  }

  std::shared_ptr<ACPRuntime> rt_;
  std::string run_id_;
  std::shared_ptr<AgentRunHandle> h_;
};

void ACPRun::Run() {
  const base::Context& ctx = h_->context();
  const ACPLaunchSpec& spec = rt_->spec();
  const Config& cfg = rt_->config();
  Phase(agentproto::kPhaseStarting, "Starting " + spec.Display);

  std::shared_ptr<ClaudeSessionLease> lease;
  if (cfg.ACPSessions && !h_->input.SessionKey.empty()) {
    bool waited = false;
    auto got = cfg.ACPSessions->BeginWaiting(ctx, spec.Runtime + "|" + h_->input.SessionKey, [&] {
      waited = true;
      Phase(agentproto::kPhaseQueued, "Waiting for its other work to finish");
    });
    if (!got.ok()) {
      h_->Cancel().IgnoreError();  // never fails; marks the run cancelled: it never started
      h_->End({});
      return;
    }
    lease = *got;
    if (waited) Phase(agentproto::kPhaseStarting, "Starting " + spec.Display);
  }

  Attempt a = RunOnce(lease.get());
  if (a.fresh && lease && lease->Resume) {
    LogLine(base::Sprintf("%s: run=%s session %s could not be loaded; starting a new conversation", spec.Runtime,
                          run_id_, lease->ID));
    lease->Reset();
    a = RunOnce(lease.get());
  }

  base::Error run_err;
  if (!a.ok) {
    if (ctx.IsDone()) {
      h_->Cancel().IgnoreError();  // never fails; marks the run cancelled
    } else {
      std::string msg = a.failure.empty() ? spec.Display + " stopped without answering" : a.failure;
      run_err = base::Error::New(msg);
      Phase(agentproto::kPhaseStopped, "Run failed");
      auto ev = std::make_unique<agentproto::RunError>();
      ev->TaskID = run_id_;
      ev->Message = msg;
      Emit(std::move(ev));
    }
  }
  if (lease) lease->Release();
  h_->End(run_err);
}

Attempt ACPRun::RunOnce(ClaudeSessionLease* lease) {
  Attempt out;
  const ACPLaunchSpec& spec = rt_->spec();
  const Config& cfg = rt_->config();
  const base::Context& ctx = h_->context();
  const RunInput& input = h_->input;

  std::vector<std::string> args = spec.args(rt_->bin(), cfg, *rt_->options().Help);
  args.insert(args.end(), cfg.ExtraArgs.begin(), cfg.ExtraArgs.end());
  std::string dir = rt_->WorkDir();
  LogLine(base::Sprintf("%s: spawn run=%s bin=%s args=%s", spec.Runtime, run_id_, rt_->bin(), QuoteList(args)));
  auto started = ACPSpawn::Start(rt_->bin(), args, rt_->Env(input), dir);
  if (!started.ok()) {
    out.failure = base::Sprintf("%s could not start: %v", spec.Display, started.error());
    return out;
  }
  std::unique_ptr<ACPSpawn> proc = std::move(*started);
  std::chrono::milliseconds grace = std::chrono::seconds(2);
  base::Error end_err;
  // Whatever way the attempt ends: stop the agent, then word the failure.
  auto finish = [&]() -> Attempt {
    proc->Stop(grace);
    if (!out.ok && !out.fresh && !ctx.IsDone()) out.failure = DescribeACPFailure(spec, end_err, proc.get(), rt_->options().SetupLimit);
    return out;
  };

  auto translator = std::make_shared<ACPTranslator>(run_id_, input.GlobalAgentID, dir, input.EditedFilesTracker);
  auto session = std::make_shared<SessionID>();
  auto h = h_;
  ACPConn::RequestHandler fallback = [](const std::string& method, const Value& params) {
    return ACPAnswerRequest(method, params);
  };
  ACPConn::RequestHandler on_request;
  auto session_of = [session] { return session->Get(); };
  if (cfg.Permission) {
    on_request = ACPPermissionAnswerer(dir, cfg.Permission, ctx, session_of, fallback);
  } else {
    on_request = [session_of, fallback](const std::string& method, const Value& params) -> ACPConn::Answer {
      if (method == "session/request_permission" && ACPPermissionRequest::Decode(params).SessionID != session_of())
        return {ACPCancelledOutcome(), std::nullopt};
      return fallback(method, params);
    };
  }
  proc->conn().SetHandlers(
      [translator, h](const std::string& method, const Value& params) {
        if (method != "session/update") return;
        for (auto& ev : translator->Update(params)) {
          if (auto* tok = agentproto::As<agentproto::RunToken>(*ev)) h->AppendText(tok->Delta);
          h->Emit(std::move(ev));
        }
      },
      on_request);

  auto [setup, cancel_setup] = base::WithTimeout(ctx, rt_->options().SetupLimit);
  auto init = proc->conn().Call(setup, "initialize", ACPInitializeParams());
  if (!init.ok()) {
    end_err = init.error();
    cancel_setup();
    return finish();
  }
  auto caps = ReadACPInitResult(*init);
  if (!caps.ok()) {
    end_err = base::Errorf("acp: decode initialize result: %w", caps.error());
    cancel_setup();
    return finish();
  }
  Value servers = rt_->MCPServers(caps->MCPHTTP, run_id_);

  std::string session_id;
  ACPSessionResult opened;
  bool loaded = false;
  if (lease && lease->Resume && caps->LoadSession) {
    session_id = lease->ID;
    session->Set(session_id);
    translator->SetReplaying(true);
    auto res = proc->conn().Call(setup, "session/load", {{"sessionId", session_id}, {"cwd", dir}, {"mcpServers", servers}});
    // Some agents (Gemini) answer the load before their replay of the
    // history has been written; the replay stays muted until the agent has
    // been quiet for a moment, so an old answer never joins the new one.
    if (res.ok()) WaitForQuietReplay(proc->conn(), setup);
    translator->SetReplaying(false);
    if (!res.ok()) {
      if (!ctx.IsDone()) {
        LogLine(base::Sprintf("%s: run=%s session/load %s: %v", spec.Runtime, run_id_, session_id, res.error()));
        out.fresh = true;
      }
      cancel_setup();
      return finish();
    }
    auto read = ReadACPSessionResult(*res);
    if (read.ok()) opened = std::move(*read);
    loaded = true;
  } else {
    if (lease && lease->Resume)
      LogLine(base::Sprintf("%s: run=%s agent cannot load sessions; starting a new conversation", spec.Runtime,
                            run_id_));
    auto res = proc->conn().Call(setup, "session/new", {{"cwd", dir}, {"mcpServers", servers}});
    if (!res.ok()) {
      end_err = res.error();
      cancel_setup();
      return finish();
    }
    auto read = ReadACPSessionResult(*res);
    if (!read.ok()) {
      end_err = base::Errorf("acp: decode session/new result: %w", read.error());
      cancel_setup();
      return finish();
    }
    opened = std::move(*read);
    if (opened.SessionID.empty()) {
      end_err = base::Error::New("the agent answered session/new without a session id");
      cancel_setup();
      return finish();
    }
    session_id = opened.SessionID;
    session->Set(session_id);
    if (lease) lease->Adopt(session_id);
  }

  if (base::Error err = ApplyACPModel(setup, proc->conn(), spec, cfg, session_id, opened)) {
    end_err = err;
    cancel_setup();
    return finish();
  }
  cancel_setup();

  Phase(agentproto::kPhaseWorking, spec.Display + " ready");
  std::string text = input.UserMessage;
  if (!loaded) text = WithSystemPrompt(input.SystemPrompt.empty() ? cfg.SystemPrompt : input.SystemPrompt, text);
  Value prompt = {{"sessionId", session_id}, {"prompt", Value::array({Value{{"type", "text"}, {"text", text}}})}};
  auto answer = proc->conn().Call(ctx, "session/prompt", std::move(prompt));
  if (ctx.IsDone()) {
    (void)proc->conn().Write({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", session_id}}}});
    grace = std::chrono::seconds(5);
    return finish();
  }
  if (!answer.ok()) {
    end_err = answer.error();
    return finish();
  }
  auto result = ReadPromptResult(*answer);
  if (!result.ok()) {
    end_err = base::Errorf("acp: decode session/prompt result: %w", result.error());
    return finish();
  }
  for (auto& ev : translator->Finish(result->stop_reason, result->usage)) {
    if (auto* fin = agentproto::As<agentproto::RunFinish>(*ev)) {
      StampFinishEditedPaths(*fin, input.EditedFilesTracker.get());
      FireWorkerEmit(ctx, *h_, spec.Runtime);
    }
    Emit(std::move(ev));
  }
  out.ok = true;
  LogLine(base::Sprintf("%s: run=%s session=%s stop=%s", spec.Runtime, run_id_, session_id, result->stop_reason));
  return finish();
}

}  // namespace

const base::Error& ErrRuntimeNotInstalled() {
  static const base::Error err = base::Error::New("runtime CLI not installed");
  return err;
}

base::Result<ACPInitResult> ReadACPInitResult(const Value& v) {
  ACPInitResult r;
  if (v.is_null()) return r;
  if (!v.is_object()) return base::Errorf("json: cannot read %s as the initialize result", std::string(base::json::KindName(v)));
  if (auto it = v.find("protocolVersion"); it != v.end() && it->is_number_integer()) r.ProtocolVersion = it->get<int64_t>();
  if (auto caps = v.find("agentCapabilities"); caps != v.end() && caps->is_object()) {
    r.LoadSession = ReadBool(*caps, "loadSession");
    if (auto mcp = caps->find("mcpCapabilities"); mcp != caps->end()) r.MCPHTTP = ReadBool(*mcp, "http");
  }
  return r;
}

Value ACPInitializeParams() {
  return {{"protocolVersion", 1},
          {"clientCapabilities", {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
          {"clientInfo", {{"name", "kelvane-corund"}, {"version", "1"}}}};
}

ACPConn::Answer ACPAnswerRequest(const std::string& method, const Value& params) {
  if (method != "session/request_permission")
    return {Value(), ACPRPCError{-32601, "method not found: " + method, ""}};
  auto req = ACPPermissionRequest::Decode(params);
  for (const char* kind : {"allow_always", "allow_once"}) {
    for (const auto& o : req.Options)
      if (o.Kind == kind && !o.OptionID.empty())
        return {Value{{"outcome", {{"outcome", "selected"}, {"optionId", o.OptionID}}}}, std::nullopt};
  }
  return {ACPCancelledOutcome(), std::nullopt};
}

std::string WithSystemPrompt(const std::string& prompt, const std::string& text) {
  std::string_view trimmed = base::TrimSpace(prompt);
  if (trimmed.empty()) return text;
  return "<agent-instructions>\n" + std::string(trimmed) + "\n</agent-instructions>\n\n" + text;
}

std::string DescribeACPFailure(const ACPLaunchSpec& spec, const base::Error& err, ACPSpawn* proc,
                               std::chrono::milliseconds setup_limit) {
  auto with_stderr = [proc](std::string text) {
    std::string tail = proc ? std::string(base::TrimSpace(proc->StderrTail())) : "";
    return tail.empty() ? text : text + ": " + tail;
  };
  if (auto* model = err.As<ACPModelError>()) return model->text;
  if (const ACPRPCError* rpc = AsACPRPCError(err)) {
    std::string lower = base::Lower(rpc->Message);
    if (rpc->Code == -32000 || lower.find("auth") != std::string::npos || lower.find("login") != std::string::npos ||
        lower.find("sign in") != std::string::npos) {
      std::string text = spec.Display + " isn't signed in on this computer";
      if (!spec.Login.empty()) text += " — run `" + spec.Login + "` there, then retry";
      return text + " (" + rpc->Text() + ")";
    }
    return spec.Display + ": " + rpc->Text();
  }
  if (!err || err.Is(ErrACPConnectionClosed())) {
    base::Error exit = proc ? proc->ExitErr(std::chrono::seconds(5)) : base::Error();
    if (exit) return with_stderr(base::Sprintf("%s exited (%v) before it answered", spec.Display, exit));
    return with_stderr(spec.Display + " exited before it answered");
  }
  if (err.Is(base::ErrDeadlineExceeded()))
    return with_stderr(spec.Display + " did not start within " + FormatMinutes(setup_limit));
  return spec.Display + ": " + err.Message();
}

// --- the agent process ------------------------------------------------------

base::Result<std::unique_ptr<ACPSpawn>> ACPSpawn::Start(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        subprocenv::EnvList env, const std::string& dir) {
  platform::ProcessOptions opts;
  opts.argv = {program};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.dir = dir;
  opts.env = std::move(env);
  opts.stdin_mode = platform::Stdio::kPipe;
  opts.stdout_mode = platform::Stdio::kPipe;
  opts.stderr_mode = platform::Stdio::kPipe;
  // Once the agent has exited, what is left of its group goes after 5 s,
  // so output pipes a helper still holds reach their end.
  opts.wait_delay = std::chrono::seconds(5);
  auto started = platform::Process::Start(opts);
  if (!started.ok()) return started.error();

  std::unique_ptr<ACPSpawn> s(new ACPSpawn());
  s->proc_ = std::move(*started);
  s->stdin_ = s->proc_->TakeStdin();
  ACPSpawn* raw = s.get();
  s->conn_ = std::make_shared<ACPConn>([raw](std::string_view line) -> base::Error {
    std::unique_lock<std::timed_mutex> lock(raw->stdin_mu_);
    if (!raw->stdin_.valid()) return base::Error::New("write |1: file already closed");
    return raw->stdin_.WriteAll(line);
  });
  platform::Fd err_fd = s->proc_->TakeStderr();
  s->err_reader_ = std::thread([raw, fd = std::move(err_fd)]() mutable {
    char buf[4096];
    for (;;) {
      auto n = fd.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
      raw->tail_.Write(std::string_view(buf, *n));
    }
  });
  platform::Fd out_fd = s->proc_->TakeStdout();
  s->reader_ = std::thread([conn = s->conn_, fd = std::move(out_fd)]() { conn->ReadLoop(fd.get()); });
  return s;
}

void ACPSpawn::Stop(std::chrono::milliseconds grace) {
  std::lock_guard<std::mutex> stop_lock(stop_mu_);
  if (stopped_) return;
  stopped_ = true;
  // Answers the agent is still owed (a permission request answered
  // "cancelled" after a cancel) go out before its input closes.
  conn_->WaitRequests(grace);
  // A write stuck on a full pipe holds the input; the kill below frees it.
  if (stdin_mu_.try_lock_for(grace)) {
    stdin_.Close();
    stdin_mu_.unlock();
  }
  // Close below signals the group again; nothing more to try here.
  if (!proc_->WaitFor(grace)) proc_->Kill().IgnoreError();
  proc_->Close();  // ends whatever the agent left running in its group
  {
    std::lock_guard<std::timed_mutex> lock(stdin_mu_);
    stdin_.Close();
  }
  if (reader_.joinable()) reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

base::Error ACPSpawn::ExitErr(std::chrono::milliseconds limit) {
  auto status = proc_->WaitFor(limit);
  if (!status) {
    // A group that cannot be signalled is one this user may not end; Wait
    // then reports how the program ended on its own.
    proc_->Kill().IgnoreError();
    status = proc_->Wait();
  }
  return status->Err();
}

ACPSpawn::~ACPSpawn() { Stop(std::chrono::milliseconds(0)); }

// --- the runtime ------------------------------------------------------------

ACPRuntime::ACPRuntime(const ACPLaunchSpec& spec, Config cfg, std::string bin, ACPOptions opts)
    : spec_(spec), cfg_(std::move(cfg)), bin_(std::move(bin)), opts_(std::move(opts)) {
  if (!opts_.Help) opts_.Help = std::make_shared<ProgramHelp>();
}

std::string ACPRuntime::WorkDir() const {
  std::error_code ec;
  std::filesystem::path dir = cfg_.WorkingDir.empty() ? std::filesystem::current_path(ec)
                                                      : std::filesystem::path(cfg_.WorkingDir);
  if (ec) return cfg_.WorkingDir;
  auto abs = std::filesystem::absolute(dir, ec);
  return ec ? dir.string() : abs.string();
}

subprocenv::EnvList ACPRuntime::Env(const RunInput& input) const {
  subprocenv::EnvList env = subprocenv::AppendAll(subprocenv::FromParent(), cfg_.Env);
  if (spec_.env) env = subprocenv::AppendAll(std::move(env), spec_.env(cfg_));
  return AppendChatEnv(std::move(env), cfg_, input);
}

Value ACPRuntime::MCPServers(bool http, const std::string& run_id) const {
  if (cfg_.MCPURL.empty()) return Value::array();
  if (!http) {
    LogLine(base::Sprintf("%s: run=%s agent takes no HTTP MCP server; kv_* chat tools unavailable this run",
                          spec_.Runtime, run_id));
    return Value::array();
  }
  // The bridge counts a tool call to the run its header names; without it
  // the call would go to whichever run started last.
  Value headers = Value::array();
  if (!run_id.empty()) headers.push_back({{"name", "X-Kelvane-Run-Id"}, {"value", run_id}});
  return Value::array(
      {Value{{"type", "http"}, {"name", "kelvane-chat-bridge"}, {"url", cfg_.MCPURL}, {"headers", headers}}});
}

base::Result<std::shared_ptr<RunHandle>> ACPRuntime::Start(const base::Context& ctx, const std::string& run_id,
                                                            const RunInput& input) {
  if (run_id.empty()) return base::Errorf("%s: runID is required", spec_.Runtime);
  auto handle = std::make_shared<AgentRunHandle>(ctx, EventCapacity(cfg_), input, cfg_.WorkerEmitHook);
  auto run = std::make_shared<ACPRun>(shared_from_this(), run_id, handle);
  return StartRunTask(handle, run_id, spec_.Runtime, [run] { run->Run(); });
}

Constructor NewACPConstructor(const ACPLaunchSpec& spec, ACPOptions opts) {
  // One help cache for every runtime this constructor builds.
  if (!opts.Help) opts.Help = std::make_shared<ProgramHelp>();
  return [&spec, opts](Config cfg) -> base::Result<std::shared_ptr<Runtime>> {
    std::string bin = cfg.BinaryPath;
    if (bin.empty()) {
      auto found = spec.resolve();
      if (found.path.empty())
        return base::Errorf("%s: %q not found on PATH (install %s: %s): %w", spec.Runtime, found.missing,
                            spec.Display, spec.Install, ErrRuntimeNotInstalled());
      bin = found.path;
    }
    if (auto err = ValidateExtraArgs(cfg.ExtraArgs))
      return base::Errorf("%s: ExtraArgs validation failed (audit H-3): %w", spec.Runtime, err);
    return std::shared_ptr<Runtime>(std::make_shared<ACPRuntime>(spec, std::move(cfg), std::move(bin), opts));
  };
}

void RegisterACPRuntimes(Registry& registry, const ACPOptions& opts) {
  for (const auto& id : ACPRuntimeIDs()) registry.Register(id, NewACPConstructor(*ACPSpecFor(id), opts));
}

}  // namespace runtimes
