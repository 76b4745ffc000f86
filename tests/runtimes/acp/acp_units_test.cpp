// The ACP pieces one at a time: the catalogue, the JSON-RPC connection,
// the permission mapping, the update translator and model choice.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "agentproto/run.h"
#include "base/files.h"
#include "platform/fd.h"
#include "runtimes/acp/acp_catalogue.h"
#include "runtimes/acp/acp_conn.h"
#include "runtimes/acp/acp_models.h"
#include "runtimes/acp/acp_permission.h"
#include "runtimes/acp/acp_runtime.h"
#include "runtimes/acp/acp_translator.h"
#include "runtimes/acp/git_ssh_command.h"
#include "runtimes/claude_runtime_util.h"
#include "runtimes/edited_files.h"
#include "runtimes/file_image.h"
#include "runtimes/test_util.h"

namespace runtimes {
namespace {

using Value = base::json::Value;

// Parses JSON text into the Value type the ACP code uses, both for feeding inputs and for building
// expected wire messages.
Value J(std::string_view text) { return Value::parse(text); }

// ---- catalogue -------------------------------------------------------------

// A folder of stand-in programs put first on PATH for one test.
class FakePath {
 public:
  // Writes each named program as an executable shell script that exits 0, then replaces PATH with
  // only this folder, so lookups see nothing else.
  explicit FakePath(std::vector<std::string> programs) {
    for (const auto& p : programs) {
      std::string path = base::JoinPath(dir_.path(), p);
      std::ofstream(path) << "#!/bin/sh\nexit 0\n";
      ::chmod(path.c_str(), 0755);
    }
    const char* old = std::getenv("PATH");
    saved_ = old ? old : "";
    ::setenv("PATH", dir_.path().c_str(), 1);  // only the stand-ins
  }
  // Restores the saved PATH. A PATH that was unset before comes back as an empty string.
  ~FakePath() { ::setenv("PATH", saved_.c_str(), 1); }
  // Absolute path of a program inside the folder, for comparing with what resolution returns.
  std::string Of(const std::string& p) const { return base::JoinPath(dir_.path(), p); }

 private:
  TempDir dir_;
  std::string saved_;
};

TEST(ACPCatalogue, EntriesGiveTheirCommandLineEnvironmentAndHints) {
  ::setenv("ACP_TEST_API_KEY", "sk-test", 1);
  ProgramHelp::Options described;
  // Replaces running a program's help output. "new-gemini" lists --acp and every other program
  // lists only --experimental-acp, so the two gemini_cli cases pick different flags.
  described.probe = [](const std::string& program) {
    return std::pair<std::string, bool>{
        program == "new-gemini" ? "  --acp  Starts the agent in ACP mode" : "  --experimental-acp", true};
  };
  ProgramHelp help(described);
  Config keyed;
  keyed.APIKeyEnv = "ACP_TEST_API_KEY";
  keyed.BaseURL = "http://127.0.0.1:8080";  // a key outside the provider table goes only to this computer
  // The padded model shows up trimmed in the expected launch arguments.
  keyed.Model = "  gemini-2.5-flash ";
  struct Case {
    std::string id, display, install, login, program;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool model_at_launch;
  } cases[] = {
      {"gemini_cli", "Gemini CLI", "npm install -g @google/gemini-cli", "gemini", "new-gemini",
       {"--acp", "--model", "gemini-2.5-flash"},
       {{"GEMINI_API_KEY", "sk-test"}, {"ACP_TEST_API_KEY", "sk-test"}, {"GEMINI_CLI_TRUST_WORKSPACE", "true"},
        {"GIT_SSH_COMMAND", "ssh"}}, true},
      {"gemini_cli", "Gemini CLI", "npm install -g @google/gemini-cli", "gemini", "old-gemini",
       {"--experimental-acp", "--model", "gemini-2.5-flash"},
       {{"GEMINI_API_KEY", "sk-test"}, {"ACP_TEST_API_KEY", "sk-test"}, {"GEMINI_CLI_TRUST_WORKSPACE", "true"},
        {"GIT_SSH_COMMAND", "ssh"}}, true},
      {"cursor_cli", "Cursor CLI", "curl -fsS https://cursor.com/install | bash", "agent login", "agent", {"acp"},
       {{"CURSOR_API_KEY", "sk-test"}, {"ACP_TEST_API_KEY", "sk-test"}}, false},
      {"copilot_cli", "Copilot CLI", "npm install -g @github/copilot", "copilot (then /login)", "copilot",
       {"--acp", "--stdio"}, {}, false},
      {"kimi_code", "Kimi Code", "uv tool install --python 3.13 kimi-cli", "kimi (then /setup)", "kimi", {"acp"},
       {{"MOONSHOT_API_KEY", "sk-test"}, {"ACP_TEST_API_KEY", "sk-test"}}, false},
      {"kimi_cli", "Kimi Code", "uv tool install --python 3.13 kimi-cli", "kimi (then /setup)", "kimi", {"acp"},
       {{"MOONSHOT_API_KEY", "sk-test"}, {"ACP_TEST_API_KEY", "sk-test"}}, false},
      {"pi", "Pi", "npm install -g @earendil-works/pi-coding-agent pi-acp", "", "pi-acp", {},
       {{"ACP_TEST_API_KEY", "sk-test"}}, false},
      {"codex_cli", "Codex", "npm install -g @agentclientprotocol/codex-acp", "codex login", "codex-acp", {}, {},
       false},
  };
  // GIT_SSH_COMMAND is "ssh" in the gemini_cli cases because keyed has no WorkingDir, so there is
  // no project setting to read. Only those two cases pass the model at launch.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.program);
    const ACPLaunchSpec* spec = ACPSpecFor(c.id);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->Display, c.display);
    EXPECT_EQ(spec->Install, c.install);
    EXPECT_EQ(spec->Login, c.login);
    // Arguments depend on the resolved program name and on what its help text offers.
    EXPECT_EQ(spec->args(c.program, keyed, help), c.args);
    std::map<std::string, std::string> env;
    // An entry may have no env function. Those entries expect an empty map, as the copilot_cli and
    // codex_cli cases do.
    if (spec->env) env = spec->env(keyed);
    EXPECT_EQ(env, c.env);
    // A missing modelAtLaunch counts as false.
    EXPECT_EQ(spec->modelAtLaunch && spec->modelAtLaunch(keyed), c.model_at_launch);
  }

  // Seven ACP ids are registered. The expected list is in id order.
  EXPECT_EQ(ACPRuntimeIDs(),
            (std::vector<std::string>{"codex_cli", "copilot_cli", "cursor_cli", "gemini_cli", "kimi_cli", "kimi_code", "pi"}));
  EXPECT_FALSE(IsACPRuntime("claude_code"));
  // RequirementFor also answers for non-ACP runtimes such as claude_code, and gives nothing for
  // builtin.
  EXPECT_EQ(RequirementFor("claude_code")->Binary, "claude");
  EXPECT_EQ(RequirementFor("cursor_cli")->Binary, "agent");
  EXPECT_FALSE(RequirementFor("builtin"));
}

// Gemini CLI blanks core.sshCommand in its commands; the run hands git the
// project's own ssh command back, or plain ssh where it names none.
TEST(ACPCatalogue, GeminiRunsGetTheProjectsSshCommand) {
  TempDir dir;
  const std::string repo = dir.path() + "/repo";
  // Runs git inside the repo with all output discarded and returns its exit status.
  auto git = [&](const std::string& args) {
    return std::system(("git -C '" + repo + "' " + args + " >/dev/null 2>&1").c_str());
  };
  ASSERT_FALSE(base::MkdirAll(repo));
  ASSERT_EQ(git("init -q"), 0);
  // A fresh repository without core.sshCommand falls back to plain ssh.
  EXPECT_EQ(GitSshCommandIn(repo, nullptr), "ssh");
  ASSERT_EQ(git("config core.sshCommand 'ssh -p 2222 -o BatchMode=yes'"), 0);
  EXPECT_EQ(GitSshCommandIn(repo, nullptr), "ssh -p 2222 -o BatchMode=yes");
  // A folder that does not exist and an empty path both fall back to "ssh" as well.
  EXPECT_EQ(GitSshCommandIn(dir.path() + "/missing", nullptr), "ssh");
  EXPECT_EQ(GitSshCommandIn("", nullptr), "ssh");

  Config cfg;
  cfg.WorkingDir = repo;
  // The gemini_cli environment reads the setting from the config's WorkingDir.
  EXPECT_EQ(ACPSpecFor("gemini_cli")->env(cfg).at("GIT_SSH_COMMAND"), "ssh -p 2222 -o BatchMode=yes");
}

TEST(ACPCatalogue, KeysOnlyGoWhereTheyMayBeSentAndCodexNamesItsCustomProvider) {
  ::setenv("ACP_TEST_API_KEY", "sk-test", 1);
  using namespace acp_internal;
  Config plain_http;
  plain_http.APIKeyEnv = "ACP_TEST_API_KEY";
  plain_http.BaseURL = "http://models.example.test";  // a key never goes out over plain http
  // KeyEnv returns an empty map when the key may not go to the configured base URL.
  EXPECT_TRUE(KeyEnv("GEMINI_API_KEY", plain_http).empty());
  Config remote = plain_http;
  remote.BaseURL = "https://models.example.test";  // nor to another provider's address
  EXPECT_TRUE(KeyEnv("GEMINI_API_KEY", remote).empty());

  // For the openai provider the key goes out as OPENAI_API_KEY, and no custom provider is
  // declared, even with a local base URL.
  Config openai;
  openai.Provider = "openai";
  openai.APIKeyEnv = "ACP_TEST_API_KEY";
  openai.BaseURL = "http://127.0.0.1:8080/v1";
  EXPECT_EQ(CodexACPEnv(openai), (std::map<std::string, std::string>{{"OPENAI_API_KEY", "sk-test"}}));
  EXPECT_FALSE(CodexNeedsCustomProvider(openai));

  // Any other provider gets MODEL_PROVIDER, the key under its own variable, and a CODEX_CONFIG
  // JSON that declares the provider. Its base_url has the trailing slash dropped and /v1 appended.
  Config custom;
  custom.Provider = "acme";
  custom.BaseURL = "http://localhost:8080/api/";
  custom.APIKeyEnv = "ACP_TEST_API_KEY";
  custom.Model = "acme-large";
  auto env = CodexACPEnv(custom);
  EXPECT_EQ(env["MODEL_PROVIDER"], "acme");
  EXPECT_EQ(env["ACP_TEST_API_KEY"], "sk-test");
  EXPECT_EQ(nlohmann::json::parse(env["CODEX_CONFIG"]),
            nlohmann::json::parse(R"({"model":"acme-large","model_provider":"acme","model_providers":{"acme":{"name":"acme",
               "base_url":"http://localhost:8080/api/v1","env_key":"ACP_TEST_API_KEY"}}})"));
  EXPECT_TRUE(CodexNeedsCustomProvider(custom));

  // OpenAICompatibleBase trims spaces and a trailing slash. It appends /v1 unless the path already
  // ends in a version segment such as /v2 or /v10, and an empty input stays empty.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"https://x.test/api/", "https://x.test/api/v1"},
           {" https://x.test/v2/ ", "https://x.test/v2"},
           {"https://x.test/v10", "https://x.test/v10"},
           {"", ""}})
    EXPECT_EQ(OpenAICompatibleBase(in), want) << in;

  // With provider "openrouter-eu" the key is exported as OPENROUTER_API_KEY as well as under its
  // configured variable.
  Config pi;
  pi.Provider = "openrouter-eu";
  pi.APIKeyEnv = "ACP_TEST_API_KEY";
  pi.BaseURL = "http://127.0.0.1:8080/api";
  EXPECT_EQ(PiACPEnv(pi),
            (std::map<std::string, std::string>{{"ACP_TEST_API_KEY", "sk-test"}, {"OPENROUTER_API_KEY", "sk-test"}}));

  Config dflt;
  // A model named "Default" counts as no configured model.
  dflt.Model = "Default";
  EXPECT_FALSE(ConfiguredModel(dflt));
}

TEST(ACPCatalogue, HelpTextPicksTheACPFlagAndKimiItsSubcommand) {
  // A hyphen ends the word.
  EXPECT_EQ(acp_internal::GeminiACPFlag("Options:\n  --acp-mode  starts ACP"), "--acp");
  EXPECT_EQ(acp_internal::GeminiACPFlag("Options:\n  --experimental-acp"), "--experimental-acp");
  // Help that lists only a --acp flag gives that flag. A Commands section listing an acp
  // subcommand wins over the flag, and empty help defaults to the subcommand.
  EXPECT_EQ(acp_internal::KimiACPArgs("Options:\n  --acp\n"), std::vector<std::string>{"--acp"});
  EXPECT_EQ(acp_internal::KimiACPArgs("Options:\n  --acp\nCommands:\n  acp   serve ACP\n"),
            std::vector<std::string>{"acp"});
  EXPECT_EQ(acp_internal::KimiACPArgs(""), std::vector<std::string>{"acp"});
}

TEST(ACPCatalogue, ResolveFindsTheFirstProgramAndNamesWhatIsMissing) {
  {
    // Only cursor-agent and pi-acp exist on this PATH.
    FakePath path({"cursor-agent", "pi-acp"});
    auto cursor = ACPSpecFor("cursor_cli")->resolve();
    EXPECT_EQ(cursor.path, path.Of("cursor-agent"));
    EXPECT_TRUE(cursor.missing.empty());
    auto pi = ACPSpecFor("pi")->resolve();
    EXPECT_TRUE(pi.path.empty());
    // pi-acp alone does not make pi available: the entry also needs a program named pi, which is
    // what missing reports.
    EXPECT_EQ(pi.missing, "pi");
    EXPECT_FALSE(RuntimeAvailable("pi"));
    EXPECT_TRUE(RuntimeAvailable("cursor_cli"));
    EXPECT_FALSE(RuntimeAvailable("builtin"));
  }
  FakePath empty({});
  // With nothing on PATH, cursor_cli reports "agent" as missing even though it accepts
  // cursor-agent.
  EXPECT_EQ(ACPSpecFor("cursor_cli")->resolve().missing, "agent");
  EXPECT_FALSE(RuntimeAvailable("claude_code"));
}

// ---- connection ------------------------------------------------------------

// A connection whose output lines are collected.
struct Wire {
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<ACPConn> conn = std::make_shared<ACPConn>([this](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
    return base::Error();
  });
  // The n-th written message, waiting for it.
  Value Sent(size_t n) {
    // Polls up to 500 times at 10 ms, about 5 seconds, for the n-th line, then records a failure
    // and returns an empty Value.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (lines.size() > n) return J(lines[n]);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "message " << n << " was never written";
    return Value();
  }
};

TEST(ACPConnection, InterleavedRequestsAndResponsesMeetTheirCallers) {
  Wire w;
  std::vector<std::string> notes;
  // The first handler takes notifications and records method plus params. The second answers agent
  // requests: agent/empty returns an empty Answer, and anything else echoes its method.
  w.conn->SetHandlers([&](const std::string& m, const Value& p) { notes.push_back(m + " " + p.dump()); },
                      [](const std::string& m, const Value&) {
                        if (m == "agent/empty") return ACPConn::Answer{};
                        return ACPConn::Answer{Value{{"echo", m}}, std::nullopt};
                      });
  base::Result<Value> first = Value(), second = Value();
  // Calls are numbered from 1 in send order. Waiting for message 0 before starting the second call
  // fixes "first" at id 1 and "second" at id 2.
  std::thread a([&] { first = w.conn->Call(base::Context(), "first", {{"n", 1}}); });
  EXPECT_EQ(w.Sent(0)["id"], 1);
  std::thread b([&] { second = w.conn->Call(base::Context(), "second", Value::object()); });
  EXPECT_EQ(w.Sent(1)["method"], "second");
  // A notification and a request of the agent while both calls wait.
  w.conn->Dispatch(R"({"jsonrpc":"2.0","method":"session/update","params":{"x":1}})");
  w.conn->Dispatch(R"({"jsonrpc":"2.0","id":"req-7","method":"agent/ask","params":{}})");
  // Responses are matched by id, so id 2 releases the second caller while the first one still
  // waits.
  w.conn->Dispatch(R"({"jsonrpc":"2.0","id":2,"result":{"which":"second"}})");
  b.join();
  w.conn->Dispatch(R"({"jsonrpc":"2.0","id":1,"result":{"which":"first"}})");
  // Once id 1 is settled, a repeated response finds no waiter and is dropped without touching the
  // first result.
  w.conn->Dispatch(R"({"jsonrpc":"2.0","id":1,"result":{"which":"again"}})");  // dropped
  a.join();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)["which"], "first");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)["which"], "second");
  // Only the notification reached the notification handler. The agent's request went to the
  // request handler.
  EXPECT_EQ(notes, std::vector<std::string>{R"(session/update {"x":1})"});
  Value answer = w.Sent(2);
  // The answer to the agent's request reuses its string id "req-7" and carries the handler's
  // value.
  EXPECT_EQ(answer, J(R"({"jsonrpc":"2.0","id":"req-7","result":{"echo":"agent/ask"}})"));

  // A handler without a value answers {}; "id": null with a method is a
  // notification, not a request.
  w.conn->Dispatch(R"({"jsonrpc":"2.0","id":9,"method":"agent/empty"})");
  EXPECT_EQ(w.Sent(3), J(R"({"jsonrpc":"2.0","id":9,"result":{}})"));
  w.conn->Dispatch(R"({"jsonrpc":"2.0","id":null,"method":"note"})");
  // A notification without params hands the handler a null Value, which dumps as "null".
  EXPECT_EQ(notes.back(), "note null");
}

TEST(ACPConnection, UnmatchedResponsesAreDroppedAndCallersGiveUpWithTheirContext) {
  Wire w;
  // The call gives up 300 ms after it starts.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(300));
  base::Result<Value> got = Value();
  std::thread t([&, c = ctx] { got = w.conn->Call(c, "slow", Value::object()); });
  w.Sent(0);
  w.conn->Dispatch(R"({"jsonrpc":"2.0","id":"1","result":{}})");   // a string is not the number 1
  w.conn->Dispatch(R"({"jsonrpc":"2.0","id":77,"result":{}})");    // never sent
  w.conn->Dispatch(R"({"jsonrpc":"2.0","id":null,"result":{}})");  // no id at all
  t.join();
  ASSERT_FALSE(got.ok());
  // Without a matching response, the call ends with the context's deadline error.
  EXPECT_TRUE(got.error().Is(base::ErrDeadlineExceeded()));
  w.conn->Dispatch(R"({"jsonrpc":"2.0","id":1,"result":{}})");  // too late: dropped
  // Neither unmatched responses nor an expired caller close the connection.
  EXPECT_FALSE(w.conn->Closed());
}

TEST(ACPConnection, AgentErrorsKeepTheirCodeAndReadAsTheirData) {
  Wire w;
  base::Result<Value> got = Value();
  std::thread t([&] { got = w.conn->Call(base::Context(), "x", Value::object()); });
  w.Sent(0);
  // The data field here is a plain string, and it is appended after the message.
  w.conn->Dispatch(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Auth","data":"no key"}})");
  t.join();
  ASSERT_FALSE(got.ok());
  ASSERT_NE(AsACPRPCError(got.error()), nullptr);
  EXPECT_EQ(AsACPRPCError(got.error())->Code, -32000);
  // An agent error reads as "message: data" and keeps its numeric code.
  EXPECT_EQ(got.error().Message(), "Auth: no key");
  struct {
    std::string data, want;
  } cases[] = {{R"({"details":"quota"})", "M: quota"},
               {R"({"message":"","details":""})", "M"},
               {"null", "M"},
               {R"("")", "M"},
               {R"({"message":"first","details":"second"})", "M: first"}};
  // Object data contributes its "message" before its "details", so
  // {"message":"first","details":"second"} gives "M: first". Null data, empty-string data or empty
  // fields leave the bare message.
  for (const auto& c : cases) EXPECT_EQ((ACPRPCError{1, "M", c.data}.Text()), c.want) << c.data;
}

TEST(ACPConnection, TheAgentClosingFailsEveryWaitingCallAndEveryLaterOne) {
  auto pipe = platform::MakePipe();
  ASSERT_TRUE(pipe.ok());
  Wire w;
  std::vector<std::string> notes;
  w.conn->SetHandlers([&](const std::string& m, const Value&) { notes.push_back(m); }, nullptr);
  // ReadLoop reads lines from the pipe on its own thread until end of input and dispatches each
  // one.
  std::thread reader([&] { w.conn->ReadLoop(pipe->read.get()); });
  std::vector<std::thread> callers;
  std::vector<base::Result<Value>> results(3, Value());
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&, i] { results[i] = w.conn->Call(base::Context(), "wait", Value::object()); });
  // All three calls must be written, and so pending, before the input is closed.
  for (size_t i = 0; i < 3; ++i) w.Sent(i);
  // Malformed lines and a final line without its line feed.
  ASSERT_FALSE(pipe->write.WriteAll("not json\n{\"id\":1,\"result\":{}}\n\n[1,2]\n"
                                    "{\"jsonrpc\":\"2.0\",\"method\":\"last\"}"));
  pipe->write.Close();
  reader.join();
  for (auto& c : callers) c.join();
  for (const auto& r : results) {
    ASSERT_FALSE(r.ok());
    // Calls pending when the input ends fail with the closed-connection message.
    EXPECT_EQ(r.error().Message(), "acp: agent closed the connection");
  }
  auto later = w.conn->Call(base::Context(), "after", Value::object());
  ASSERT_FALSE(later.ok());
  // Once closed, a new call fails at once with ErrACPConnectionClosed.
  EXPECT_TRUE(later.error().Is(ErrACPConnectionClosed()));
  // The final line, which has no line feed, is still dispatched when the input ends.
  EXPECT_EQ(notes, std::vector<std::string>{"last"});
  EXPECT_TRUE(w.conn->Done().Raised());
}

// A handler that throws on the reader ends the link, not the daemon: the
// waiting call fails with the reader's failure, a later one with the
// closed link.
TEST(ACPConnection, AFailureInTheReaderFailsTheWaitingCall) {
  auto pipe = platform::MakePipe();
  ASSERT_TRUE(pipe.ok());
  Wire w;
  // Every notification throws, so the reader thread's handler call fails.
  w.conn->SetHandlers([](const std::string&, const Value&) { throw std::runtime_error("translator broke"); },
                      nullptr);
  std::thread reader([&] { w.conn->ReadLoop(pipe->read.get()); });
  base::Result<Value> got = Value();
  std::thread caller([&] { got = w.conn->Call(base::Context(), "session/prompt", Value::object()); });
  w.Sent(0);
  ASSERT_FALSE(pipe->write.WriteAll("{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{}}\n"));
  reader.join();  // ends by itself, its input still open
  caller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "acp: the reader of the agent's output failed: translator broke");
  // The waiting call's error carries the reader's failure rather than the closed-connection error.
  EXPECT_FALSE(got.error().Is(ErrACPConnectionClosed()));
  auto later = w.conn->Call(base::Context(), "after", Value::object());
  ASSERT_FALSE(later.ok());
  EXPECT_TRUE(later.error().Is(ErrACPConnectionClosed()));
}

TEST(ACPConnection, AnAgentRequestWithoutAHandlerIsMethodNotFound) {
  Wire w;
  w.conn->Dispatch(R"({"jsonrpc":"2.0","id":5,"method":"fs/read_text_file","params":{}})");
  // An agent request with no request handler is answered with JSON-RPC code -32601.
  EXPECT_EQ(w.Sent(0), J(R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"method not found"}})"));
  // ACPTraceText keeps the first 2048 characters and adds an ellipsis, so 3000 characters become
  // 2048 plus "…".
  EXPECT_EQ(ACPTraceText(std::string(3000, 'a')), std::string(2048, 'a') + "…");
}

// ---- permission mapping ----------------------------------------------------

TEST(ACPPermission, ToolCallsMapToRequests) {
  // decided tells whether Request returns a value. The remaining fields are compared only when it
  // does.
  struct Case {
    std::string params;
    bool decided;
    std::string command, url;
    bool write, del, search;
    std::vector<std::string> paths;
  } cases[] = {
      {R"({"toolCall":{"kind":"execute","rawInput":{"command":["git","push",3]}}})", true, "git push", "", false, false,
       false, {}},
      {R"({"toolCall":{"kind":"execute","title":"make test"}})", true, "make test", "", false, false, false, {}},
      {R"({"toolCall":{"kind":"fetch","rawInput":{}}})", true, "", "", false, false, true, {}},
      {R"({"toolCall":{"kind":"fetch","rawInput":{"url":"https://x.test"}}})", true, "", "https://x.test", false,
       false, false, {}},
      {R"({"toolCall":{"kind":"edit","locations":[{"path":"a.txt"},{"path":""}]}})", true, "", "", true, false, false,
       {"a.txt"}},
      {R"({"toolCall":{"kind":"edit"}})", false},
      {R"({"toolCall":{"kind":"think","locations":[{"path":"a"}]}})", false},
      {R"({"toolCall":{"kind":"delete","locations":[{"path":"old"}]}})", true, "", "", false, true, false, {"old"}},
      {R"({"toolCall":"not an object"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto r = ACPPermissionRequest::Decode(J(c.params)).Request("/proj");
    ASSERT_EQ(r.has_value(), c.decided);
    if (!r) continue;
    EXPECT_EQ(r->Dir, "/proj");
    EXPECT_EQ(r->Command, c.command);
    EXPECT_EQ(r->URL, c.url);
    EXPECT_EQ(r->Write, c.write);
    EXPECT_EQ(r->Delete, c.del);
    EXPECT_EQ(r->Search, c.search);
    EXPECT_EQ(r->Paths, c.paths);
  }
}

TEST(ACPPermission, AnswersNameAnOfferedOptionOrCancel) {
  int asked = 0;
  bool allow = false;
  PermissionFunc perm = [&](const base::Context&, const permissions::Request&) {
    ++asked;
    return PermissionAnswer{allow, "no"};
  };
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The answerer is bound to the project folder, the permission function, the run context and a
  // session id getter returning "s1", and falls back to ACPAnswerRequest for other methods.
  auto answerer = ACPPermissionAnswerer("/proj", perm, ctx, [] { return std::string("s1"); }, ACPAnswerRequest);
  auto outcome = [&](std::string params) { return answerer("session/request_permission", J(params)).result; };
  std::string opts = R"("options":[{"optionId":"a1","kind":"allow_always"},{"optionId":"a2","kind":"allow_once"},
                                   {"optionId":"","kind":"reject_once"},{"optionId":"r2","kind":"reject_always"}])";
  std::string exec = R"("toolCall":{"kind":"execute","rawInput":{"command":"rm -rf x"}})";

  // A denial picks a reject option. The reject_once entry has an empty id, which leaves r2.
  EXPECT_EQ(outcome(R"({"sessionId":"s1",)" + exec + "," + opts + "}"),
            J(R"({"outcome":{"outcome":"selected","optionId":"r2"}})"));  // the id-less option is never chosen
  allow = true;
  // When allowed, allow_once (a2) is chosen over allow_always (a1).
  EXPECT_EQ(outcome(R"({"sessionId":"s1",)" + exec + "," + opts + "}"),
            J(R"({"outcome":{"outcome":"selected","optionId":"a2"}})"));
  // Nothing to decide: allowed without asking.
  EXPECT_EQ(outcome(R"({"sessionId":"s1","toolCall":{"kind":"think"},)" + opts + "}"),
            J(R"({"outcome":{"outcome":"selected","optionId":"a2"}})"));
  // The think call never reached the permission function, so it was asked only twice.
  EXPECT_EQ(asked, 2);
  // Another session's request, and a refusal with only allow options.
  EXPECT_EQ(outcome(R"({"sessionId":"other",)" + exec + "," + opts + "}"), ACPCancelledOutcome());
  allow = false;
  // A refusal with no reject option to select is also answered "cancelled".
  EXPECT_EQ(outcome(R"({"sessionId":"s1",)" + exec +
                    R"(,"options":[{"optionId":"a","kind":"allow_once"},{"optionId":"b","kind":"allow_always"}]})"),
            ACPCancelledOutcome());
  // After a cancel the answer is "cancelled", whatever was decided.
  allow = true;
  // Cancelling the answerer's context makes every later answer "cancelled".
  cancel();
  EXPECT_EQ(outcome(R"({"sessionId":"s1",)" + exec + "," + opts + "}"), ACPCancelledOutcome());
  auto other = answerer("fs/write_text_file", Value::object());
  ASSERT_TRUE(other.error);
  EXPECT_EQ(other.error->Code, -32601);
  // Methods other than session/request_permission are answered with -32601, and the message names
  // the method.
  EXPECT_EQ(other.error->Message, "method not found: fs/write_text_file");

  // Without a permission function: "allow_always" first.
  EXPECT_EQ(ACPAnswerRequest("session/request_permission", J("{" + opts + "}")).result,
            J(R"({"outcome":{"outcome":"selected","optionId":"a1"}})"));
}

TEST(ACPPermission, OpenCodeAsksMapToRequests) {
  OpenCodePermissionAsk bash{"bash", {"npm", "test"}, {}};
  // A bash ask joins its patterns into one command line.
  EXPECT_EQ(OpenCodeRequest("/p", bash)->Command, "npm test");
  OpenCodePermissionAsk edit{"edit", {"C:\\proj\\lib\\*.ts"}, {}};
  // An edit whose only pattern is a Windows-style absolute glob gives no request.
  EXPECT_FALSE(OpenCodeRequest("/p", edit));
  OpenCodePermissionAsk globs{"read", {"lib/*", "lib/**", "src/", "a?b"}, {}};
  EXPECT_EQ(OpenCodeFilePaths(globs), (std::vector<std::string>{"lib", "src"}));
  OpenCodePermissionAsk fetch{"webfetch", {"https://a.test"}, {}};
  EXPECT_EQ(OpenCodeRequest("/p", fetch)->URL, "https://a.test");
  EXPECT_TRUE(OpenCodeRequest("/p", {"websearch", {}, {}})->Search);
  EXPECT_FALSE(OpenCodeRequest("/p", {"todo", {"x"}, {}}));
}

// ---- translator ------------------------------------------------------------

std::string Upd(const std::string& update) { return R"({"sessionId":"s","update":)" + update + "}"; }

// Wraps each update in a session envelope and collects the translator's events in order.
std::vector<RunEvent> Feed(ACPTranslator& t, const std::vector<std::string>& updates) {
  std::vector<RunEvent> out;
  for (const auto& u : updates)
    for (auto& ev : t.Update(std::string_view(Upd(u)))) out.push_back(std::move(ev));
  return out;
}

// Renders one line per event, with a prefix per kind, so a whole sequence compares as one string.
// Other event kinds are left out.
std::string Describe(const std::vector<RunEvent>& evs) {
  std::string out;
  for (const auto& ev : evs) {
    if (auto* l = agentproto::As<agentproto::RunLifecycle>(*ev)) out += "life:" + l->Phase + ":" + l->Detail + "\n";
    else if (auto* t = agentproto::As<agentproto::RunToken>(*ev))
      out += "tok" + std::to_string(t->Index) + ":" + t->PartID + ":" + t->Delta + "\n";
    else if (auto* r = agentproto::As<agentproto::RunReasoning>(*ev)) out += "think:" + r->Text + "\n";
    else if (auto* c = agentproto::As<agentproto::RunToolCall>(*ev))
      out += "tool:" + c->Name + ":" + c->Input.text + ":" + c->Output.text + ":" + c->Status + "\n";
    else if (auto* a = agentproto::As<agentproto::ActivitySummary>(*ev)) out += "git:" + a->Kind + "\n";
    else if (auto* f = agentproto::As<agentproto::RunFinish>(*ev))
      out += "finish:" + f->Status + ":" + std::to_string(f->TokensIn) + "/" + std::to_string(f->TokensOut) + "\n";
  }
  return out;
}

TEST(ACPTranslator, ChunksThoughtsAndToolCallsBecomeRunEvents) {
  // No tracker is given, so diffs go nowhere.
  ACPTranslator t("run-1", "agent-1", "/proj", nullptr);
  auto evs = Feed(t, {
      R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"Hi "}})",
      R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"there"}})",
      R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"image","text":"x"}})",
      R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"plan"}})",
      R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"git commit","kind":"execute",
          "rawInput":{"command":["bash","-lc","git commit -m 'fix it'"]},"status":"completed",
          "rawOutput":{"stdout":"[main 1a2b] fix it"}})",
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"done"}})",
      R"({"sessionUpdate":"tool_call","toolCallId":"c2","title":"Read","kind":"read","locations":[{"path":"a.txt"}]})",
      R"({"sessionUpdate":"tool_call_update","toolCallId":"c2","status":"failed"})",
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"again"}})",
      R"({"sessionUpdate":"tool_call","toolCallId":"c3","title":"mcp__kelvane-chat-bridge__kv_post_message","kind":"other"})",
      R"({"sessionUpdate":"tool_call_update","toolCallId":"c3","status":"completed"})",
      R"({"sessionUpdate":"usage_update","used":42})",
      R"({"sessionUpdate":"plan","entries":[]})",
      R"({"sessionUpdate":"agent_message_chunk","content":"not a block"})",
      R"({"sessionUpdate":"tool_call","toolCallId":5})",
  });
  // Chunks with messageId m1 use it as PartID; later text without one uses "acp:N", where N counts
  // reply parts. Token indices run across parts. "Writing reply" is emitted once per part. The
  // image thought is skipped. The bash -lc wrapper is removed and stdout extracted, and the commit
  // adds a git_commit summary. "failed" maps to error. The mcp__ prefix is stripped from the tool
  // name. usage_update, plan, a non-block chunk and a numeric toolCallId add no events.
  EXPECT_EQ(Describe(evs),
            "life:output:Writing reply\n"
            "tok0:m1:Hi \n"
            "tok1:m1:there\n"
            "think:plan\n"
            "life:working:Running command git\n"
            "tool:bash:{\"command\":\"git commit -m 'fix it'\"}:\"[main 1a2b] fix it\":ok\n"
            "git:git_commit\n"
            "life:output:Writing reply\n"
            "tok2:acp:1:done\n"
            "life:working:Reading a.txt\n"
            "tool:read:{\"path\":\"a.txt\"}:null:error\n"
            "life:output:Writing reply\n"
            "tok3:acp:2:again\n"
            "life:working:Kv_post_message\n"
            "tool:kv_post_message:{}:null:ok\n");
  // An empty stop reason finishes as idle with status ok, and TokensIn 42 comes from the earlier
  // usage_update.
  EXPECT_EQ(Describe(t.Finish("", std::nullopt)), "life:idle:Run completed\nfinish:ok:42/0\n");
  // Usage {10,5,2,1} gives TokensIn 13 (10+2+1) and TokensOut 5. The stop reason also becomes the
  // error text.
  auto stopped = t.Finish("cancelled", ACPPromptUsage{10, 5, 2, 1});
  auto* fin = agentproto::As<agentproto::RunFinish>(*stopped[1]);
  EXPECT_EQ(fin->Status, "cancelled");
  EXPECT_EQ(fin->Err, "cancelled");
  EXPECT_EQ(fin->TokensIn, 13);
  EXPECT_EQ(Describe(stopped), "life:stopped:Run stopped: cancelled\nfinish:cancelled:13/5\n");
}

TEST(ACPTranslator, DiffsGoIntoTheEditedFilesTracker) {
  TempDir dir;
  // The tracker is rooted at the temporary folder, so recorded paths come back relative to it.
  auto tracker = std::make_shared<EditedFilesTracker>(dir.path());
  ACPTranslator t("run-1", "agent-1", dir.path(), tracker);
  std::string path = base::JoinPath(dir.path(), "new.txt");
  auto evs = Feed(t, {R"({"sessionUpdate":"tool_call","toolCallId":"w","title":"Write new.txt","kind":"edit",
      "status":"completed","content":[{"type":"diff","path":")" + path + R"(","newText":"hello\n"}]})"});
  // A diff that creates a file names the call write, and its input shows the diff's path.
  EXPECT_EQ(Describe(evs), "life:working:Writing new.txt\ntool:write:{\"path\":\"" + path + "\"}:null:ok\n");
  auto files = tracker->Snapshot();
  ASSERT_EQ(files.size(), 1u);
  // The file did not exist before, so BeforeContent is empty and BeforeSHA is the hash of the
  // empty string.
  EXPECT_EQ(files[0].Path, "new.txt");
  EXPECT_EQ(files[0].BeforeContent, "");
  EXPECT_EQ(files[0].BeforeSHA, Sha256Hex(""));
  EXPECT_EQ(files[0].AfterContent, "hello\n");
}

TEST(ACPTranslator, NamesOutputsAndReplay) {
  using acp_internal::ToolName;
  ACPTranslator::ToolState s;
  // Surrounding spaces and backticks are removed and the title is cut at the colon and lowercased,
  // so "  `Grep`: pattern" gives "grep".
  s.title = "  `Grep`: pattern";
  EXPECT_EQ(ToolName(s), "grep");
  // A first word 33 characters long is not used, and the generic name "tool" is returned.
  s.title = std::string(33, 'x') + " y";
  EXPECT_EQ(ToolName(s), "tool");
  s.title = "mcp__server__fetch_page";
  EXPECT_EQ(ToolName(s), "fetch_page");
  s.kind = "edit";
  // A diff with old text names an edit call "edit", where the new-file diff above gave "write".
  s.content = {{"diff", {}, {}, "a", std::string("old"), std::string("new")}};
  EXPECT_EQ(ToolName(s), "edit");

  ACPTranslator t("r", "a", "/p", nullptr);
  // The 40000-character rawOutput is cut to 32768 characters, with "…[truncated]" added inside the
  // JSON string.
  auto big = Feed(t, {R"({"sessionUpdate":"tool_call","toolCallId":"b","kind":"read","status":"completed",
      "rawOutput":")" + std::string(40000, 'o') + R"("})"});
  auto* call = agentproto::As<agentproto::RunToolCall>(*big.back());
  EXPECT_EQ(call->Output.text, "\"" + std::string(32768, 'o') + "…[truncated]\"");

  // While replaying, updates produce no events.
  t.SetReplaying(true);
  EXPECT_TRUE(Feed(t, {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"old"}})"}).empty());
  t.SetReplaying(false);
  // This translator has had no text part yet, so both the token index and the part counter start
  // at 0.
  EXPECT_EQ(Describe(Feed(t, {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"new"}})"})),
            "life:output:Writing reply\ntok0:acp:0:new\n");
}

// ---- model choice ----------------------------------------------------------

TEST(ACPModels, ChoicesMatchLooselyAndListAtMostTwelve) {
  auto session = ReadACPSessionResult(J(R"({"sessionId":"s","configOptions":[
      {"id":"fast","category":"model","type":"boolean","currentValue":true},
      {"id":"Model","name":"Model","type":"select","currentValue":"a/one",
       "options":[{"group":"g","name":"Group","options":[{"value":"a/one","name":"One"},{"value":"b/Two","name":"Second"}]},
                  {"value":"three","name":"Three"},{"value":"","name":"skipped"},{"group":"empty","options":null}]}]})"));
  ASSERT_TRUE(session.ok()) << session.error().Message();
  const ACPConfigOpt* opt = ACPModelOption(session->ConfigOptions);
  ASSERT_NE(opt, nullptr);
  EXPECT_EQ(opt->ID, "Model");
  auto choices = opt->choices();
  ASSERT_EQ(choices.size(), 3u);
  EXPECT_EQ(MatchACPChoice("THREE", choices), "three");
  EXPECT_EQ(MatchACPChoice("second", choices), "b/Two");
  EXPECT_EQ(MatchACPChoice("x/two", choices), "b/Two");
  EXPECT_FALSE(MatchACPChoice("Group", choices));
  EXPECT_EQ(ACPSessionModels(*session).first, (std::vector<std::string>{"a/one", "b/Two", "three"}));

  std::vector<ACPChoice> many;
  for (int i = 0; i < 14; ++i) many.push_back({"m" + std::to_string(i), ""});
  EXPECT_EQ(ACPChoiceValues(many), "m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, …");

  auto bad = ReadACPSessionResult(J(R"({"sessionId":7})"));
  EXPECT_FALSE(bad.ok());
  auto none = ReadACPSessionResult(J(R"({"sessionId":"s"})"));
  EXPECT_TRUE(ACPSessionModels(*none).first.empty());
}

}  // namespace
}  // namespace runtimes

namespace runtimes {
namespace {

// Updates captured from the real agents (fixtures/acp/capture.py).
std::vector<RunEvent> FeedFixture(ACPTranslator& t, const std::string& name) {
  // Captured lines already carry the session envelope, so they go to Update as they are. Finish
  // with "end_turn" then ends the run.
  std::vector<RunEvent> out;
  for (const auto& line : FixtureLines("acp/" + name))
    for (auto& ev : t.Update(std::string_view(line))) out.push_back(std::move(ev));
  for (auto& ev : t.Finish("end_turn", std::nullopt)) out.push_back(std::move(ev));
  return out;
}

TEST(ACPTranslatorFixtures, CapturedUpdatesOfTheRealAgents) {
  ACPTranslator gemini("run-g", "agent-g", "/proj", nullptr);
  // The capture has no usage update, so both token counts are 0. "end_turn" finishes as idle with
  // status ok.
  EXPECT_EQ(Describe(FeedFixture(gemini, "gemini")),
            "life:output:Writing reply\ntok0:" + std::string("acp:0") + ":Hello from the captured Gemini.\n"
            "life:idle:Run completed\nfinish:ok:0/0\n");

  ACPTranslator example("run-e", "agent-e", "/proj", nullptr);
  std::string got = Describe(FeedFixture(example, "example-agent"));
  // Each text segment between tool calls opens a new part "acp:N" with its own "Writing reply".
  // Tool inputs keep the agent's absolute paths.
  EXPECT_EQ(got,
            "life:output:Writing reply\n"
            "tok0:acp:0:I'll help you with that. Let me start by reading some files to understand the current situation.\n"
            "life:working:Reading README.md\n"
            "tool:read:{\"path\":\"/project/README.md\"}:\"# My Project\\n\\nThis is a sample project...\":ok\n"
            "life:output:Writing reply\n"
            "tok1:acp:1: Now I understand the project structure. I need to make some changes to improve it.\n"
            "life:working:Editing config.json\n"
            "tool:edit:{\"path\":\"/project/config.json\",\"content\":\"{\\\"database\\\": {\\\"host\\\": \\\"new-host\\\"}}\"}:"
            "\"{\\\"success\\\":true,\\\"message\\\":\\\"Configuration updated\\\"}\":ok\n"
            "life:output:Writing reply\n"
            "tok2:acp:2: Perfect! I've successfully updated the configuration. The changes have been applied.\n"
            "life:idle:Run completed\nfinish:ok:0/0\n")
      << got;
}

}  // namespace
}  // namespace runtimes
