/*
 * Implements the orchestrator planner runtime and the inner planners it delegates to.
 * OrchestratorPlannerRuntime::Start checks its input and runs RunPlanner on a task. RunPlanner
 * builds a planner prompt, starts an inner planner from the factory, forwards its lifecycle and
 * tool events, and collects its token text. It then parses that text into a plan, saves it in the
 * store, and emits a plan card, an optional status update and a finish. NewPlannerLLM picks the
 * inner planner: a direct HTTP call to an OpenAI-style or Anthropic-style chat endpoint when a key
 * is found, else a signed-in Claude one-shot program. Failures reach the caller as RunError
 * events, never as an error from Wait.
 */
#include "runtimes/planner/planner.h"

#include <cctype>
#include <regex>

#include "agentproto/orchestrator.h"
#include "agentproto/run.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/time.h"
#include "httpclient/httpclient.h"
#include "providers/env_key.h"
#include "providers/models.h"
#include "runtimes/session_store.h"

namespace runtimes {

namespace {

// kMaxTokens is sent as max_tokens in every direct request; kSignInLimit caps each signed-in
// one-shot call.
constexpr int kMaxTokens = 16384;
constexpr auto kSignInLimit = std::chrono::seconds(180);

// Finish statuses counted as success: the set covers both APIs' stop reasons and the statuses this
// file sets itself ('ok', 'stop', 'end_turn'). An empty status passes too.
bool SuccessStatus(std::string_view s) {
  return s.empty() || s == "ok" || s == "stop" || s == "success" || s == "end_turn" || s == "finished" ||
         s == "completed";
}

std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The base without trailing "/" and without one trailing "/v1".
std::string APIBase(const std::string& url) {
  std::string s = TrimSlashes(url);
  if (base::HasSuffix(s, "/v1")) s.resize(s.size() - 3);
  return s;
}

template <class T>
std::unique_ptr<T> Event(const std::string& run_id) {
  auto ev = std::make_unique<T>();
  ev->TaskID = run_id;
  return ev;
}

RunEvent ErrorEvent(const std::string& run_id, std::string message) {
  auto ev = Event<agentproto::RunError>(run_id);
  ev->Message = std::move(message);
  return ev;
}

// The handles of the planner and its inner planners: the shared run stream,
// whose Wait always reports no error.
class PlannerHandle : public RunStream {
 public:
  using RunStream::RunStream;
  // The underlying stream's error is dropped because failures have already been sent as RunError
  // events.
  base::Error Wait() override {
    RunStream::Wait().IgnoreError();  // a planner's outcome travels as events only
    return {};
  }
  // Emit, unless the run's context has already ended.
  bool Send(RunEvent ev) { return !context().IsDone() && Emit(std::move(ev)); }
};

// ---------------------------------------------------------------------------
// Inner planners.

class PlannerLLMRuntime : public Runtime, public std::enable_shared_from_this<PlannerLLMRuntime> {
 public:
  PlannerLLMRuntime(Config cfg, std::string endpoint, std::string key, bool anthropic)
      : cfg_(std::move(cfg)), endpoint_(std::move(endpoint)), key_(std::move(key)), anthropic_(anthropic) {}
  std::string Name() const override { return "planner_llm"; }

  base::Result<std::shared_ptr<RunHandle>> Start(const base::Context& ctx, const std::string& run_id,
                                                 const RunInput& input) override {
    if (run_id.empty()) return base::Error::New("planner_llm: runID is required");
    auto h = std::make_shared<PlannerHandle>(ctx, EventCapacity(cfg_));
    // shared_from_this requires the runtime to be owned by a shared_ptr, as NewPlannerLLM creates
    // it; the captured copy keeps the runtime alive while the task runs Call.
    auto self = shared_from_this();
    return StartRunTask(h, run_id, "planner_llm",
                        [self, h, run_id, message = input.UserMessage] { h->End(self->Call(*h, run_id, message)); });
  }


 private:
  base::Error Call(PlannerHandle& h, const std::string& run_id, const std::string& message) {
    base::json::Value body = base::json::Value::object();
    body["model"] = cfg_.Model;
    base::json::Value messages = base::json::Value::array();
    // The system prompt is a 'system' message for the OpenAI style but the top-level 'system'
    // field for the Anthropic style, which is set a few lines below.
    if (!cfg_.SystemPrompt.empty() && !anthropic_)
      messages.push_back({{"role", "system"}, {"content", cfg_.SystemPrompt}});
    messages.push_back({{"role", "user"}, {"content", message}});
    body["messages"] = messages;
    body["max_tokens"] = kMaxTokens;
    if (!cfg_.SystemPrompt.empty() && anthropic_) body["system"] = cfg_.SystemPrompt;
    std::string encoded;
    try {
      // The replace handler substitutes invalid UTF-8 instead of throwing on it; the catch covers
      // any other serialisation failure.
      encoded = body.dump(-1, ' ', false, base::json::Value::error_handler_t::replace);
    } catch (const std::exception& e) {
      h.Send(ErrorEvent(run_id, std::string("planner_llm: marshal: ") + e.what()));
      return {};
    }
    httpclient::Request req;
    req.method = "POST";
    req.url = endpoint_;
    req.body = std::move(encoded);
    req.headers.push_back({"Content-Type", "application/json"});
    // The Anthropic style takes the key in x-api-key along with a version header; the other style
    // takes it as a bearer token.
    if (anthropic_) {
      req.headers.push_back({"x-api-key", key_});
      req.headers.push_back({"anthropic-version", "2023-06-01"});
    } else {
      req.headers.push_back({"Authorization", "Bearer " + key_});
    }
    auto resp = httpclient::Do(h.context(), req);
    // Every failure is sent as a RunError event while Call still returns an empty error, matching
    // PlannerHandle's rule that outcomes travel as events.
    if (!resp.ok()) {
      h.Send(ErrorEvent(run_id, base::Sprintf("planner_llm: %v", resp.error())));
      return {};
    }
    // Status 400 and above is an error whose message includes the response body; other codes go on
    // to decoding.
    if (resp->status >= 400) {
      h.Send(ErrorEvent(run_id, base::Sprintf("planner_llm: HTTP %d: %s", resp->status, resp->body)));
      return {};
    }
    auto doc = base::json::Parse(resp->body);
    if (!doc.ok() || !doc->is_object()) {
      h.Send(ErrorEvent(run_id, base::Sprintf("planner_llm: decode: %v",
                                              doc.ok() ? base::Error::New("answer is not a JSON object") : doc.error())));
      return {};
    }
    auto text_of = [](const base::json::Value& v, const char* key) {
      auto it = v.find(key);
      return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (anthropic_) {
      // Each text block of the content array becomes its own token event, and blocks of other
      // types are skipped. A missing stop_reason is reported as 'end_turn', which SuccessStatus
      // accepts.
      if (auto content = doc->find("content"); content != doc->end() && content->is_array()) {
        for (const auto& block : *content) {
          if (!block.is_object() || text_of(block, "type") != "text") continue;
          auto tok = Event<agentproto::RunToken>(run_id);
          tok->Delta = text_of(block, "text");
          h.Send(std::move(tok));
        }
      }
      auto fin = Event<agentproto::RunFinish>(run_id);
      fin->Status = text_of(*doc, "stop_reason");
      if (fin->Status.empty()) fin->Status = "end_turn";
      h.Send(std::move(fin));
      return {};
    }
    auto choices = doc->find("choices");
    // Only the first choice is read. Its message content becomes a single token event, and an
    // empty finish_reason becomes 'stop'.
    if (choices == doc->end() || !choices->is_array() || choices->empty()) {
      h.Send(ErrorEvent(run_id, "planner_llm: no choices"));
      return {};
    }
    const auto& first = (*choices)[0];
    std::string content, finish;
    if (first.is_object()) {
      if (auto m = first.find("message"); m != first.end() && m->is_object()) content = text_of(*m, "content");
      finish = text_of(first, "finish_reason");
    }
    if (!content.empty()) {
      auto tok = Event<agentproto::RunToken>(run_id);
      tok->Delta = content;
      h.Send(std::move(tok));
    }
    auto fin = Event<agentproto::RunFinish>(run_id);
    fin->Status = finish.empty() ? "stop" : finish;
    h.Send(std::move(fin));
    return {};
  }

  const Config cfg_;
  const std::string endpoint_;
  const std::string key_;
  const bool anthropic_;
};

// Inner planner used when no API key is available: it sends the request to the signed-in Claude
// one-shot program and turns the whole answer into one token event followed by an 'ok' finish.
class ClaudeSignInPlanner : public Runtime {
 public:
  ClaudeSignInPlanner(Config cfg, OneShotProgram claude) : cfg_(std::move(cfg)), claude_(std::move(claude)) {}
  std::string Name() const override { return "planner_claude_signin"; }

  base::Result<std::shared_ptr<RunHandle>> Start(const base::Context& ctx, const std::string& run_id,
                                                 const RunInput& input) override {
    if (run_id.empty()) return base::Error::New("planner_claude_signin: runID is required");
    auto h = std::make_shared<PlannerHandle>(ctx, EventCapacity(cfg_));
    ClaudeOneShotRequest req{cfg_.Model, cfg_.Provider, cfg_.SystemPrompt, input.UserMessage,
                             cfg_.Launcher, StartKind::kPlannerSignIn, cfg_.StateDir};
    return StartRunTask(h, run_id, "planner_claude_signin", [h, run_id, req, claude = claude_] {
      // The one-shot call gets at most kSignInLimit (180 s) under the run's context; cancel
      // releases the timer as soon as the call returns.
      auto [ctx, cancel] = base::WithTimeout(h->context(), kSignInLimit);
      auto answer = ClaudeOneShot(ctx, claude, req);
      cancel();
      if (!answer.ok()) {
        h->Send(ErrorEvent(run_id, base::Sprintf("planner_claude_signin: %v", answer.error())));
      } else {
        auto tok = Event<agentproto::RunToken>(run_id);
        tok->Delta = *answer;
        h->Send(std::move(tok));
        auto fin = Event<agentproto::RunFinish>(run_id);
        fin->Status = "ok";
        h->Send(std::move(fin));
      }
      // End always gets an empty error, since any failure went out as an event.
      h->End({});
    });
  }

 private:
  const Config cfg_;
  const OneShotProgram claude_;
};

// ---------------------------------------------------------------------------
// Plans.

// A UUID in one of its usual text forms: 36 characters with dashes, the
// same in braces, with the "urn:uuid:" prefix, or 32 bare hex digits.
bool IsUUID(std::string_view s) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  auto dashed = [&](std::string_view v) {
    if (v.size() != 36) return false;
    for (size_t i = 0; i < v.size(); ++i) {
      // Dashes must sit at offsets 8, 13, 18 and 23, the 8-4-4-4-12 grouping; every other position
      // must be a hex digit of either case.
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? v[i] != '-' : !hex(v[i])) return false;
    }
    return true;
  };
  // Lengths select the form: 32 means bare hex; 38 means '{' plus the 36-character form plus '}';
  // 45 means 'urn:uuid:' (9 characters, any case) plus 36. Version and variant digits are not
  // checked.
  if (s.size() == 32) {
    for (char c : s)
      if (!hex(c)) return false;
    return true;
  }
  if (s.size() == 38) return s.front() == '{' && s.back() == '}' && dashed(s.substr(1, 36));
  if (s.size() == 45) return base::Lower(s.substr(0, 9)) == "urn:uuid:" && dashed(s.substr(9));
  return dashed(s);
}

// A missing acceptance gives an empty one, whose Commands still serialise as [].
OrchestrationAcceptance AcceptanceOf(const std::optional<PlannerAcceptance>& a) {
  OrchestrationAcceptance out;
  if (!a) return out;
  out.Commands = a->Commands;
  out.Files = a->Files;
  out.ReadOnly = a->ReadOnly;
  return out;
}

// A task's acceptance goes on the card only when it has files, commands or readOnly set. The
// card's TaskID is the caller's task id passed in, and the three buttons are fixed.
std::unique_ptr<agentproto::PlanCreated> PlanCard(const OrchestrationPlan& plan, const std::string& task_id) {
  auto card = std::make_unique<agentproto::PlanCreated>();
  card->Kind = "plan_card";
  card->PlanID = plan.ID;
  card->ChannelID = plan.ChannelID;
  card->TaskID = task_id;
  card->Title = plan.Title;
  card->Goal = plan.Goal;
  card->ExecutorAgentID = plan.ExecutorAgentID;
  card->Priority = plan.Priority;
  card->EstimatedMinutes = plan.EstimatedMinutes;
  for (const auto& t : plan.Tasks) {
    agentproto::PlanTask row{t.ID, t.Title, t.Description, t.PromptHint, std::nullopt};
    const auto& a = t.Acceptance;
    if (!a.Files.empty() || !a.Commands.empty() || a.ReadOnly)
      row.Acceptance = agentproto::PlanTaskAcceptance{a.Files, a.Commands, a.ReadOnly};
    card->Tasks.push_back(std::move(row));
  }
  card->Buttons = {{"approve", "Approve & Execute", "primary"},
                   {"edit", "Edit Plan", "secondary"},
                   {"reject", "Reject", "secondary"}};
  return card;
}

// Default publisher: emits the status update on the run's own stream unless the context has ended.
// Its result tells RunPlanner whether to go on.
bool PublishOnQueue(const base::Context& ctx, RunStream& stream, RunEvent ev) {
  if (ctx.IsDone()) return false;
  return stream.Emit(std::move(ev));
}

// One run of the orchestrator planner.
void RunPlanner(const std::shared_ptr<PlannerHandle>& h, const std::string& run_id, const RunInput& input,
                const Config& cfg, const PlannerFactory& factory, OrchestrationPlanStore& store,
                const PlannerPublisher& publisher) {
  // fail sends a RunError and returns from RunPlanner; the task then ends the handle with no
  // error.
  auto fail = [&](std::string message) { h->Send(ErrorEvent(run_id, std::move(message))); };
  if (base::TrimSpace(input.UserMessage).empty()) return fail("orchestrator_planner: user message is required");

  // The inner planner gets the config without its system prompt, because PlannerPrompt folds the
  // system instructions into the user message instead.
  Config inner_cfg = cfg;
  inner_cfg.SystemPrompt.clear();
  auto inner = factory(inner_cfg);
  if (!inner.ok()) return fail(base::Sprintf("orchestrator_planner: create planner: %v", inner.error()));
  RunInput inner_input;
  inner_input.ChannelID = input.ChannelID;
  inner_input.ParentMessageID = input.ParentMessageID;
  inner_input.UserMessage = PlannerPrompt(cfg.SystemPrompt, input.UserMessage);
  inner_input.InvocationMode = "interactive";
  auto started = (*inner)->Start(h->context(), run_id, inner_input);
  if (!started.ok()) return fail(base::Sprintf("orchestrator_planner: start planner: %v", started.error()));
  std::shared_ptr<RunHandle> planner = *started;
  // CancelOnExit cancels the inner run on every return path, including early failures while its
  // events are still flowing.
  struct CancelOnExit {
    std::shared_ptr<RunHandle> handle;
    ~CancelOnExit() { handle->Cancel().IgnoreError(); }  // Cancel never fails
  } cancel_on_exit{planner};

  std::string text;
  // Receive stops when the inner stream closes or the outer context ends. Null events are skipped
  // and lifecycle and tool call events are forwarded. Tokens accumulate into text, and an error or
  // a non-success finish ends the planner at once.
  while (auto ev = planner->Events().Receive(h->context())) {
    if (!*ev) continue;
    const agentproto::Typed& e = **ev;
    if (agentproto::As<agentproto::RunLifecycle>(e) || agentproto::As<agentproto::RunToolCall>(e)) {
      h->Send(std::move(*ev));
    } else if (auto* tok = agentproto::As<agentproto::RunToken>(e)) {
      text += tok->Delta;
    } else if (auto* err = agentproto::As<agentproto::RunError>(e)) {
      return fail("orchestrator_planner: planner failed: " + err->Message);
    } else if (auto* fin = agentproto::As<agentproto::RunFinish>(e)) {
      if (!fin->Err.empty() || !SuccessStatus(fin->Status))
        return fail(base::Sprintf("orchestrator_planner: planner finished with status %q", fin->Status));
    }
  }
  // Once the outer context has ended, nothing more is sent; Send would drop it anyway.
  if (h->context().IsDone()) return;
  // A Wait error counts only while the run is still live.
  if (auto werr = planner->Wait(); werr && !h->context().IsDone())
    return fail(base::Sprintf("orchestrator_planner: planner wait: %v", werr));

  // The parser returns a 'draft'. The planner promotes it to 'needs_approval' with a fresh
  // UpdatedAt before saving, so the stored file and the status update share one time value.
  auto state = ParseOrchestrationPlan(text, input.ChannelID);
  if (!state.ok()) return fail(base::Sprintf("orchestrator_planner: %v", state.error()));
  base::Time now = base::Time::Now();
  state->Status = "needs_approval";
  state->UpdatedAt = now.Format();
  if (auto serr = store.Save(*state)) return fail(base::Sprintf("orchestrator_planner: persist plan: %v", serr));

  // If the card cannot be sent (context ended or the stream refused it), no status update or
  // finish follows.
  if (!h->Send(PlanCard(state->Plan, input.TaskID))) return;
  if (publisher) {
    auto update = std::make_unique<agentproto::PlanStatusUpdate>();
    update->PlanID = state->Plan.ID;
    update->Status = "needs_approval";
    update->Reason = "awaiting user approval";
    update->UpdatedAt = now.UnixMilli();
    if (!publisher(h->context(), *h, std::move(update))) return;
  }
  // The finish comes last, after the card and the status update, so a consumer sees the plan
  // before the run ends.
  auto fin = Event<agentproto::RunFinish>(run_id);
  fin->Status = "ok";
  fin->Summary = "plan created";
  h->Send(std::move(fin));
}

}  // namespace

// ---------------------------------------------------------------------------

OrchestratorPlannerRuntime::OrchestratorPlannerRuntime(Config cfg, PlannerFactory factory,
                                                       std::shared_ptr<OrchestrationPlanStore> store,
                                                       PlannerPublisher publisher)
    : cfg_(std::move(cfg)), factory_(std::move(factory)), store_(std::move(store)), publisher_(std::move(publisher)) {}

base::Result<std::shared_ptr<RunHandle>> OrchestratorPlannerRuntime::Start(const base::Context& ctx,
                                                                           const std::string& run_id,
                                                                           const RunInput& input) {
  // Input is checked synchronously, so bad calls fail at Start rather than as events; only
  // interactive invocations are accepted.
  if (run_id.empty()) return base::Error::New("orchestrator_planner: runID is required");
  if (input.ChannelID.empty()) return base::Error::New("orchestrator_planner: channel ID is required");
  if (input.InvocationMode != "interactive")
    return base::Errorf("orchestrator_planner: invocation mode %q is not supported; want interactive",
                        input.InvocationMode);
  auto h = std::make_shared<PlannerHandle>(ctx, EventCapacity(cfg_));
  // The task captures copies of the config, factory, store pointer and publisher, so the run does
  // not depend on this runtime object staying alive.
  return StartRunTask(h, run_id, "orchestrator_planner",
                      [h, run_id, input, cfg = cfg_, factory = factory_, store = store_, publisher = publisher_] {
                        RunPlanner(h, run_id, input, cfg, factory, *store, publisher);
                        h->End({});
                      });
}

base::Result<std::shared_ptr<Runtime>> NewOrchestratorPlannerRuntimeWithDeps(
    PlannerFactory factory, std::shared_ptr<OrchestrationPlanStore> store, PlannerPublisher publisher, Config cfg) {
  if (!factory) return base::Error::New("orchestrator_planner: planner factory is required");
  // A null store is replaced by one on cfg.OrchestrationDir, where an empty value means the
  // store's default folder.
  if (!store) store = std::make_shared<OrchestrationPlanStore>(cfg.OrchestrationDir);
  return std::shared_ptr<Runtime>(std::make_shared<OrchestratorPlannerRuntime>(
      std::move(cfg), std::move(factory), std::move(store), std::move(publisher)));
}

base::Result<std::shared_ptr<Runtime>> NewOrchestratorPlannerRuntime(Config cfg, PlannerOptions opts) {
  auto store = std::make_shared<OrchestrationPlanStore>(cfg.OrchestrationDir);
  // The production factory builds each inner planner with NewPlannerLLM, reusing the Claude
  // program from opts; status updates are published with PublishOnQueue.
  PlannerFactory inner = [claude = std::move(opts.Claude)](Config c) { return NewPlannerLLM(std::move(c), claude); };
  return NewOrchestratorPlannerRuntimeWithDeps(std::move(inner), std::move(store), PublishOnQueue, std::move(cfg));
}

bool OfficialAnthropicBase(std::string_view base_url) {
  std::string_view trimmed = base::TrimSpace(base_url);
  // An empty base counts as official, since the public Anthropic base is used in that case;
  // otherwise the lower-cased text must contain kAnthropicAPIHost somewhere.
  return trimmed.empty() || base::Lower(trimmed).find(kAnthropicAPIHost) != std::string::npos;
}

base::Result<std::shared_ptr<Runtime>> NewPlannerLLM(Config cfg, const OneShotProgram& claude) {
  std::string provider_base, key;
  std::string style = "openai";
  // A provider found in the config supplies the base, style, key and default model. A provider
  // that names a key variable instead of an inline key redirects APIKeyEnv to that variable.
  if (auto p = providers::Lookup(cfg.Provider, cfg.Providers); p.ok()) {
    provider_base = APIBase(p->BaseURL);
    style = std::string(providers::EffectiveStyle(*p));
    key = p->APIKey;
    if (key.empty() && !p->APIKeyEnv.empty()) cfg.APIKeyEnv = p->APIKeyEnv;
    if (cfg.Model.empty()) cfg.Model = p->ModelID;
  }
  // The Anthropic style is chosen by the provider's effective style, or by 'anthropic' appearing
  // anywhere in the provider name, case-insensitively.
  const bool anthropic = style == providers::kStyleAnthropic || base::Lower(cfg.Provider).find("anthropic") != std::string::npos;
  // Base precedence: the provider's base, then cfg.BaseURL, then the public base of the chosen
  // style; the first two pass through APIBase.
  std::string base = provider_base;
  if (base.empty()) base = APIBase(cfg.BaseURL);
  if (base.empty()) base = std::string(anthropic ? kAnthropicPublicBase : kOpenAIPublicBase);

  // Without a configured variable the key is read from OPENAI_API_KEY, even for the Anthropic
  // style.
  const std::string env_name = cfg.APIKeyEnv.empty() ? "OPENAI_API_KEY" : cfg.APIKeyEnv;
  // A key from the environment goes only where the key rule lets that
  // variable's key go.
  base::Error refused;
  // The environment is read only when no inline key exists; refused keeps the rule's reason for
  // the error message further down.
  if (key.empty()) {
    refused = providers::CheckEnvKey(env_name, base);
    key = providers::EnvKey(env_name, base);
  }
  if (!key.empty()) {
    std::string endpoint = base + (anthropic ? "/v1/messages" : "/v1/chat/completions");
    return std::shared_ptr<Runtime>(
        std::make_shared<PlannerLLMRuntime>(std::move(cfg), std::move(endpoint), std::move(key), anthropic));
  }
  // The sign-in fallback needs the Anthropic style, an official base both from the provider and in
  // cfg.BaseURL, and an available one-shot program; a custom base never falls back.
  if (anthropic && OfficialAnthropicBase(provider_base) && OfficialAnthropicBase(cfg.BaseURL) &&
      ClaudeOneShotAvailable(claude))
    return std::shared_ptr<Runtime>(std::make_shared<ClaudeSignInPlanner>(std::move(cfg), claude));
  // When the variable does hold a key (read with an empty base) but the rule refused it for this
  // base, the refusal is reported instead of the 'is empty' message.
  if (refused && !providers::EnvKey(env_name, "").empty())
    return base::Errorf("planner_llm: no API key for provider %q (env %q): %w", cfg.Provider, env_name, refused);
  return base::Errorf(
      "planner_llm: no API key for provider %q (env %q is empty) — add the provider's key, or for an Anthropic agent "
      "install Claude Code and sign in (`claude`) on this computer",
      cfg.Provider, env_name);
}

// The fixed instructions come first, then any non-blank system instructions, then the user
// request. The fenced-JSON demand matches what ExtractJSON accepts.
std::string PlannerPrompt(std::string_view system, std::string_view user) {
  std::string out =
      "You are a planner. Write an execution plan for the request below and return only one JSON object inside "
      "a code fence marked json (```json ... ```), with no other text. The object must have a \"title\", a "
      "\"goal\" and a non-empty \"tasks\" list. Each task has an \"id\", a \"title\", a \"description\" (what the "
      "step achieves), a \"promptHint\" (the instruction for the agent that runs the step; it must make sense on "
      "its own) and an \"acceptance\" object with exactly the keys \"files\" (paths the step is expected to "
      "change), \"commands\" (shell commands that verify the change) and \"readOnly\" (true for a step that "
      "changes no file), always present. A sample task: {\"id\": \"task-1\", \"title\": \"Add the login form\", "
      "\"description\": \"The sign-in page has a working form.\", \"promptHint\": \"Create src/login.tsx with a "
      "form that posts the user name and password to /api/login.\", \"acceptance\": {\"files\": "
      "[\"src/login.tsx\"], \"commands\": [\"npm test\"], \"readOnly\": false}}. A sample plan: {\"title\": \"Add "
      "a sign-in page\", \"goal\": \"Let people sign in to the app.\", \"executorAgentId\": \"<an agent id from "
      "the request>\", \"priority\": \"medium\", \"estimatedMinutes\": 30, \"tasks\": [<tasks like the sample "
      "task>]}. The top level also carries \"executorAgentId\" (the id of the one agent that runs the plan, "
      "copied exactly from the agent ids the request lists; leave it out only when none is listed), "
      "\"priority\" (one of \"low\", \"medium\", \"high\", \"urgent\", in lower case) and \"estimatedMinutes\" "
      "(a positive whole number of minutes for the whole request); these appear on the user's plan card. The "
      "title, the goal and each task title are shown to people who are not engineers: use plain words, keep the "
      "goal to one sentence under 20 words, and keep ids, paths, code, commands and internal names out of them. "
      "Do not execute any work.\n\n";
  if (!base::TrimSpace(system).empty()) {
    out += "Planner system instructions:\n";
    out += system;
    out += "\n\n";
  }
  out += "User request:\n";
  out += user;
  return out;
}

base::Result<std::string> ExtractJSON(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  // A leading fence is removed up to its first newline, which drops the 'json' tag, and the text
  // is cut at the last closing fence. Then the span from the first '{' to the last '}' is kept, so
  // surrounding prose is tolerated. Example: 'Here:\n{"a":{}}' gives '{"a":{}}'.
  if (base::HasPrefix(s, "```")) {
    size_t nl = s.find('\n');
    if (nl == std::string_view::npos) return base::Error::New("code fence has no body");
    s = s.substr(nl + 1);
    if (size_t end = s.rfind("```"); end != std::string_view::npos) s = s.substr(0, end);
  }
  s = base::TrimSpace(s);
  size_t open = s.find('{');
  size_t close = s.rfind('}');
  // open >= close rejects text whose only '}' comes before its '{'.
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close)
    return base::Error::New("JSON object not found");
  return std::string(s.substr(open, close - open + 1));
}

base::Result<OrchestrationPlanState> ParseOrchestrationPlan(std::string_view output, const std::string& channel_id) {
  PlannerDocument doc;
  auto json = ExtractJSON(output);
  if (!json.ok()) return base::Errorf("planner output did not contain valid plan JSON: %w", json.error());
  if (auto err = base::json::Unmarshal(*json, doc))
    return base::Errorf("planner output did not contain valid plan JSON: %w", err);
  std::string title(base::TrimSpace(doc.Title)), goal(base::TrimSpace(doc.Goal));
  if (title.empty() || goal.empty()) return base::Error::New("planner plan requires non-empty title and goal");
  if (doc.Tasks.empty()) return base::Error::New("planner plan requires at least one task");

  std::string now = base::Time::Now().Format();
  OrchestrationPlanState state;
  OrchestrationPlan& plan = state.Plan;
  std::string id(base::TrimSpace(doc.ID));
  // A UUID id from the planner is kept; any other id is replaced with a new one, so every parsed
  // plan has a UUID id.
  plan.ID = IsUUID(id) ? id : NewSessionUUID();
  plan.Title = title;
  plan.Goal = goal;
  plan.ExecutorAgentID = std::string(base::TrimSpace(doc.ExecutorAgentID));
  std::string priority(base::TrimSpace(doc.Priority));
  // Priority must be one of the four values exactly, in lower case; anything else leaves it empty,
  // and the JSON then omits it.
  if (priority == "low" || priority == "medium" || priority == "high" || priority == "urgent") plan.Priority = priority;
  // Zero or negative estimates become 0, which the JSON omits.
  plan.EstimatedMinutes = doc.EstimatedMinutes < 1 ? 0 : doc.EstimatedMinutes;
  if (doc.Acceptance) plan.Acceptance = AcceptanceOf(doc.Acceptance);
  plan.Budget = doc.Budget;
  plan.NoAsk = doc.NoAsk;
  plan.CreatedAt = now;
  plan.ChannelID = channel_id;
  for (size_t i = 0; i < doc.Tasks.size(); ++i) {
    const PlannerTask& t = doc.Tasks[i];
    OrchestrationTask task;
    std::string tid(base::TrimSpace(t.ID));
    // A missing or invalid task id becomes 'task-N' by 1-based position; for example, a third task
    // with id 'bad id' gets 'task-3'. Valid ids are kept as given, repeats included.
    task.ID = ValidPlanID(tid) ? tid : base::Sprintf("task-%d", i + 1);
    task.Title = std::string(base::TrimSpace(t.Title));
    // One untitled task fails the whole parse, reporting its 1-based position.
    if (task.Title.empty()) return base::Errorf("planner task %d requires a title", i + 1);
    task.Description = t.Description;
    task.PromptHint = t.PromptHint;
    task.Acceptance = AcceptanceOf(t.Acceptance);
    task.Status = "pending";
    plan.Tasks.push_back(std::move(task));
  }
  // CreatedAt and UpdatedAt both take the same parse time.
  state.Status = "draft";
  state.UpdatedAt = now;
  return state;
}

}  // namespace runtimes
