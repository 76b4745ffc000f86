// The orchestrator planner: plans written by a scripted model in both API
// styles on the test host, by the real Claude Code through the sign-in
// path, the plan's checks and completion, and the plan files it leaves.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentproto/orchestrator.h"
#include "agentproto/run.h"
#include "base/files.h"
#include "base/format.h"
#include "runtimes/claude/claude_oneshot.h"
#include "runtimes/planner/plan_store.h"
#include "runtimes/planner/planner.h"
#include "runtimes/registry.h"
#include "runtimes/test_util.h"
#include "testhost/chat_completions_api.h"
#include "testhost/messages_api.h"
#include "testhost/model_api.h"
#include "testhost/testhost.h"

namespace runtimes {
namespace {

using namespace std::chrono_literals;
using testhost::ModelAPI;

// This model answer exercises normalisation. It has an ID that is not a UUID, an executor ID
// padded with spaces, a task ID containing a space, and a last task with no ID or acceptance. The
// tests expect a fresh UUID, "agent-7", "task-2", "task-3" and no acceptance on that card task.
const char* kPlan = R"({
  "id": "not-a-uuid",
  "title": "Add a sign-in page",
  "goal": "Let people sign in.",
  "executorAgentId": " agent-7 ",
  "priority": "high",
  "estimatedMinutes": 30,
  "tasks": [
    {"id": "form", "title": "Add the form", "description": "A form.", "promptHint": "Create src/login.tsx.",
     "acceptance": {"files": ["src/login.tsx"], "commands": ["npm test"], "readOnly": false}},
    {"id": "bad id", "title": "Review", "promptHint": "Read it.", "acceptance": {"files": [], "commands": [], "readOnly": true}},
    {"title": "Wrap up"}
  ]
})";

// Each pointer is set to the last event of its kind in events. The pointers refer to objects owned
// by those events, so they are only valid while this RunResult keeps its events.
struct RunResult {
  std::vector<RunEvent> events;
  std::string error;  // the RunError's message, if any
  const agentproto::PlanCreated* card = nullptr;
  const agentproto::PlanStatusUpdate* update = nullptr;
  const agentproto::RunFinish* finish = nullptr;
};

// Collects events until ReceiveFor yields nothing within 60s, then scans them once to pick out the
// error message and the plan events.
RunResult Drain(RunHandle& h) {
  RunResult r;
  while (auto ev = h.Events().ReceiveFor(60s)) r.events.push_back(std::move(*ev));
  // Drain expects Wait to report no error. The failure tests read the planner's failures from the
  // RunError event instead.
  EXPECT_FALSE(h.Wait());
  for (const auto& ev : r.events) {
    if (auto* e = agentproto::As<agentproto::RunError>(*ev)) r.error = e->Message;
    if (auto* c = agentproto::As<agentproto::PlanCreated>(*ev)) r.card = c;
    if (auto* u = agentproto::As<agentproto::PlanStatusUpdate>(*ev)) r.update = u;
    if (auto* f = agentproto::As<agentproto::RunFinish>(*ev)) r.finish = f;
  }
  return r;
}

// These are the fields Start checks: a run ID, a channel ID and the interactive mode. TaskID is
// what the card carries as its task, while the finish event carries the run ID instead.
RunInput Invoke(std::string message) {
  RunInput in;
  in.ChannelID = "chan-1";
  in.TaskID = "task-42";
  in.InvocationMode = "interactive";
  in.UserMessage = std::move(message);
  return in;
}

// Each test gets a fresh test host and a temporary directory whose plans subfolder serves as the
// orchestration dir. The model key sits in PLANNER_TEST_API_KEY, which Cfg names as the provider's
// key variable.
class Planner : public ::testing::Test {
 protected:
  // The host must start, or every test that uses host_ below has nothing to talk to.
  void SetUp() override {
    auto host = testhost::TestHost::Start();
    ASSERT_TRUE(host.ok()) << host.error().Message();
    host_ = std::move(*host);
    ::setenv("PLANNER_TEST_API_KEY", "sk-planner-test", 1);
  }

  // The runtime of id from the built-in runtimes, the planner's reach to
  // Claude Code as the test set it.
  base::Result<std::shared_ptr<Runtime>> New(const std::string& id, const Config& cfg) {
    // A new registry is built on every call from the current claude_, so a test must set claude_
    // before calling New, as the sign-in test does.
    Registry registry;
    BuiltinOptions opts;
    opts.Planner.Claude = claude_;
    RegisterBuiltins(registry, opts);
    return registry.New(id, cfg);
  }

  // Builds a single provider entry named after the provider, with the test host's /v1/ base, the
  // given API style, the key variable and model "m-plan". The remaining fields are left empty.
  Config Cfg(const std::string& provider, const std::string& style) {
    Config cfg;
    cfg.Provider = provider;
    cfg.OrchestrationDir = base::JoinPath(dir_.path(), "plans");
    cfg.SystemPrompt = "Prefer small steps.";
    cfg.Providers = {{provider, "Loop", host_->URL() + "/v1/", style, "PLANNER_TEST_API_KEY", "", "", "m-plan", "",
                      "", ""}};
    return cfg;
  }

  // Builds, starts and drains one run with the fixed run ID "run-1". The default message names
  // agent-7, the same executor the plan carries.
  RunResult Plan(const Config& cfg, const std::string& message = "Build a sign-in page for agent-7") {
    auto rt = New("orchestrator_planner", cfg);
    EXPECT_TRUE(rt.ok()) << rt.error().Message();
    auto h = (*rt)->Start(base::Context::Background(), "run-1", Invoke(message));
    EXPECT_TRUE(h.ok()) << h.error().Message();
    return Drain(**h);
  }

  // The error_code form of directory_iterator yields nothing, rather than throwing, when the plans
  // folder was never created. The failure tests rely on that to count "no files".
  std::vector<std::string> PlanFiles() {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(base::JoinPath(dir_.path(), "plans"), ec))
      files.push_back(e.path().string());
    return files;
  }

  // Holds the plans folder and, in the sign-in test, a fake home folder.
  TempDir dir_;
  std::unique_ptr<testhost::TestHost> host_;
  // Stays default-constructed unless a test fills in LookPath and Runner before calling New.
  OneShotProgram claude_;
};

// Refusals come back from Start itself as an error result, not as run events.
TEST_F(Planner, StartRefusesWhatIsNotAnInteractiveInvoke) {
  auto rt = New("orchestrator_planner", Cfg("loop", "openai"));
  ASSERT_TRUE(rt.ok());
  EXPECT_EQ((*rt)->Name(), "orchestrator_planner");
  RunInput wake = Invoke("x");
  wake.InvocationMode = "wake";
  RunInput no_channel = Invoke("x");
  no_channel.ChannelID.clear();
  struct Case {
    std::string run_id;
    RunInput in;
    std::string err;
  } cases[] = {
      {"", Invoke("x"), "orchestrator_planner: runID is required"},
      {"r", no_channel, "orchestrator_planner: channel ID is required"},
      {"r", wake, "orchestrator_planner: invocation mode \"wake\" is not supported; want interactive"},
  };
  // Each case breaks one requirement and expects the matching message, prefixed with the runtime's
  // name.
  for (const auto& c : cases) {
    auto h = (*rt)->Start(base::Context::Background(), c.run_id, c.in);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().Message(), c.err);
  }
}

TEST_F(Planner, OpenAIStylePlanBecomesCardUpdateAndFile) {
  testhost::ChatCompletionsAPI api(*host_);
  // The plan sits inside a json code fence with prose before and after, so the planner has to pull
  // out the fenced body.
  api.Push(ModelAPI::ChatAnswer("Here is the plan:\n```json\n" + std::string(kPlan) + "\n```\nGood luck."));
  auto r = Plan(Cfg("loop", "openai"));
  // The finish summary is "plan created", and its TaskID is the run ID "run-1", not the input's
  // task-42.
  ASSERT_EQ(r.error, "");
  ASSERT_TRUE(r.card && r.update && r.finish);
  EXPECT_EQ(r.finish->Status, "ok");
  EXPECT_EQ(r.finish->Summary, "plan created");
  EXPECT_EQ(r.finish->TaskID, "run-1");

  // The request: the provider's model, the planning prompt with the
  // agent's own instructions, the key as a bearer to the provider's base.
  auto req = host_->WaitRequest(testhost::PathIs("/v1/chat/completions"), 5s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Header("authorization"), "Bearer sk-planner-test");
  auto body = nlohmann::json::parse(req->body);
  EXPECT_EQ(body["model"], "m-plan");
  // The request asks for 16384 tokens and sends everything as a single message: the planning
  // rules, the system prompt under its own heading, then the user's request.
  EXPECT_EQ(body["max_tokens"], 16384);
  ASSERT_EQ(body["messages"].size(), 1u);
  std::string prompt = body["messages"][0]["content"];
  EXPECT_NE(prompt.find("Do not execute any work.\n\nPlanner system instructions:\nPrefer small steps.\n\n"
                        "User request:\nBuild a sign-in page for agent-7"),
            std::string::npos)
      << prompt;

  // The card.
  const auto& card = *r.card;
  EXPECT_EQ(card.Kind, "plan_card");
  EXPECT_EQ(card.ChannelID, "chan-1");
  EXPECT_EQ(card.TaskID, "task-42");
  EXPECT_EQ(card.ExecutorAgentID, "agent-7");
  EXPECT_EQ(card.Priority, "high");
  EXPECT_EQ(card.EstimatedMinutes, 30);
  EXPECT_EQ(card.PlanID.size(), 36u);  // "not-a-uuid" was replaced
  ASSERT_EQ(card.Tasks.size(), 3u);
  EXPECT_EQ(card.Tasks[0].ID, "form");
  // Both the task ID with a space and the missing ID are replaced by "task-N", where N is the
  // task's 1-based position in the list.
  EXPECT_EQ(card.Tasks[1].ID, "task-2");
  EXPECT_EQ(card.Tasks[2].ID, "task-3");
  ASSERT_TRUE(card.Tasks[0].Acceptance);
  EXPECT_EQ(card.Tasks[0].Acceptance->Files, std::vector<std::string>{"src/login.tsx"});
  EXPECT_TRUE(card.Tasks[1].Acceptance && card.Tasks[1].Acceptance->ReadOnly);
  EXPECT_FALSE(card.Tasks[2].Acceptance);  // nothing to show
  // The card always offers three buttons here, with approval as the first.
  ASSERT_EQ(card.Buttons.size(), 3u);
  EXPECT_EQ(card.Buttons[0].Label, "Approve & Execute");
  EXPECT_EQ(r.update->Type(), "orchestrator.plan_needs_approval");
  // The status update names the same plan ID as the card and waits on the user.
  EXPECT_EQ(r.update->PlanID, card.PlanID);
  EXPECT_EQ(r.update->Reason, "awaiting user approval");

  // The file: one line, private, status needs_approval.
  auto path = base::JoinPath(base::JoinPath(dir_.path(), "plans"), card.PlanID + ".jsonl");
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.ok()) << path;
  // A single newline means the save wrote exactly one state line.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 1);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The saved file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto saved = nlohmann::json::parse(*text);
  EXPECT_EQ(saved["status"], "needs_approval");
  // The saved form fills in what the card leaves out: an empty originDeviceId, an acceptance
  // holding only empty commands, an empty attempts list and zeroed budget counters.
  EXPECT_EQ(saved["plan"]["originDeviceId"], "");
  EXPECT_EQ(saved["plan"]["tasks"][2]["acceptance"], nlohmann::json::parse(R"({"commands":[]})"));
  EXPECT_EQ(saved["plan"]["tasks"][2]["attempts"], nlohmann::json::array());
  EXPECT_EQ(saved["budgetUsage"], nlohmann::json::parse(R"({"attempts":0,"wallClockMs":0,"totalRuns":0})"));
  // The update's UpdatedAt is the saved RFC 3339 time expressed as Unix milliseconds, so both must
  // come from one timestamp.
  EXPECT_EQ(r.update->UpdatedAt, base::ParseRFC3339(saved["updatedAt"].get<std::string>())->UnixMilli());
}

TEST_F(Planner, AnthropicStyleJoinsTextBlocksAndSendsItsHeaders) {
  testhost::MessagesAPI api(*host_);
  std::string plan = kPlan;
  // The plan is cut at character 40 into two text blocks with prose around them. The JSON only
  // parses if the planner joins the blocks before extracting it.
  api.PushReply(ModelAPI::MessagesAnswer({"Sure. " + plan.substr(0, 40), plan.substr(40) + " That is all."}));
  auto r = Plan(Cfg("loop", "anthropic"));
  ASSERT_EQ(r.error, "");
  ASSERT_TRUE(r.card);
  EXPECT_EQ(r.card->Title, "Add a sign-in page");
  auto req = host_->WaitRequest(testhost::PathIs("/v1/messages"), 5s);
  ASSERT_TRUE(req);
  // This style authenticates with x-api-key and a version header, and sends no bearer
  // authorization.
  EXPECT_EQ(req->Header("x-api-key"), "sk-planner-test");
  EXPECT_EQ(req->Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req->Header("authorization"), "");
  // No system field is sent; the instructions travel inside the prompt instead.
  EXPECT_FALSE(nlohmann::json::parse(req->body).contains("system"));
}

TEST_F(Planner, ModelFailuresEndTheRunWithoutAPlan) {
  struct Case {
    std::string name;
    testhost::Response answer;
    std::string error;
  };
  // Each case queues one answer and plans with a fresh runtime. None of them may produce a card, a
  // finish event or a file.
  std::vector<Case> cases = {
      {"prose only", ModelAPI::ChatAnswer("I cannot plan this."),
       "orchestrator_planner: planner output did not contain valid plan JSON: JSON object not found"},
      {"cut by length", ModelAPI::ChatAnswer("```json\n{\"title\":", "length"),
       "orchestrator_planner: planner finished with status \"length\""},
      {"error status", testhost::Response::Json(503, {{"error", "overloaded"}}),
       "orchestrator_planner: planner failed: planner_llm: HTTP 503: {\"error\":\"overloaded\"}"},
      {"no choices", testhost::Response::Json(200, {{"choices", nlohmann::json::array()}}),
       "orchestrator_planner: planner failed: planner_llm: no choices"},
      {"no tasks", ModelAPI::ChatAnswer(R"({"title":"T","goal":"G","tasks":[]})"),
       "orchestrator_planner: planner plan requires at least one task"},
      {"wrong types", ModelAPI::ChatAnswer(R"({"title":"T","goal":"G","tasks":"all of them"})"),
       "orchestrator_planner: planner output did not contain valid plan JSON: "},
  };
  testhost::ChatCompletionsAPI api(*host_);
  for (auto& c : cases) {
    api.Push(c.answer);
    auto r = Plan(Cfg("loop", "openai"));
    // The error is matched as a prefix (rfind at position 0), so the "wrong types" case need not
    // spell out the JSON library's detail text.
    EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << c.name << ": " << r.error;
    EXPECT_FALSE(r.card) << c.name;
    EXPECT_FALSE(r.finish) << c.name;
  }
  // No failing case may leave a plan file behind.
  EXPECT_TRUE(PlanFiles().empty());
}

TEST_F(Planner, EnvironmentKeysGoOnlyWhereTheKeyRuleAllows) {
  // The key of a well-known variable is not sent to a foreign address.
  ::setenv("OPENAI_API_KEY", "sk-openai-real", 1);
  Config cfg;
  cfg.Provider = "elsewhere";
  cfg.Providers = {{"elsewhere", "E", "https://models.example.net/v1", "openai", "OPENAI_API_KEY", "", "", "m", "",
                    "", ""}};
  // NewPlannerLLM is called directly to test key selection. The well-known variable is set, yet
  // the provider's base is a foreign address, so the key is withheld and construction fails naming
  // the variable.
  auto inner = NewPlannerLLM(cfg);
  ASSERT_FALSE(inner.ok());
  EXPECT_NE(inner.error().Message().find("no API key for provider \"elsewhere\" (env \"OPENAI_API_KEY\")"),
            std::string::npos)
      << inner.error().Message();
  ::unsetenv("OPENAI_API_KEY");

  // No key at all for a custom Anthropic base: the no-key message names the
  // variable read, even where Claude Code is installed.
  OneShotProgram installed{[](const std::string&) -> base::Result<std::string> { return std::string("/bin/true"); },
                           nullptr};
  Config custom;
  custom.Provider = "anthropic";
  custom.BaseURL = "https://gateway.example.net";
  custom.APIKeyEnv = "PLANNER_UNSET_KEY";
  // The program is found here but never run, since the runner is null. A custom base with an empty
  // key variable still fails and names the variable.
  auto no_key = NewPlannerLLM(custom, installed);
  ASSERT_FALSE(no_key.ok());
  EXPECT_EQ(no_key.error().Message(),
            "planner_llm: no API key for provider \"anthropic\" (env \"PLANNER_UNSET_KEY\" is empty) — add the "
            "provider's key, or for an Anthropic agent install Claude Code and sign in (`claude`) on this computer");
  // The same agent on Anthropic's own API plans through Claude Code.
  custom.BaseURL = "https://api.anthropic.com/v1";
  // Changing only the base to the provider's own API makes NewPlannerLLM pick the sign-in client.
  auto signin = NewPlannerLLM(custom, installed);
  ASSERT_TRUE(signin.ok()) << signin.error().Message();
  EXPECT_EQ((*signin)->Name(), "planner_claude_signin");
}

// A model that takes its time: Cancel ends the run at its next step, and
// whatever it still sends may be dropped; it never reaches a plan.
TEST_F(Planner, CancelStopsTheRunWhileTheModelIsThinking) {
  base::Signal asked;
  // The handler raises asked as soon as the request arrives, then holds its reply for 2s, so
  // Cancel lands while the request is still in flight.
  host_->Route("POST", "/v1/chat/completions", [&](const testhost::Request&) {
    asked.Raise();
    std::this_thread::sleep_for(2s);
    return ModelAPI::ChatAnswer("```json\n" + std::string(kPlan) + "\n```");
  });
  auto rt = New("orchestrator_planner", Cfg("loop", "openai"));
  ASSERT_TRUE(rt.ok());
  auto h = (*rt)->Start(base::Context::Background(), "run-1", Invoke("plan it"));
  ASSERT_TRUE(h.ok());
  // Waiting for the request to reach the host ensures cancellation cannot come before the model is
  // called.
  ASSERT_TRUE(asked.WaitFor(20s));
  // Cancel is called twice, and the repeated call must succeed as well.
  EXPECT_FALSE((*h)->Cancel());
  EXPECT_FALSE((*h)->Cancel());
  auto r = Drain(**h);
  EXPECT_FALSE(r.card);
  EXPECT_FALSE(r.finish);
  // The reply that arrives after cancellation must not produce a plan file.
  EXPECT_TRUE(PlanFiles().empty());
}

// A fenced body is taken when present, and otherwise the braced object is cut out of the
// surrounding prose. A fence with no newline after its opening is an error. A closing brace that
// comes before any opening one counts as no object.
TEST(PlanParsing, ExtractJSON) {
  struct Case {
    std::string in, out, err;
  } cases[] = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}", ""},
      {"  ```\n{\"a\":{\"b\":2}}```  ", "{\"a\":{\"b\":2}}", ""},
      {"Plan: {\"a\":1} done", "{\"a\":1}", ""},
      {"```json {\"a\":1}```", "", "code fence has no body"},
      {"no object here", "", "JSON object not found"},
      {"} backwards {", "", "JSON object not found"},
  };
  // Each case expects either the extracted text or the exact error message, never both.
  for (const auto& c : cases) {
    auto r = ExtractJSON(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// A well-formed UUID is kept as given, braces included, while "plan-1" is replaced by a new
// 36-character ID. The title and priority are trimmed, "High" comes back empty while "low" and
// "urgent" are kept, and negative or absent minutes become 0.
TEST(PlanParsing, IdsPriorityAndMinutes) {
  auto parse = [](const std::string& fields) {
    return ParseOrchestrationPlan(R"({"title":" T ","goal":"G","tasks":[{"title":"x"}])" + fields + "}", "c");
  };
  struct Case {
    std::string fields;
    std::string id;  // empty: a fresh UUID
    std::string priority;
    int64_t minutes;
  } cases[] = {
      {R"(,"id":"0b8f3c1e-3f7a-4b8e-9c1d-2a3b4c5d6e7f","priority":"low","estimatedMinutes":5)",
       "0b8f3c1e-3f7a-4b8e-9c1d-2a3b4c5d6e7f", "low", 5},
      {R"(,"id":"{0b8f3c1e-3f7a-4b8e-9c1d-2a3b4c5d6e7f}","priority":"High","estimatedMinutes":-5)",
       "{0b8f3c1e-3f7a-4b8e-9c1d-2a3b4c5d6e7f}", "", 0},
      {R"(,"id":"plan-1","priority":" urgent ")", "", "urgent", 0},
  };
  for (const auto& c : cases) {
    // Every parsed plan starts as a draft with pending tasks and the channel passed in.
    auto s = parse(c.fields);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    if (c.id.empty()) {
      EXPECT_EQ(s->Plan.ID.size(), 36u);
      EXPECT_NE(s->Plan.ID, "plan-1");
    } else {
      EXPECT_EQ(s->Plan.ID, c.id);
    }
    EXPECT_EQ(s->Plan.Title, "T");
    EXPECT_EQ(s->Plan.Priority, c.priority);
    EXPECT_EQ(s->Plan.EstimatedMinutes, c.minutes);
    EXPECT_EQ(s->Status, "draft");
    EXPECT_EQ(s->Plan.ChannelID, "c");
    EXPECT_EQ(s->Plan.Tasks[0].Status, "pending");
  }
  // A goal of only whitespace counts as empty.
  auto missing = ParseOrchestrationPlan(R"({"title":"T","goal":" ","tasks":[{"title":"x"}]})", "c");
  EXPECT_EQ(missing.error().Message(), "planner plan requires non-empty title and goal");
  auto untitled = ParseOrchestrationPlan(R"({"title":"T","goal":"G","tasks":[{"title":"x"},{"id":"b"}]})", "c");
  // Task positions in error messages are 1-based, so the second task is reported as "task 2".
  EXPECT_EQ(untitled.error().Message(), "planner task 2 requires a title");
}

TEST(PlanStore, SaveRefusesBadIdsAndReplacesWholeFiles) {
  TempDir dir;
  std::string root = base::JoinPath(dir.path(), "nested/plans");
  OrchestrationPlanStore store(root);
  // IDs are checked before anything touches the disk. Spaces, dots, slashes, a leading dash, the
  // empty ID and 65 characters are refused, while 64 characters are accepted below.
  for (const std::string& id : std::vector<std::string>{"has space", "a.b", "a/b", "../up", std::string(65, 'a'), "", "-lead"}) {
    OrchestrationPlanState s;
    s.Plan.ID = id;
    auto err = store.Save(s);
    ASSERT_TRUE(err) << id;
    EXPECT_EQ(err.Message(), base::Sprintf("orchestration store: invalid plan id %q", id));
  }
  EXPECT_FALSE(base::FileExists(root));  // nothing written, not even the folder

  OrchestrationPlanState s;
  s.Plan.ID = std::string(64, 'p');
  s.Status = "draft";
  // Saving the same ID twice replaces the file, so only the second state remains under one name.
  ASSERT_FALSE(store.Save(s));
  s.Status = "needs_approval";
  s.UpdatedAt = "2026-01-02T03:04:05Z";
  ASSERT_FALSE(store.Save(s));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root)) names.push_back(e.path().filename().string());
  ASSERT_EQ(names, std::vector<std::string>{s.Plan.ID + ".jsonl"});  // no temp file left behind
  auto doc = nlohmann::json::parse(*base::ReadFile(base::JoinPath(root, names[0])));
  EXPECT_EQ(doc["status"], "needs_approval");
  EXPECT_EQ(doc["updatedAt"], "2026-01-02T03:04:05Z");
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  // The store creates the folder, together with its missing parent, with mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(store.ListIDs(), std::vector<std::string>{s.Plan.ID});
}

TEST(PlanStore, EmptyUpdateTimeIsTheTimeOfTheSave) {
  TempDir dir;
  OrchestrationPlanStore store(dir.path());
  OrchestrationPlanState s;
  s.Plan.ID = "p1";
  auto before = base::Time::Now();
  // With UpdatedAt left empty, the store stamps the save time.
  ASSERT_FALSE(store.Save(s));
  auto doc = nlohmann::json::parse(*base::ReadFile(base::JoinPath(dir.path(), "p1.jsonl")));
  auto at = base::ParseRFC3339(doc["updatedAt"].get<std::string>());
  ASSERT_TRUE(at.ok());
  // before was taken ahead of the save, so the stored time must not be earlier than it.
  EXPECT_GE(*at, before);
}

// The sign-in path through the real Claude Code, answering from the test
// host's Messages API: the one-shot completion as the planner calls it,
// with the loopback endpoint and a key of the test's own standing in for
// the user's sign-in.
TEST_F(Planner, SignInPathThroughTheRealClaudeCode) {
  std::string claude;
  // The program path comes from CORUND_CLAUDE_BIN, or else from CORUND_PEERS_DIR or a fixed cache
  // folder.
  if (const char* env = std::getenv("CORUND_CLAUDE_BIN"); env && *env) claude = env;
  if (claude.empty()) {
    const char* peers = std::getenv("CORUND_PEERS_DIR");
    claude = std::string(peers && *peers ? peers : "/var/cache/corund-peers") + "/claude-code/bin/claude";
  }
  // The test is skipped rather than failed when no executable program is there.
  if (::access(claude.c_str(), X_OK) != 0) GTEST_SKIP() << "Claude Code is not installed at " << claude;
  testhost::MessagesAPI api(*host_);
  // The model gives one streamed text turn, and StreamedCalls later checks that the program asked
  // exactly once.
  api.Push(testhost::MessagesAPI::TextTurn("```json\n" + std::string(kPlan) + "\n```"));
  std::string home = base::JoinPath(dir_.path(), "home");
  ASSERT_FALSE(base::MkdirAll(home + "/.config"));

  // LookPath ignores the name it is given and always returns the found path.
  claude_.LookPath = [claude](const std::string&) -> base::Result<std::string> { return claude; };
  std::string url = host_->URL();
  claude_.Runner = [url, home](const base::Context& c, const std::string& program,
                               const std::vector<std::string>& args, const std::string& dir,
                               std::vector<std::string> env, const std::string& in,
                               const std::shared_ptr<const platform::Confinement>& confinement) {
    // HOME is redirected to a fresh folder inside the test directory, so the run does not use the
    // real home.
    for (auto& e : env)
      if (e.rfind("HOME=", 0) == 0) e = "HOME=" + home;
    // The program is pointed at the test host with a placeholder key, with auto-update and
    // nonessential traffic switched off.
    env.push_back("ANTHROPIC_BASE_URL=" + url);
    env.push_back("ANTHROPIC_API_KEY=dummy");
    env.push_back("DISABLE_AUTOUPDATER=1");
    env.push_back("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1");
    return RunOneShotProcess(c, program, args, dir, env, in, confinement);
  };
  Config cfg;
  cfg.Provider = "anthropic";
  // No base URL and an unset key variable leave no key, so planning goes through the program set
  // above.
  cfg.APIKeyEnv = "PLANNER_UNSET_KEY";
  cfg.OrchestrationDir = base::JoinPath(dir_.path(), "plans");
  auto r = Plan(cfg);
  ASSERT_EQ(r.error, "");
  ASSERT_TRUE(r.card);
  EXPECT_EQ(r.card->Title, "Add a sign-in page");
  // One plan file and one model call show the whole run went through the program exactly once.
  EXPECT_EQ(api.StreamedCalls(), 1);
  EXPECT_EQ(PlanFiles().size(), 1u);
}

}  // namespace
}  // namespace runtimes
