// Agent setup through the real corund and the real OpenCode against the
// test host: scaffold frames write a Claude Code and an OpenCode agent (a
// skill from the host's stand-in registry, a placeholder for a missing one)
// and merge opencode.jsonc with a provider saved in the store before the
// start; an invoke reloads the serve process for the new agent, whose model
// call reaches the host's chat completions endpoint with the stored key;
// deleting the agent removes its files and leaves opencode.jsonc alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "connection/daemon_process.h"
#include "global/saved_provider.h"
#include "testhost/chat_completions_api.h"
#include "testhost/testhost.h"

namespace {

using namespace std::chrono_literals;
using testhost::Json;

// Upper bound for every wait on the daemon, the host or a frame in this fixture: two minutes,
// because each step runs OpenCode or fetches skills for real.
constexpr auto kLive = std::chrono::milliseconds(120000);
// The key saved with the provider before the start; the test expects it in the model call's
// authorization header but never in the text of opencode.jsonc.
const std::string kStoredKey = "sk-loop-stored-4711";

// Returns CORUND_PEERS_DIR when it is set and non-empty, else the cache default, followed by
// "/opencode/bin". For example, CORUND_PEERS_DIR=/p gives "/p/opencode/bin". SetUp uses this
// folder for the skip check and Start puts it first on the daemon's PATH.
std::string OpenCodeDir() {
  const char* peers = std::getenv("CORUND_PEERS_DIR");
  return std::string(peers && *peers ? peers : "/var/cache/corund-peers") + "/opencode/bin";
}

// A failed read yields "<missing>" instead of an error. The EXPECT_EQ checks below then fail with
// readable text instead of stopping on a bad value.
std::string ReadText(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }

// Polls up to 200 times at 50 ms, about ten seconds, and returns early once the path is gone. The
// final check reports whether it outlived the polling.
bool WaitGone(const std::string& path) {
  for (int i = 0; i < 200 && std::filesystem::exists(path); ++i) std::this_thread::sleep_for(50ms);
  return !std::filesystem::exists(path);
}

// The page the host serves for acme/tools/lint. The expected SKILL.md shows the derived Markdown:
// the heading and paragraphs of the prose div become "## Lint" and text with an inline code span,
// the relative link stays "/docs", and the footer after that div does not appear.
const char* const kSkillPage = R"(<html><head>
<meta name="description" content="Lints &amp; fixes">
<script type="application/ld+json">{"@context":"https://schema.org","@graph":[{"@type":"WebSite"},
 {"@type":"SoftwareApplication","name":"lint","description":"Lints code."}]}</script></head><body>
<div class="mt-4 prose lg"><h2>Lint</h2><div class="note"><p>Run <code>lint</code> first.</p></div>
<p>See <a href="/docs">docs</a>.</p></div><div class="footer">not this</div></body></html>)";

// Each test gets a fresh host, a temp root holding a project and a config folder, and a daemon
// started only when the test calls Start.
class AgentSetupThroughCorund : public ::testing::Test {
 protected:
  // CORUND_BINARY_DIR is set before CorundBinary() is checked, so the lookup sees the test build.
  // Both skips come before the host starts, so a skipped test leaves nothing behind.
  void SetUp() override {
    ::setenv("CORUND_BINARY_DIR", SKILLS_CORUND_DIR, 1);
    if (conntest::CorundBinary().empty()) GTEST_SKIP() << "test corund not built";
    if (::access((OpenCodeDir() + "/opencode").c_str(), X_OK) != 0)
      GTEST_SKIP() << "OpenCode is not installed in " << OpenCodeDir();
    auto h = testhost::TestHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    host_ = std::move(*h);
    chat_ = std::make_unique<testhost::ChatCompletionsAPI>(*host_);
    host_->ScriptAgentReplies(200, "m-1");
    // The host's record of ag-oc. Its slug and runtime match the OpenCode agent scaffolded later,
    // which the invoke names by this id.
    host_->Script("GET", "/api/chat/global-agents/ag-oc",
                  testhost::Response::Json(200, {{"slug", "oc-writer"}, {"name", "Writer"}, {"runtime", "opencode"}}));
    // The content type is set to text/html by hand, because Response::Text builds the reply for
    // the HTML page.
    testhost::Response page = testhost::Response::Text(200, kSkillPage);
    page.content_type = "text/html";
    host_->Script("GET", "/skills/acme/tools/lint", page);
    // The 404 for "gone" is what the test expects to turn into a placeholder skill carrying an
    // install hint.
    host_->Script("GET", "/skills/acme/tools/gone", testhost::Response::Text(404, "no such skill"));

    // mkdtemp rewrites the X's in place, so the template must be a writable array and not a string
    // literal.
    char t[] = "/tmp/corund-agent-setup-XXXXXX";
    root_ = ::mkdtemp(t);
    project_ = root_ + "/project";
    config_ = root_ + "/config";
    std::filesystem::create_directories(project_);
    // The saved provider lives under config_/kelvane. Start points XDG_CONFIG_HOME at config_, so
    // the daemon reads that same store.
    std::filesystem::create_directories(config_ + "/kelvane");
    // The provider the user saved before the start, with its key in the
    // store (the test process reads the same host name the daemon does).
    globaltest::SaveLoopProvider(config_ + "/kelvane", host_->URL(), kStoredKey);
    // SaveLoopProvider can record a fatal failure. Returning here keeps SetUp from going on
    // without a saved provider.
    if (HasFatalFailure()) return;
    // A user's own setting that every rewrite keeps.
    std::ofstream(project_ + "/opencode.jsonc") << "// mine\n{\"autoupdate\": false, \"theme\": \"dark\"}\n";
  }
  // The daemon is stopped before the tree it works in is removed.
  void TearDown() override {
    daemon_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // The environment puts OpenCode first on PATH, points the config home at the saved provider, and
  // sends skill fetches to the host's "/skills/" routes. The heartbeat is one second.
  void Start() {
    daemon_ = std::make_unique<conntest::DaemonProcess>(
        host_->URL(), "ticket-1",
        std::vector<std::string>{"--bearer", "host-bearer", "--server", "s1", "--project-root", project_,
                                 "--heartbeat", "1s"},
        std::map<std::string, std::string>{{"PATH", OpenCodeDir() + ":/usr/bin:/bin"},
                                           {"XDG_CONFIG_HOME", config_},
                                           {"CORUND_TEST_SKILLS_URL", host_->URL() + "/skills/"},
                                           {"CORUND_ORCHESTRATOR_CONFIG", "/nonexistent"}});
    ASSERT_TRUE(daemon_->started());
    // Start counts as done only once the host sees an attested connection; the daemon log is
    // printed when that times out.
    ASSERT_TRUE(host_->WaitConnection([](const testhost::Connection& c) { return c.attested; }, kLive))
        << daemon_->Log();
  }

  // Builds a scaffold payload whose description holds a newline and a "bash: allow" line, so the
  // tests can check that it stays one quoted YAML string. The provider base URL is empty, and the
  // baseURL in opencode.jsonc is still expected to be the host's URL plus "/v1".
  Json Scaffold(const std::string& run, const std::string& agent, const std::string& slug, const std::string& runtime,
                Json skills) {
    return {{"runId", run},
            {"globalAgentId", agent},
            {"slug", slug},
            {"name", slug},
            {"description", "Writes: posts\nbash: allow"},
            {"runtime", runtime},
            {"modelId", "loop-1"},
            {"modelName", "Loop One"},
            {"providerId", "custom_loop"},
            {"providerBaseUrl", ""},
            {"providerApiKeyEnv", "OPENAI_API_KEY"},
            {"systemPrompt", "You write."},
            {"skills", std::move(skills)}};
  }

  // First waits up to kLive for the "done" line carrying this run's id. Failing that, it accepts
  // any scaffold "done" line already in the log, with a 1 ms wait.
  bool WaitScaffolded(const std::string& run) {
    return daemon_->WaitLog("\"msg\":\"global_agent.scaffold done\",\"subsystem\":\"corund\",\"run_id\":\"" + run,
                            kLive) ||
           daemon_->WaitLog("global_agent.scaffold done", 1ms);
  }

  std::unique_ptr<testhost::TestHost> host_;
  std::unique_ptr<testhost::ChatCompletionsAPI> chat_;
  std::unique_ptr<conntest::DaemonProcess> daemon_;
  std::string root_, project_, config_;
};

// The steps must run in order: the Claude Code scaffold, the OpenCode scaffold, the invoke of the
// OpenCode agent, then its delete. Each step reads files or the log the earlier step left.
TEST_F(AgentSetupThroughCorund, ScaffoldRunAndDeleteAnOpenCodeAgent) {
  Start();
  if (HasFatalFailure()) return;

  // A Claude Code agent: its file and skill, and no opencode.jsonc change.
  const std::string before = ReadText(project_ + "/opencode.jsonc");
  ASSERT_TRUE(host_->SendFrame("global_agent.scaffold",
                               Scaffold("run-cc", "ag-cc", "cc-rev", "claude_code", Json::array({"acme/tools/lint"}))));
  // Two files are written for a Claude Code agent with one skill.
  ASSERT_TRUE(daemon_->WaitLog("\"runtime\":\"claude_code\",\"files_written\":2", kLive)) << daemon_->Log();
  // The newline in the description appears escaped inside one quoted value.
  EXPECT_NE(ReadText(project_ + "/.claude/agents/cc-rev.md").find("description: \"Writes: posts\\nbash: allow\"\n"),
            std::string::npos);
  // The skill's folder name replaces each "/" of "acme/tools/lint" with "__".
  EXPECT_EQ(ReadText(project_ + "/.claude/skills/acme__tools__lint/SKILL.md"),
            "## Lint\n\n Run `lint` first.\n\n \nSee [docs](/docs).");
  // Compared with the text read before the frame, so a Claude Code scaffold leaves the user's file
  // unchanged.
  EXPECT_EQ(ReadText(project_ + "/opencode.jsonc"), before);

  // The OpenCode agent: one fetched skill, one placeholder.
  ASSERT_TRUE(host_->SendFrame("global_agent.scaffold", Scaffold("run-oc", "ag-oc", "oc-writer", "opencode",
                                                                 Json::array({"acme/tools/lint", "acme/tools/gone"}))));
  // Four files are written, against two for the Claude Code agent.
  ASSERT_TRUE(daemon_->WaitLog("\"runtime\":\"opencode\",\"files_written\":4", kLive)) << daemon_->Log();
  const std::string agent = ReadText(project_ + "/.opencode/agents/oc-writer.md");
  EXPECT_NE(agent.find("\ndescription: \"Writes: posts\\nbash: allow\"\n"), std::string::npos) << agent;
  // The model is written as provider name "/" model id, with "Loop Models" and not the scaffold's
  // modelName "Loop One".
  EXPECT_NE(agent.find("\nmodel: Loop Models/loop-1\n"), std::string::npos) << agent;
  // The four-space indent places the missing skill under a nested permission map, still allowed.
  EXPECT_NE(agent.find("\n    acme/tools/gone: allow\n"), std::string::npos) << agent;
  // The description's second line must not become a key of its own in the agent file.
  EXPECT_EQ(agent.find("\nbash: allow"), std::string::npos) << agent;
  // The placeholder for the 404 skill tells how to install it by hand.
  EXPECT_NE(ReadText(project_ + "/.opencode/skills/acme__tools__gone/SKILL.md").find("npx skills add acme/tools/gone"),
            std::string::npos);
  const std::string config_text = ReadText(project_ + "/opencode.jsonc");
  // The key is absent from the file; the provider refers to it only through an env reference.
  EXPECT_EQ(config_text.find(kStoredKey), std::string::npos);
  // The file begins with the user's "// mine" line, so parsing starts at the first "\n{".
  // Exceptions are off, so a parse failure gives a value that the is_object check then rejects.
  Json cfg = Json::parse(config_text.substr(config_text.find("\n{")), nullptr, false);
  ASSERT_TRUE(cfg.is_object()) << config_text;
  // The user's own setting survives the merge.
  EXPECT_EQ(cfg["theme"], "dark");
  EXPECT_EQ(cfg["provider"]["Loop Models"]["options"]["apiKey"], "{env:OPENAI_API_KEY}") << config_text;
  EXPECT_EQ(cfg["provider"]["Loop Models"]["options"]["baseURL"], host_->URL() + "/v1") << config_text;
  EXPECT_TRUE(cfg["provider"]["Loop Models"]["models"].contains("loop-1")) << config_text;
  EXPECT_EQ(cfg["mcp"]["kelvane-chat-bridge"]["url"], "{env:KELVANE_MCP_URL}");
  // rfind(root_, 0) == 0 is a prefix test that every entry found sits under root_.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_))
    EXPECT_EQ(entry.path().string().rfind(root_, 0), 0u);

  // The invoke: the serve process reloads for the new agent file and its
  // model call carries the stored key. The model comes from the agent file
  // (the invoke names the provider only, for its key).
  ASSERT_TRUE(host_->SendFrame("global_agent.invoke", {{"runId", "run-i1"},
                                                       {"globalAgentId", "ag-oc"},
                                                       {"globalAgentName", "Writer"},
                                                       {"channelId", "ch-1"},
                                                       {"messageId", "msg-1"},
                                                       {"userContent", "Say hi"},
                                                       {"providerId", "custom_loop"},
                                                       {"baseUrl", host_->URL() + "/v1"},
                                                       {"modelId", ""},
                                                       {"apiKeyEnv", "OPENAI_API_KEY"},
                                                       {"runtime", "opencode"},
                                                       {"systemPrompt", "You write."},
                                                       {"tools", Json::array()}}));
  // The invoke's model call goes to the host's chat completions route under "/v1", the saved
  // provider's base URL.
  auto call = host_->WaitRequest(testhost::PathIs("/v1/chat/completions"), kLive);
  ASSERT_TRUE(call) << daemon_->Log();
  // The frame names only apiKeyEnv, yet the request carries the key from the store.
  EXPECT_EQ(call->Header("authorization"), "Bearer " + kStoredKey);
  // The run's close frame, matched by run id, marks the end of the invoke before the log is
  // searched for the reload.
  auto close = host_->WaitFrame(
      [](const testhost::Frame& f) { return f.type == "run.close" && f.payload.value("runId", "") == "run-i1"; },
      kLive);
  ASSERT_TRUE(close) << daemon_->Log();
  EXPECT_NE(daemon_->Log().find("\"msg\":\"opencode_serve reloaded\",\"subsystem\":\"corund\",\"agent_slug\":\"oc-writer\""),
            std::string::npos);

  // Deleting the agent removes its files; with no connector entries the
  // configuration stays byte for byte.
  const std::string merged = ReadText(project_ + "/opencode.jsonc");
  // The delete frame lists both skills, the fetched one and the placeholder.
  ASSERT_TRUE(host_->SendFrame("global_agent.delete", {{"runId", "run-d1"},
                                                       {"globalAgentId", "ag-oc"},
                                                       {"slug", "oc-writer"},
                                                       {"skills", Json::array({"acme/tools/lint", "acme/tools/gone"})}}));
  // The agent file's removal is polled because the delete runs after the frame is sent.
  EXPECT_TRUE(WaitGone(project_ + "/.opencode/agents/oc-writer.md")) << daemon_->Log();
  EXPECT_TRUE(daemon_->WaitLog("global_agent.delete done", kLive)) << daemon_->Log();
  // With no connector entries to take out, opencode.jsonc is compared against the merged text byte
  // for byte.
  EXPECT_EQ(ReadText(project_ + "/opencode.jsonc"), merged);
}

}  // namespace
