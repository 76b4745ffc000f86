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
#include "runtimes/test_fault.h"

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

// One attempt of a run: one agent process, its conversation and one prompt.
// Each step either leads to the next or records why the attempt failed;
// Finish stops the agent whichever way the attempt went.
class ACPAttempt {
 public:
  ACPAttempt(ACPRuntime& rt, const std::string& run_id, const std::shared_ptr<AgentRunHandle>& h,
             ClaudeSessionLease* lease)
      : rt_(rt),
        spec_(rt.spec()),
        cfg_(rt.config()),
        run_id_(run_id),
        h_(h),
        ctx_(h->context()),
        input_(h->input),
        lease_(lease),
        dir_(rt.WorkDir()) {}

  Attempt Run();

 private:
  bool SpawnAgent();
  void InstallHandlers();
  ACPConn::RequestHandler RequestAnswerer() const;
  bool Initialize(const base::Context& setup);
  bool OpenConversation(const base::Context& setup);
  bool LoadConversation(const base::Context& setup);
  bool NewConversation(const base::Context& setup);
  bool ApplyModel(const base::Context& setup);
  void Prompt();
  void EmitFinish(const PromptResult& result);
  Attempt Finish();
  void Phase(std::string_view phase, std::string detail) {
    h_->Emit(LifecycleEvent(run_id_, input_.GlobalAgentID, phase, std::move(detail)));
  }
  // The step failed with err; false, for the caller to return.
  bool Fail(base::Error err) {
    end_err_ = std::move(err);
    return false;
  }

  ACPRuntime& rt_;
  const ACPLaunchSpec& spec_;
  const Config& cfg_;
  const std::string& run_id_;
  const std::shared_ptr<AgentRunHandle>& h_;
  const base::Context& ctx_;
  const RunInput& input_;
  ClaudeSessionLease* const lease_;
  const std::string dir_;

  std::unique_ptr<ACPSpawn> proc_;
  std::shared_ptr<ACPTranslator> translator_;
  const std::shared_ptr<SessionID> session_ = std::make_shared<SessionID>();
  Value servers_;             // the MCP servers offered to the agent
  bool load_session_ = false;  // the agent can load a stored conversation
  std::string session_id_;
  ACPSessionResult opened_;
  bool loaded_ = false;  // the stored conversation was loaded
  std::chrono::milliseconds grace_ = std::chrono::seconds(2);
  base::Error end_err_;
  Attempt out_;
};

Attempt ACPAttempt::Run() {
  if (!SpawnAgent()) return out_;
  InstallHandlers();
  // The whole way to a ready conversation has one limit.
  auto [setup, cancel_setup] = base::WithTimeout(ctx_, rt_.options().SetupLimit);
  const bool ready = Initialize(setup) && OpenConversation(setup) && ApplyModel(setup);
  cancel_setup();
  if (ready) {
    InjectTestFault("acp-run", input_.UserMessage);
    Prompt();
  }
  return Finish();
}

// The agent program, started in the project folder.
bool ACPAttempt::SpawnAgent() {
  std::vector<std::string> args = spec_.args(rt_.bin(), cfg_, *rt_.options().Help);
  args.insert(args.end(), cfg_.ExtraArgs.begin(), cfg_.ExtraArgs.end());
  LogLine(base::Sprintf("%s: spawn run=%s bin=%s args=%s", spec_.Runtime, run_id_, rt_.bin(), QuoteList(args)));
  auto start = BeginStart(cfg_.Launcher.get(), StartKind::kACPRun, cfg_.StateDir);
  if (!start.ok()) {
    out_.failure = base::Sprintf("%s could not start: %v", spec_.Display, start.error());
    return false;
  }
  auto started = ACPSpawn::Start(rt_.bin(), args, rt_.Env(input_), dir_, std::move(*start));
  if (!started.ok()) {
    out_.failure = base::Sprintf("%s could not start: %v", spec_.Display, started.error());
    return false;
  }
  proc_ = std::move(*started);
  return true;
}

// The agent's updates become run events; its requests are answered.
void ACPAttempt::InstallHandlers() {
  translator_ = std::make_shared<ACPTranslator>(run_id_, input_.GlobalAgentID, dir_, input_.EditedFilesTracker);
  proc_->conn().SetHandlers(
      [translator = translator_, h = h_](const std::string& method, const Value& params) {
        if (method != "session/update") return;
        InjectTestFault("acp-reader", h->input.UserMessage);
        for (auto& ev : translator->Update(params)) {
          if (auto* tok = agentproto::As<agentproto::RunToken>(*ev)) h->AppendText(tok->Delta);
          h->Emit(std::move(ev));
        }
      },
      RequestAnswerer());
}

// Permission questions go to the daemon's permission function, for this
// run's conversation only; without one, the protocol's default answers.
ACPConn::RequestHandler ACPAttempt::RequestAnswerer() const {
  ACPConn::RequestHandler fallback = [](const std::string& method, const Value& params) {
    return ACPAnswerRequest(method, params);
  };
  auto session_of = [session = session_] { return session->Get(); };
  if (cfg_.Permission) return ACPPermissionAnswerer(dir_, cfg_.Permission, ctx_, session_of, fallback);
  return [session_of, fallback](const std::string& method, const Value& params) -> ACPConn::Answer {
    if (method == "session/request_permission" && ACPPermissionRequest::Decode(params).SessionID != session_of())
      return {ACPCancelledOutcome(), std::nullopt};
    return fallback(method, params);
  };
}

// The protocol's handshake; it says whether the agent can load a stored
// conversation and take the chat bridge over HTTP.
bool ACPAttempt::Initialize(const base::Context& setup) {
  auto init = proc_->conn().Call(setup, "initialize", ACPInitializeParams());
  if (!init.ok()) return Fail(init.error());
  auto caps = ReadACPInitResult(*init);
  if (!caps.ok()) return Fail(base::Errorf("acp: decode initialize result: %w", caps.error()));
  load_session_ = caps->LoadSession;
  servers_ = rt_.MCPServers(caps->MCPHTTP, run_id_, input_.BridgeCredential);
  return true;
}

// The stored conversation of the run's key when the agent can load it,
// else a new one.
bool ACPAttempt::OpenConversation(const base::Context& setup) {
  if (lease_ && lease_->Resume && load_session_) return LoadConversation(setup);
  if (lease_ && lease_->Resume)
    LogLine(base::Sprintf("%s: run=%s agent cannot load sessions; starting a new conversation", spec_.Runtime,
                          run_id_));
  return NewConversation(setup);
}

// A load that fails marks the attempt for a retry with a fresh conversation.
bool ACPAttempt::LoadConversation(const base::Context& setup) {
  session_id_ = lease_->ID;
  session_->Set(session_id_);
  translator_->SetReplaying(true);
  auto res = proc_->conn().Call(setup, "session/load",
                                {{"sessionId", session_id_}, {"cwd", dir_}, {"mcpServers", servers_}});
  // Some agents (Gemini) answer the load before their replay of the
  // history has been written; the replay stays muted until the agent has
  // been quiet for a moment, so an old answer never joins the new one.
  if (res.ok()) WaitForQuietReplay(proc_->conn(), setup);
  translator_->SetReplaying(false);
  if (!res.ok()) {
    if (!ctx_.IsDone()) {
      LogLine(base::Sprintf("%s: run=%s session/load %s: %v", spec_.Runtime, run_id_, session_id_, res.error()));
      out_.fresh = true;
    }
    return false;
  }
  auto read = ReadACPSessionResult(*res);
  if (read.ok()) opened_ = std::move(*read);
  loaded_ = true;
  return true;
}

bool ACPAttempt::NewConversation(const base::Context& setup) {
  auto res = proc_->conn().Call(setup, "session/new", {{"cwd", dir_}, {"mcpServers", servers_}});
  if (!res.ok()) return Fail(res.error());
  auto read = ReadACPSessionResult(*res);
  if (!read.ok()) return Fail(base::Errorf("acp: decode session/new result: %w", read.error()));
  opened_ = std::move(*read);
  if (opened_.SessionID.empty()) return Fail(base::Error::New("the agent answered session/new without a session id"));
  session_id_ = opened_.SessionID;
  session_->Set(session_id_);
  if (lease_) lease_->Adopt(session_id_);
  return true;
}

bool ACPAttempt::ApplyModel(const base::Context& setup) {
  if (base::Error err = ApplyACPModel(setup, proc_->conn(), spec_, cfg_, session_id_, opened_)) return Fail(err);
  return true;
}

// The user's message as one prompt (with the agent's instructions in front
// of a new conversation). A cancel during the prompt is passed on to the
// agent, which then has longer to answer what it still owes.
void ACPAttempt::Prompt() {
  Phase(agentproto::kPhaseWorking, spec_.Display + " ready");
  std::string text = input_.UserMessage;
  if (!loaded_) text = WithSystemPrompt(input_.SystemPrompt.empty() ? cfg_.SystemPrompt : input_.SystemPrompt, text);
  Value prompt = {{"sessionId", session_id_}, {"prompt", Value::array({Value{{"type", "text"}, {"text", text}}})}};
  auto answer = proc_->conn().Call(ctx_, "session/prompt", std::move(prompt));
  if (ctx_.IsDone()) {
    // An agent that cannot take the cancel is gone already; the grace
    // period below ends it either way.
    proc_->conn()
        .Write({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", session_id_}}}})
        .IgnoreError();
    grace_ = std::chrono::seconds(5);
    return;
  }
  if (!answer.ok()) {
    Fail(answer.error());
    return;
  }
  auto result = ReadPromptResult(*answer);
  if (!result.ok()) {
    Fail(base::Errorf("acp: decode session/prompt result: %w", result.error()));
    return;
  }
  EmitFinish(*result);
  out_.ok = true;
  LogLine(base::Sprintf("%s: run=%s session=%s stop=%s", spec_.Runtime, run_id_, session_id_, result->stop_reason));
}

// The run's last events; a round worker's emit goes to its hook before the
// finish.
void ACPAttempt::EmitFinish(const PromptResult& result) {
  for (auto& ev : translator_->Finish(result.stop_reason, result.usage)) {
    if (auto* fin = agentproto::As<agentproto::RunFinish>(*ev)) {
      StampFinishEditedPaths(*fin, input_.EditedFilesTracker.get());
      FireWorkerEmit(ctx_, *h_, spec_.Runtime);
    }
    h_->Emit(std::move(ev));
  }
}

// Whatever way the attempt ends: stop the agent, then word the failure.
Attempt ACPAttempt::Finish() {
  proc_->Stop(grace_);
  if (!out_.ok && !out_.fresh && !ctx_.IsDone())
    out_.failure = DescribeACPFailure(spec_, end_err_, proc_.get(), rt_.options().SetupLimit);
  return out_;
}

// One run: the conversation's lease, an attempt (and a second one with a
// fresh conversation when the stored one cannot be loaded), then the end.
class ACPRun {
 public:
  ACPRun(std::shared_ptr<ACPRuntime> rt, std::string run_id, std::shared_ptr<AgentRunHandle> h)
      : rt_(std::move(rt)), run_id_(std::move(run_id)), h_(std::move(h)) {}

  void Run();

 private:
  bool TakeLease();
  Attempt Attempts();
  void End(const Attempt& a);
  void Phase(std::string_view phase, std::string detail) {
    h_->Emit(LifecycleEvent(run_id_, h_->input.GlobalAgentID, phase, std::move(detail)));
  }

  std::shared_ptr<ACPRuntime> rt_;
  std::string run_id_;
  std::shared_ptr<AgentRunHandle> h_;
  std::shared_ptr<ClaudeSessionLease> lease_;  // none outside a conversation
};

void ACPRun::Run() {
  Phase(agentproto::kPhaseStarting, "Starting " + rt_->spec().Display);
  if (!TakeLease()) {
    h_->Cancel().IgnoreError();  // never fails; marks the run cancelled: it never started
    h_->End({});
    return;
  }
  End(Attempts());
}

// A run of a conversation waits, queued, until no other run holds it; false
// when the run was cancelled first.
bool ACPRun::TakeLease() {
  const Config& cfg = rt_->config();
  if (!cfg.ACPSessions || h_->input.SessionKey.empty()) return true;
  const ACPLaunchSpec& spec = rt_->spec();
  bool waited = false;
  auto got = cfg.ACPSessions->BeginWaiting(h_->context(), spec.Runtime + "|" + h_->input.SessionKey, [&] {
    waited = true;
    Phase(agentproto::kPhaseQueued, "Waiting for its other work to finish");
  });
  if (!got.ok()) return false;
  lease_ = *got;
  if (waited) Phase(agentproto::kPhaseStarting, "Starting " + spec.Display);
  return true;
}

Attempt ACPRun::Attempts() {
  Attempt a = ACPAttempt(*rt_, run_id_, h_, lease_.get()).Run();
  if (!a.fresh || !lease_ || !lease_->Resume) return a;
  LogLine(base::Sprintf("%s: run=%s session %s could not be loaded; starting a new conversation", rt_->spec().Runtime,
                        run_id_, lease_->ID));
  lease_->Reset();
  return ACPAttempt(*rt_, run_id_, h_, lease_.get()).Run();
}

// A failed attempt is the run's error, unless the run was cancelled.
void ACPRun::End(const Attempt& a) {
  base::Error run_err;
  if (!a.ok) {
    if (h_->context().IsDone()) {
      h_->Cancel().IgnoreError();  // never fails; marks the run cancelled
    } else {
      const std::string msg = a.failure.empty() ? rt_->spec().Display + " stopped without answering" : a.failure;
      run_err = base::Error::New(msg);
      Phase(agentproto::kPhaseStopped, "Run failed");
      auto ev = std::make_unique<agentproto::RunError>();
      ev->TaskID = run_id_;
      ev->Message = msg;
      h_->Emit(std::move(ev));
    }
  }
  if (lease_) lease_->Release();
  h_->End(run_err);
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
                                                        subprocenv::EnvList env, const std::string& dir,
                                                        AgentStart start) {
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
  start.Apply(opts);
  auto started = platform::Process::Start(opts);
  if (!started.ok()) return started.error();

  std::unique_ptr<ACPSpawn> s(new ACPSpawn());
  s->start_ = std::move(start);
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

Value ACPRuntime::MCPServers(bool http, const std::string& run_id, const std::string& credential) const {
  if (cfg_.MCPURL.empty()) return Value::array();
  if (!http) {
    LogLine(base::Sprintf("%s: run=%s agent takes no HTTP MCP server; kv_* chat tools unavailable this run",
                          spec_.Runtime, run_id));
    return Value::array();
  }
  // The bridge acts for the run the headers name, and only with its
  // credential; a call without them is refused.
  Value headers = Value::array();
  if (!run_id.empty())
    for (const auto& [name, value] : ChatBridgeHeaders(run_id, credential))
      headers.push_back({{"name", name}, {"value", value}});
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
