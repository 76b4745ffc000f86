/*
 * Provides a scripted runtime for tests, registered under kRuntimeID. Start treats the configured
 * model id as a script path: it writes the run's input beside that file, reads the script, and may
 * fail or throw at start. Otherwise it hands the steps to a ScriptHandle, which plays them on a
 * detached thread. Each step becomes one event on the handle's queue, or a record, a sleep or a
 * hang. After the last step the queue closes and Wait returns.
 */
#include "global/fake_runtime.h"

#include "base/format.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "agentproto/orchestrator.h"
#include "agentproto/run.h"
#include "base/files.h"
#include "base/json.h"
#include "chatbridge/run_records.h"
#include "runtimes/registry.h"

namespace fakert {

namespace {

using Json = base::json::Value;

// A handle with a plain queue: unlike the shared run stream, it lets events
// through after a terminal one.
class ScriptHandle : public runtimes::RunHandle {
 public:
  // The queue holds 64 events, and ctx_ is a context derived from parent with its own cancel.
  // Cancel ends ctx_, and the step loop stops at its next check.
  ScriptHandle(const base::Context& parent, std::shared_ptr<chatbridge::RunRecords> records)
      : events_(64), records_(std::move(records)) {
    auto [ctx, cancel] = base::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  base::Error Cancel() override {
    cancel_();
    return {};
  }
  runtimes::EventQueue& Events() override { return events_; }
  // Blocks until Run raises done_, so err_ is already final when it is read here.
  base::Error Wait() override {
    done_.Wait();
    return err_;
  }
  // The queue is closed before err_ is set and done_ is raised, so a reader that drains the events
  // sees the close before Wait returns. A non-empty wait_error wins over cancellation: a script
  // with wait_error "boom" that is also cancelled still makes Wait return "boom". With neither,
  // Wait returns an empty error.
  void Run(std::string run_id, Json steps, std::string wait_error) {
    for (const Json& step : steps) {
      if (ctx_.IsDone()) break;
      if (!Play(run_id, step)) break;
    }
    events_.Close();
    if (!wait_error.empty()) err_ = base::Error::New(wait_error);
    else if (ctx_.IsDone()) err_ = ctx_.Err();
    done_.Raise();
  }

 private:
  // A truthy result from Send counts as failure, and a false return ends the run's steps.
  bool Emit(std::unique_ptr<agentproto::Typed> ev) { return !events_.Send(ctx_, std::move(ev)); }

  // Keys are checked in a fixed order, and only the first match plays. For example,
  // {"token":"a","finish":"ok"} emits just the token. A step with no known key is skipped, and the
  // run goes on.
  bool Play(const std::string& run_id, const Json& s) {
    if (s.contains("lifecycle")) {
      auto e = std::make_unique<agentproto::RunLifecycle>();
      e->TaskID = run_id;
      e->Phase = s["lifecycle"].get<std::string>();
      return Emit(std::move(e));
    }
    if (s.contains("token")) {
      auto e = std::make_unique<agentproto::RunToken>();
      e->TaskID = run_id;
      e->Delta = s["token"].get<std::string>();
      e->PartID = s.value("part", "");
      return Emit(std::move(e));
    }
    if (s.contains("reasoning")) {
      auto e = std::make_unique<agentproto::RunReasoning>();
      e->TaskID = run_id;
      e->Text = s["reasoning"].get<std::string>();
      return Emit(std::move(e));
    }
    if (s.contains("tool_call")) {
      auto e = std::make_unique<agentproto::RunToolCall>();
      e->TaskID = run_id;
      e->Name = s["tool_call"].get<std::string>();
      // String input is passed through as is; any other JSON value is sent as its serialized text.
      if (s.contains("input")) e->Input.text = s["input"].is_string() ? s["input"].get<std::string>() : s["input"].dump();
      e->Status = "completed";
      return Emit(std::move(e));
    }
    if (s.contains("summary")) {
      auto e = std::make_unique<agentproto::ActivitySummary>();
      e->TaskID = run_id;
      e->Summary = s["summary"].get<std::string>();
      return Emit(std::move(e));
    }
    if (s.contains("plan")) {
      // This is the only event built without a TaskID.
      auto e = std::make_unique<agentproto::PlanCreated>();
      e->Title = s["plan"].get<std::string>();
      return Emit(std::move(e));
    }
    if (s.contains("finish")) {
      auto e = std::make_unique<agentproto::RunFinish>();
      e->TaskID = run_id;
      e->Status = s["finish"].get<std::string>();
      e->Err = s.value("err", "");
      return Emit(std::move(e));
    }
    if (s.contains("error")) {
      auto e = std::make_unique<agentproto::RunError>();
      e->TaskID = run_id;
      e->Message = s["error"].get<std::string>();
      return Emit(std::move(e));
    }
    if (s.contains("record")) {
      // Emits no event. With no records, the step does nothing, and the run continues.
      if (records_) records_->RecordToolCall(run_id, s["record"].get<std::string>());
      return true;
    }
    if (s.contains("sleep_ms")) {
      // A truthy WaitFor result ends the steps, so a cancel during the sleep stops the run early.
      return !ctx_.WaitFor(std::chrono::milliseconds(s["sleep_ms"].get<int>()));
    }
    if (s.contains("hang")) {
      // Blocks until the run's context is done, then stops all later steps.
      ctx_.Wait();
      return false;
    }
    return true;
  }

  base::Context ctx_;
  base::CancelFunc cancel_;
  runtimes::EventQueue events_;
  std::shared_ptr<chatbridge::RunRecords> records_;
  base::Signal done_;
  base::Error err_;
};

class ScriptRuntime : public runtimes::Runtime {
 public:
  ScriptRuntime(runtimes::Config cfg, std::shared_ptr<chatbridge::RunRecords> records)
      : cfg_(std::move(cfg)), records_(std::move(records)) {}
  std::string Name() const override { return kRuntimeID; }

  base::Result<std::shared_ptr<runtimes::RunHandle>> Start(const base::Context& ctx, const std::string& run_id,
                                                           const runtimes::RunInput& in) override {
    // The model id names the script file.
    const std::string path = cfg_.Model;
    Json input = {{"run_id", run_id},
                  {"channel_id", in.ChannelID},
                  {"parent_message_id", in.ParentMessageID},
                  {"user_message", in.UserMessage},
                  {"invocation_mode", in.InvocationMode},
                  {"task_id", in.TaskID},
                  {"has_tracker", in.EditedFilesTracker != nullptr},
                  {"session_id", in.SessionID},
                  {"session_key", in.SessionKey},
                  {"session_title", in.SessionTitle},
                  {"effort", in.Effort},
                  {"agent_slug", in.AgentSlug},
                  {"system_prompt", in.SystemPrompt},
                  {"global_agent_id", in.GlobalAgentID},
                  {"round_id", in.RoundID},
                  {"out_neighbors", in.OutNeighbors},
                  {"generation", in.Generation},
                  {"provider", cfg_.Provider},
                  {"base_url", cfg_.BaseURL},
                  {"api_key_env", cfg_.APIKeyEnv}};
    // The input is written before the script is read, so a run that fails at start still leaves
    // its input for the test.
    if (auto err = base::WriteFileAtomic(path + ".input.json", input.dump())) return err;
    auto text = base::ReadFile(path);
    if (!text.ok()) return text.error();
    auto script = base::json::Parse(*text);
    if (!script.ok()) return script.error();
    if (std::string e = script->value("start_error", ""); !e.empty()) return base::Error::New(e);
    // Unlike start_error, this throws out of Start instead of returning an error.
    if (std::string e = script->value("start_throw", ""); !e.empty()) throw std::runtime_error(e);
    auto handle = std::make_shared<ScriptHandle>(ctx, records_);
    // The thread holds a shared_ptr to the handle, keeping it alive after Start returns. Being
    // detached, Start returns at once while the steps play.
    std::thread([handle, run_id, steps = (*script)["steps"], wait = script->value("wait_error", "")] {
      handle->Run(run_id, steps, wait);
    }).detach();
    return std::shared_ptr<runtimes::RunHandle>(handle);
  }

 private:
  runtimes::Config cfg_;
  std::shared_ptr<chatbridge::RunRecords> records_;
};

}  // namespace

void RegisterScriptRuntime(runtimes::Registry& registry, std::shared_ptr<chatbridge::RunRecords> records) {
  // The factory captures records by value, so every runtime it creates shares the same records.
  registry.Register(kRuntimeID,
                    [records](runtimes::Config cfg) -> base::Result<std::shared_ptr<runtimes::Runtime>> {
                      return std::shared_ptr<runtimes::Runtime>(std::make_shared<ScriptRuntime>(std::move(cfg), records));
                    });
}

std::shared_ptr<runtimes::Registry> BuiltinsAndScriptRuntime(std::shared_ptr<chatbridge::RunRecords> records) {
  auto registry = std::make_shared<runtimes::Registry>();
  // The built-in runtimes are registered first, then the script runtime.
  runtimes::RegisterBuiltins(*registry);
  RegisterScriptRuntime(*registry, std::move(records));
  return registry;
}

}  // namespace fakert
