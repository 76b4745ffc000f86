// Connectors through the real corund, the real OpenCode and the real
// Claude Code against the test host, whose remote MCP stand-in records
// every request with its headers: an OpenCode agent scaffolded with a
// remote connector reaches the stand-in with the secret the host stored
// (opencode.jsonc names it only as a variable, and a changed secret
// replaces the serve process on the next invoke); a Claude Code agent with
// the same connector reaches it through its per-run MCP file; both prompts
// list the connected app, each runtime's skills folder holds the
// connector's skill, and deleting the agents removes both.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "connection/daemon_process.h"
#include "connectors/guides.h"
#include "connectors/registry.h"
#include "global/real_claude.h"
#include "global/saved_provider.h"
#include "testhost/chat_completions_api.h"
#include "testhost/mcp_server.h"
#include "testhost/messages_api.h"
#include "testhost/testhost.h"

namespace {

using namespace std::chrono_literals;
using globaltest::kLiveWait;
using testhost::Json;

const std::string kStoredKey = "sk-conn-stored-4711";

// Uses CORUND_PEERS_DIR when it is set and non-empty, else /var/cache/corund-peers; SetUp skips
// unless an executable opencode sits in this bin folder, and Start puts the folder first on the
// daemon's PATH.
std::string OpenCodeDir() {
  const char* peers = std::getenv("CORUND_PEERS_DIR");
  return std::string(peers && *peers ? peers : "/var/cache/corund-peers") + "/opencode/bin";
}

// An unreadable file reads as "<missing>", so a failed find() prints that marker instead of an
// empty string.
std::string ReadText(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }

// Polls up to 200 times at 50 ms (about 10 s), because the daemon handles delete frames on its own
// time; the last exists() check decides, so a file removed during the final sleep still counts as
// gone.
bool WaitGone(const std::string& path) {
  for (int i = 0; i < 200 && std::filesystem::exists(path); ++i) std::this_thread::sleep_for(50ms);
  return !std::filesystem::exists(path);
}

class ConnectorsThroughCorund : public ::testing::Test {
 protected:
  void SetUp() override {
    // The checks run in order (corund binary, opencode, claude), so a skip names the first missing
    // program.
    if (conntest::CorundBinary().empty()) GTEST_SKIP() << "corund binary not built (CORUND_BINARY_DIR)";
    if (::access((OpenCodeDir() + "/opencode").c_str(), X_OK) != 0)
      GTEST_SKIP() << "OpenCode is not installed in " << OpenCodeDir();
    claude_ = globaltest::RealClaude();
    if (::access(claude_.c_str(), X_OK) != 0) GTEST_SKIP() << "Claude Code is not installed at " << claude_;
    auto h = testhost::TestHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    host_ = std::move(*h);
    chat_ = std::make_unique<testhost::ChatCompletionsAPI>(*host_);
    messages_ = std::make_unique<testhost::MessagesAPI>(*host_);
    linear_ = std::make_unique<testhost::RemoteMCPServer>(*host_, "/mcp/linear",
                                                          std::vector<std::string>{"list_issues", "create_issue"});
    host_->ScriptAgentReplies(200, "m-1");
    host_->Script("GET", "/api/chat/global-agents/ag-oc",
                  testhost::Response::Json(200, {{"slug", "oc-lin"}, {"name", "Planner"}, {"runtime", "opencode"}}));
    // Only the ag-cc lookup carries providerBaseUrl, set to the host's own URL.
    host_->Script("GET", "/api/chat/global-agents/ag-cc",
                  testhost::Response::Json(200, {{"slug", "cc-lin"},
                                                 {"name", "Tracker"},
                                                 {"runtime", "claude_code"},
                                                 {"providerBaseUrl", host_->URL()}}));

    // mkdtemp rewrites the XXXXXX in this writable array, so each test has its own root; TearDown
    // removes the whole tree.
    char t[] = "/tmp/corund-connectors-XXXXXX";
    root_ = ::mkdtemp(t);
    project_ = root_ + "/project";
    config_ = root_ + "/config";
    std::filesystem::create_directories(project_);
    std::filesystem::create_directories(config_ + "/kelvane");
    // Start points XDG_CONFIG_HOME at config_, so the daemon finds the provider saved under
    // config_/kelvane.
    globaltest::SaveLoopProvider(config_ + "/kelvane", host_->URL(), kStoredKey);
  }
  void TearDown() override {
    daemon_.reset();
    // root_ is still empty when SetUp skipped before mkdtemp, and then nothing is removed.
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  void Start() {
    // The daemon sees only these folders (opencode's, claude's, then /usr/bin and /bin) and none
    // of the caller's PATH.
    const std::string path = OpenCodeDir() + ":" + std::filesystem::path(claude_).parent_path().string() + ":/usr/bin:/bin";
    daemon_ = std::make_unique<conntest::DaemonProcess>(
        host_->URL(), "ticket-1",
        std::vector<std::string>{"--bearer", "host-bearer", "--server", "s1", "--project-root", project_,
                                 "--heartbeat", "1s", "--mcp-port", "0"},
        std::map<std::string, std::string>{{"PATH", path},
                                           {"XDG_CONFIG_HOME", config_},
                                           {"ANTHROPIC_API_KEY", "dummy"},
                                           {"CORUND_ORCHESTRATOR_CONFIG", "/nonexistent"}});
    ASSERT_TRUE(daemon_->started());
    // Waiting for an attested connection means every frame a test sends after Start reaches a
    // daemon that has finished attesting.
    ASSERT_TRUE(host_->WaitConnection([](const testhost::Connection& c) { return c.attested; }, kLiveWait))
        << daemon_->Log();
  }

  Json Connector() const {
    return {{"id", "conn-lin"},
            {"key", "Linear"},
            {"name", "Linear"},
            {"catalogId", "linear"},
            {"kind", "remote_mcp"},
            {"url", host_->URL() + "/mcp/linear"},
            {"secrets", Json::array({{{"name", "Authorization"}, {"target", "header"}, {"prefix", "Bearer "}}})}};
  }
  Json Scaffold(const std::string& run, const std::string& agent, const std::string& slug, const std::string& runtime,
                Json connectors = nullptr) const {
    // Null connectors means the one default Connector(); an explicit array, as in the second test,
    // replaces it completely.
    Json f = {{"runId", run},
              {"globalAgentId", agent},
              {"slug", slug},
              {"name", slug},
              {"description", "Plans work"},
              {"runtime", runtime},
              {"systemPrompt", "You plan."},
              {"connectors", connectors.is_null() ? Json::array({Connector()}) : connectors}};
    // Only opencode agents get model and provider fields: custom_loop, with an empty base URL and
    // OPENAI_API_KEY as the key variable.
    if (runtime == "opencode") {
      f["modelId"] = "loop-1";
      f["modelName"] = "Loop One";
      f["providerId"] = "custom_loop";
      f["providerBaseUrl"] = "";
      f["providerApiKeyEnv"] = "OPENAI_API_KEY";
    }
    return f;
  }
  void SetSecret(const std::string& value, const std::string& request) {
    ASSERT_TRUE(host_->SendFrame("connector.secret_set", {{"connectorId", "conn-lin"},
                                                          {"values", {{"Authorization", value}}},
                                                          {"requestId", request}}));
    // The reply is matched by requestId, so each call needs its own id (rq-1, rq-2, rq-3) and the
    // wait stays tied to this call's answer.
    auto resp = host_->WaitFrame(
        [&](const testhost::Frame& f) {
          return f.type == "connector.secret_set_resp" && f.payload.value("requestId", "") == request;
        },
        kLiveWait);
    ASSERT_TRUE(resp) << daemon_->Log();
    ASSERT_TRUE(resp->payload.value("ok", false)) << resp->payload.dump();
  }
  // Sends the invoke and returns without waiting. Opencode runs use custom_loop at host/v1;
  // claude_code runs get an empty provider and the bare host URL.
  void Invoke(const std::string& run, const std::string& agent, const std::string& runtime) {
    const bool oc = runtime == "opencode";
    ASSERT_TRUE(host_->SendFrame("global_agent.invoke", {{"runId", run},
                                                         {"globalAgentId", agent},
                                                         {"globalAgentName", oc ? "Planner" : "Tracker"},
                                                         {"channelId", "ch-1"},
                                                         {"messageId", "msg-" + run},
                                                         {"userContent", "What is on my plate?"},
                                                         {"providerId", oc ? "custom_loop" : ""},
                                                         {"baseUrl", oc ? host_->URL() + "/v1" : host_->URL()},
                                                         {"modelId", ""},
                                                         {"apiKeyEnv", oc ? "OPENAI_API_KEY" : ""},
                                                         {"runtime", runtime},
                                                         {"systemPrompt", "You plan."},
                                                         {"tools", Json::array()}}));
  }
  bool Closed(const std::string& run) {
    return host_
        ->WaitFrame([&](const testhost::Frame& f) { return f.type == "run.close" && f.payload.value("runId", "") == run; },
                    kLiveWait)
        .has_value();
  }
  // The stand-in's first request carrying this authorization after seq.
  std::optional<testhost::Request> ReachedWith(const std::string& authorization, int64_t after = 0) {
    return host_->WaitRequest(
        [&](const testhost::Request& r) {
          // seq > after skips requests already seen; the default 0 accepts the first matching
          // request of the whole test.
          return r.path == "/mcp/linear" && r.seq > after && r.Header("authorization") == authorization;
        },
        kLiveWait);
  }
  // What the stand-in received, for failure messages.
  std::string StandInLog() const {
    std::string out;
    for (const auto& r : host_->Requests())
      if (r.path == "/mcp/linear")
        out += r.method + " auth=" + r.Header("authorization") + " " + r.body.substr(0, 120) + "\n";
    return out.empty() ? "the stand-in got no request\n" : out;
  }
  int64_t LastSeq() const {
    auto all = host_->Requests();
    // Returns 0 when no request exists yet, which makes it a baseline that accepts everything.
    return all.empty() ? 0 : all.back().seq;
  }

  std::string claude_, root_, project_, config_;
  std::unique_ptr<testhost::TestHost> host_;
  std::unique_ptr<testhost::ChatCompletionsAPI> chat_;
  std::unique_ptr<testhost::MessagesAPI> messages_;
  std::unique_ptr<testhost::RemoteMCPServer> linear_;
  std::unique_ptr<conntest::DaemonProcess> daemon_;
};

TEST_F(ConnectorsThroughCorund, ARemoteConnectorReachesBothAgentPrograms) {
  Start();
  if (HasFatalFailure()) return;

  // The OpenCode agent: its connector entry names the secret's variable.
  ASSERT_TRUE(host_->SendFrame("global_agent.scaffold", Scaffold("run-s1", "ag-oc", "oc-lin", "opencode")));
  // Per the daemon log, an opencode scaffold writes 3 files, while the claude_code scaffold below
  // writes 2.
  ASSERT_TRUE(daemon_->WaitLog("\"runtime\":\"opencode\",\"files_written\":3", kLiveWait)) << daemon_->Log();
  // Only Key is set, which is all ConnectorSkillName is given here besides the slug when it forms
  // the skill folder path.
  agentproto::ScaffoldConnector linear;
  linear.Key = "Linear";
  const std::string oc_skill =
      project_ + "/.opencode/skills/" + connectors::ConnectorSkillName("oc-lin", linear) + "/SKILL.md";
  EXPECT_NE(ReadText(oc_skill).find("# kelvane-connector-skill-of: ag-oc\n"), std::string::npos);
  const std::string agent_file = ReadText(project_ + "/.opencode/agents/oc-lin.md");
  // The wildcard allows every tool of the connector, while create_issue alone is set to ask.
  EXPECT_NE(agent_file.find("  \"kvc_oc-lin_linear_*\": allow\n"), std::string::npos) << agent_file;
  EXPECT_NE(agent_file.find("  \"kvc_oc-lin_linear_create_issue\": ask\n"), std::string::npos) << agent_file;

  SetSecret("lin-secret-9", "rq-1");
  Invoke("run-o1", "ag-oc", "opencode");
  auto oc_call = ReachedWith("Bearer lin-secret-9");
  ASSERT_TRUE(oc_call) << StandInLog() << daemon_->Log();
  auto completion = host_->WaitRequest(testhost::PathIs("/v1/chat/completions"), kLiveWait);
  ASSERT_TRUE(completion) << daemon_->Log();
  ASSERT_TRUE(Closed("run-o1")) << daemon_->Log();
  // The prompt lists the app under OpenCode's tool names, and OpenCode
  // offers the stand-in's tools to the model.
  EXPECT_NE(completion->body.find("## Your connected apps"), std::string::npos) << completion->body;
  EXPECT_NE(completion->body.find("Tools: `kvc_oc-lin_linear_*`"), std::string::npos) << completion->body;
  EXPECT_NE(completion->body.find("linear_list_issues"), std::string::npos) << completion->body;
  const std::string config_text = ReadText(project_ + "/opencode.jsonc");
  // The secret must not appear in opencode.jsonc itself; the entry refers to an environment
  // variable instead.
  EXPECT_EQ(config_text.find("lin-secret"), std::string::npos) << config_text;
  // Parsing starts at the first line that opens with "{", skipping any text before the object.
  // With exceptions off, a parse failure gives a discarded value, and the checks below then fail
  // rather than throw.
  Json cfg = Json::parse(config_text.substr(config_text.find("\n{")), nullptr, false);
  EXPECT_EQ(cfg["mcp"]["kvc_oc-lin_linear"]["headers"]["Authorization"],
            "Bearer {env:KVC_OC_LIN_LINEAR_AUTHORIZATION}")
      << config_text;

  // A new secret alone (the agent file is unchanged) replaces the serve
  // process on the next invoke.
  SetSecret("lin-secret-10", "rq-2");
  // The baseline ensures the lin-secret-10 request comes from this second invoke's serve process.
  const int64_t before_second = LastSeq();
  Invoke("run-o2", "ag-oc", "opencode");
  EXPECT_TRUE(ReachedWith("Bearer lin-secret-10", before_second)) << StandInLog() << daemon_->Log();
  ASSERT_TRUE(Closed("run-o2")) << daemon_->Log();

  // The Claude Code agent with the same connector: a secret no OpenCode
  // process has seen, so the request that carries it is Claude Code's.
  ASSERT_TRUE(host_->SendFrame("global_agent.scaffold", Scaffold("run-s2", "ag-cc", "cc-lin", "claude_code")));
  ASSERT_TRUE(daemon_->WaitLog("\"runtime\":\"claude_code\",\"files_written\":2", kLiveWait)) << daemon_->Log();
  const std::string cc_skill =
      project_ + "/.claude/skills/" + connectors::ConnectorSkillName("cc-lin", linear) + "/SKILL.md";
  EXPECT_NE(ReadText(cc_skill).find("`mcp__linear__<tool>`"), std::string::npos);
  SetSecret("lin-secret-11", "rq-3");
  // One queued text turn lets the claude_code run answer once and close without calling any tool.
  messages_->Push(testhost::MessagesAPI::TextTurn("Nothing urgent."));
  const int64_t before_claude = LastSeq();
  Invoke("run-c1", "ag-cc", "claude_code");
  EXPECT_TRUE(ReachedWith("Bearer lin-secret-11", before_claude)) << StandInLog() << daemon_->Log();
  // Only a messages request after the baseline counts, so the prompt checked below is this run's.
  auto model = host_->WaitRequest(
      [&](const testhost::Request& r) { return r.path == "/v1/messages" && r.seq > before_claude; }, kLiveWait);
  ASSERT_TRUE(model) << daemon_->Log();
  ASSERT_TRUE(Closed("run-c1")) << daemon_->Log();
  EXPECT_NE(model->body.find("## Your connected apps"), std::string::npos);
  EXPECT_NE(model->body.find("Tools: `mcp__linear__*`"), std::string::npos) << model->body.substr(0, 4000);
  EXPECT_NE(model->body.find("mcp__linear__list_issues"), std::string::npos);

  // Deleting the agents removes their connector skills and entries.
  ASSERT_TRUE(host_->SendFrame("global_agent.delete",
                               {{"runId", "run-d1"}, {"globalAgentId", "ag-oc"}, {"slug", "oc-lin"}}));
  ASSERT_TRUE(host_->SendFrame("global_agent.delete",
                               {{"runId", "run-d2"}, {"globalAgentId", "ag-cc"}, {"slug", "cc-lin"}}));
  // The skill folders of both runtimes must disappear, each under its own project subfolder.
  EXPECT_TRUE(WaitGone(oc_skill)) << daemon_->Log();
  EXPECT_TRUE(WaitGone(cc_skill)) << daemon_->Log();
  EXPECT_TRUE(daemon_->WaitLog("corund delete: removed agent connectors from opencode.jsonc", kLiveWait));
  EXPECT_EQ(ReadText(project_ + "/opencode.jsonc").find("kvc_oc-lin_linear"), std::string::npos);
}

// Agents a with connector b and a_b with connector x, scaffolded through
// corund: a's permission lines open none of a_b's tools, and each keeps its
// own skill folder.
TEST_F(ConnectorsThroughCorund, AgentsWhoseNamesRunIntoEachOtherStayApart) {
  Start();
  if (HasFatalFailure()) return;
  // Builds connector variants with catalogId "fetch", where key and name both equal the given key
  // and the id is conn-<key>.
  auto guided = [&](const std::string& key) {
    Json c = Connector();
    c["id"] = "conn-" + key;
    c["key"] = c["name"] = key;
    c["catalogId"] = "fetch";
    return c;
  };
  ASSERT_TRUE(host_->SendFrame("global_agent.scaffold",
                               Scaffold("run-sa", "ag-a", "a", "opencode", Json::array({guided("b")}))));
  ASSERT_TRUE(host_->SendFrame("global_agent.scaffold",
                               Scaffold("run-sab", "ag-ab", "a_b", "opencode", Json::array({guided("x")}))));
  agentproto::ScaffoldConnector b, x;
  b.Key = "b";
  x.Key = "x";
  const std::string a_skill = project_ + "/.opencode/skills/" + connectors::ConnectorSkillName("a", b) + "/SKILL.md";
  const std::string ab_skill = project_ + "/.opencode/skills/" + connectors::ConnectorSkillName("a_b", x) + "/SKILL.md";
  // Both scaffolds were sent without waiting, so this polls up to 300 × 100 ms (30 s) for the two
  // skills and a_b.md; the assertions below report whatever is still missing.
  for (int i = 0; i < 300 && !(base::FileExists(a_skill) && base::FileExists(ab_skill) &&
                               base::FileExists(project_ + "/.opencode/agents/a_b.md"));
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Slug a with key b and slug a_b with key x must still produce different skill folders.
  EXPECT_NE(a_skill, ab_skill);
  EXPECT_NE(ReadText(a_skill).find("# kelvane-connector-skill-of: ag-a\n"), std::string::npos) << daemon_->Log();
  EXPECT_NE(ReadText(ab_skill).find("# kelvane-connector-skill-of: ag-ab\n"), std::string::npos) << daemon_->Log();

  // A tool name that only agent a_b should reach.
  const std::string ab_tool = connectors::OpencodeServerName("a_b", "x") + "_fetch";
  const std::string a_file = ReadText(project_ + "/.opencode/agents/a.md");
  // This is a's own server pattern for connector b; the loop below checks that neither it nor any
  // other allow line of a.md is a prefix of a_b's tool.
  EXPECT_NE(a_file.find("  \"kvc_a_b_*\": allow\n"), std::string::npos) << a_file;
  // For each ": allow", the pattern runs from the quote before it; e.g. the line "kvc_a_b_*":
  // allow gives kvc_a_b_*.
  for (size_t at = a_file.find("\": allow"); at != std::string::npos; at = a_file.find("\": allow", at + 1)) {
    const size_t open = a_file.rfind('"', at - 1);
    std::string pattern = a_file.substr(open + 1, at - open - 1);
    // With the trailing * dropped, the glob becomes a plain prefix, e.g. kvc_a_b_, which must not
    // begin ab_tool.
    if (!pattern.empty() && pattern.back() == '*') pattern.pop_back();
    EXPECT_NE(ab_tool.rfind(pattern, 0), 0u) << "a's \"" << pattern << "*\" opens " << ab_tool;
  }
  // a_b.md in turn allows its own server's wildcard, built from the same OpencodeServerName("a_b",
  // "x").
  EXPECT_NE(ReadText(project_ + "/.opencode/agents/a_b.md")
                .find("  \"" + connectors::OpencodeServerName("a_b", "x") + "_*\": allow\n"),
            std::string::npos);
}

}  // namespace
