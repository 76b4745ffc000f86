// The command line, per-run files, environment and setting checks of the
// Claude Code runtime.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "runtimes/claude/claude_help.h"
#include "runtimes/claude/claude_runtime.h"
#include "runtimes/session_store.h"
#include "runtimes/test_util.h"

namespace runtimes {
namespace {

// Options whose program help lists exactly the given flags.
ClaudeOptions FakeHelp(const std::vector<std::string>& flags) {
  // The probe ignores the program path and reports success with one indented line per flag, so the
  // runtime sees exactly these flags as supported without running any program.
  ProgramHelp::Options help;
  help.probe = [flags](const std::string&) {
    std::string text;
    for (const auto& f : flags) text += "  " + f + "\n";
    return std::pair<std::string, bool>{text, true};
  };
  ClaudeOptions opts;
  opts.Help = std::make_shared<ProgramHelp>(help);
  return opts;
}

// Every optional flag these tests probe for, so a runtime built with all of them takes each
// flag-dependent branch.
const std::vector<std::string> kAllFlags = {"--permission-prompt-tool", "--strict-mcp-config", "--setting-sources",
                                            "--disallowedTools", "--effort", "--settings"};

std::string After(const std::vector<std::string>& args, const std::string& flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  return it == args.end() || it + 1 == args.end() ? std::string("<none>") : *(it + 1);
}
bool Has(const std::vector<std::string>& args, const std::string& a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}

// Full argument list for a new session: output and permission flags first, then the settings, MCP,
// model, effort and prompt flags, the session id, and the configured extra args last. The model
// loses its provider prefix and its dot becomes a dash.
TEST(ClaudeArgs, FullCommandLineInOrder) {
  TempDir dir;
  Config cfg;
  cfg.BinaryPath = "/bin/true";
  cfg.Model = "anthropic/claude-opus-4.5";
  cfg.WorkingDir = "/srv/project";
  cfg.ExtraArgs = {"--verbose-extra"};
  ClaudeCodeRuntime rt(cfg, FakeHelp(kAllFlags));
  // The last argument is false, so the lease starts a new session and the id goes out as
  // --session-id.
  ClaudeSessionLease lease(NewClaudeSessionStore(""), "k", "sid", false);
  RunInput in;
  in.Effort = "high";
  auto args = rt.BuildArgs(&lease, "/m.json", "/p.md", "/s.json", in);
  std::vector<std::string> want = {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
                                   "--permission-mode", "default", "--permission-prompt-tool",
                                   "mcp__kelvane-chat-bridge__kv_permission", "--allowedTools",
                                   "mcp__kelvane-chat-bridge", "--settings", "/s.json", "--mcp-config", "/m.json",
                                   "--strict-mcp-config", "--setting-sources", "project,local", "--disallowedTools",
                                   "AskUserQuestion", "--model", "claude-opus-4-5", "--effort", "high",
                                   "--append-system-prompt-file", "/p.md", "--session-id", "sid", "--verbose-extra"};
  EXPECT_EQ(args, want);
  // A resumed lease switches to --resume with the same id, and the session title adds no --name
  // flag.
  lease.Resume = true;
  in.SessionTitle = "T";
  args = rt.BuildArgs(&lease, "", "", "", in);
  EXPECT_EQ(After(args, "--resume"), "sid");
  EXPECT_FALSE(Has(args, "--name"));
  lease.Release();
}

// Both ways of losing the prompt tool give the same result: default permission mode with only the
// settings file, no prompt-tool or allowed-tools flags, and a log line saying that approvals are
// refused.
TEST(ClaudeArgs, WithoutTheBridgePromptPermissionsAreNeverBypassed) {
  LogCapture logs;
  for (bool with_tool : {false, true}) {
    Config cfg;
    ClaudeCodeRuntime rt(cfg, FakeHelp(with_tool ? std::vector<std::string>{"--permission-prompt-tool"}
                                                 : std::vector<std::string>{}));
    // No MCP file, or a program without the prompt tool.
    auto args = rt.PermissionArgs(with_tool ? "" : "/m.json", "/s.json", {});
    EXPECT_EQ(args, (std::vector<std::string>{"--permission-mode", "default", "--settings", "/s.json"}));
  }
  EXPECT_TRUE(logs.Contains("actions that need approval are refused this run"));
  // JoinAllowed puts the bridge's tool prefix first, then the given tools, all comma separated.
  EXPECT_EQ(JoinAllowed({"a", "b"}), "mcp__kelvane-chat-bridge,a,b");
}

TEST(ClaudeArgs, PerRunFiles) {
  TempDir dir;
  Config cfg;
  cfg.StateDir = base::JoinPath(dir.path(), "state");
  cfg.SystemPrompt = "  agent prompt \n";
  ClaudeCodeRuntime none(cfg, FakeHelp(kAllFlags));
  EXPECT_TRUE(none.RunMCPConfig("run-1", "a", "cred-1").path().empty());  // no URL, no connectors
  EXPECT_EQ(none.EnsureMCPConfig(), "");

  cfg.MCPURL = "http://127.0.0.1:9/mcp";
  // The agent's Google connector is a route of the bridge; its other
  // connector is someone else's server and learns nothing of the run.
  ClaudeOptions opts = FakeHelp(kAllFlags);
  // The connector source ignores its arguments and returns one server under the bridge URL and one
  // on another host with the same path.
  opts.ConnectorServers = [&](const std::string&, const std::function<std::string(const std::string&)>&) {
    return std::map<std::string, nlohmann::json>{
        {"kvc_drive", {{"type", "http"}, {"url", cfg.MCPURL + "/google/conn-1"}}},
        {"kvc_other", {{"type", "http"}, {"url", "https://mcp.example/google/conn-1"}}}};
  };
  ClaudeCodeRuntime rt(cfg, opts);
  std::string mcp_path;
  {
    // RunFile removes its file when it goes out of scope; the block closes before the existence
    // check below.
    RunFile mcp = rt.RunMCPConfig("run-1", "a", "cred-1");
    mcp_path = mcp.path();
    ASSERT_FALSE(mcp_path.empty());
    EXPECT_NE(base::BaseName(mcp_path).find("claude-mcp-run-"), std::string::npos);
    auto doc = nlohmann::json::parse(*base::ReadFile(mcp_path));
    // The bridge and the connector routed through the bridge URL receive the run's id and
    // credential headers, while the server on another host gets no headers at all.
    const auto run_headers = nlohmann::json({{"X-Kelvane-Run-Id", "run-1"}, {"Authorization", "Bearer cred-1"}});
    EXPECT_EQ(doc["mcpServers"]["kelvane-chat-bridge"]["headers"], run_headers);
    EXPECT_EQ(doc["mcpServers"]["kelvane-chat-bridge"]["url"], cfg.MCPURL);
    EXPECT_EQ(doc["mcpServers"]["kvc_drive"]["headers"], run_headers);
    EXPECT_EQ(doc["mcpServers"]["kvc_other"].count("headers"), 0u);
  }
  EXPECT_FALSE(base::FileExists(mcp_path));
  // The shared config keeps a fixed name, is returned again by the next call, and carries no
  // per-run headers.
  std::string shared = rt.EnsureMCPConfig();
  EXPECT_EQ(base::BaseName(shared), "claude-mcp.json");
  EXPECT_EQ(rt.EnsureMCPConfig(), shared);
  EXPECT_EQ(nlohmann::json::parse(*base::ReadFile(shared))["mcpServers"]["kelvane-chat-bridge"].count("headers"), 0u);

  RunInput in;
  {
    // The prompt file holds the configured prompt byte for byte, with its surrounding whitespace
    // kept.
    RunFile prompt = rt.PromptFile(in);
    ASSERT_FALSE(prompt.path().empty());
    EXPECT_EQ(*base::ReadFile(prompt.path()), "  agent prompt \n");  // untrimmed
  }
  // A whitespace-only run prompt together with an empty configured prompt gives no prompt file.
  in.SystemPrompt = " \n\t";
  cfg.SystemPrompt = "";
  EXPECT_TRUE(ClaudeCodeRuntime(cfg, FakeHelp(kAllFlags)).PromptFile(in).path().empty());
}

// The settings file carries a non-empty deny list when the home directory holds no policy file. It
// falls back to the defaults with a log line when the policy file is not valid JSON, and it is not
// written at all when the program's help lacks --settings.
TEST(ClaudeArgs, SettingsFileCarriesDenyRulesFromThePolicy) {
  TempDir dir;
  ClaudeOptions opts = FakeHelp(kAllFlags);
  opts.HomeDir = [&] { return dir.path(); };
  LogCapture logs;
  Config cfg;
  cfg.StateDir = base::JoinPath(dir.path(), "state");
  ClaudeCodeRuntime rt(cfg, opts);
  {
    RunFile settings = rt.SettingsFile();  // no policy file: the defaults
    ASSERT_FALSE(settings.path().empty());
    auto doc = nlohmann::json::parse(*base::ReadFile(settings.path()));
    EXPECT_FALSE(doc["permissions"]["deny"].empty());
  }
  // The base helpers return an error value, so ASSERT_FALSE here means the call succeeded.
  ASSERT_FALSE(base::MkdirAll(base::JoinPath(dir.path(), ".kelvane")));
  ASSERT_FALSE(base::WriteFileAtomic(base::JoinPath(dir.path(), ".kelvane/permissions.json"), "{not json"));
  {
    RunFile settings = rt.SettingsFile();
    EXPECT_FALSE(settings.path().empty());
    EXPECT_TRUE(logs.Contains("(using the defaults)"));
  }
  ClaudeOptions old_program = FakeHelp({});
  old_program.HomeDir = opts.HomeDir;
  EXPECT_TRUE(ClaudeCodeRuntime(cfg, old_program).SettingsFile().path().empty());
}

TEST(ClaudeArgs, Environment) {
  // Sets two test key variables and a bearer in this process, so each case can check which of them
  // the runtime hands to the program.
  setenv("CLAUDE_ARGS_TEST_API_KEY", "sekrit", 1);
  setenv("CLAUDE_ARGS_TEST_TOKEN", "sekrit", 1);
  setenv("CORUND_BEARER", "bearer-secret", 1);
  struct Case {
    std::string provider, base_url, key_env;
    std::vector<std::string> want;  // entries that must be present
    std::vector<std::string> absent_names;
  };
  // Each case lists entries that must appear and variable names that must not. The ollama case
  // expects a fixed auth token and an empty API key. The test key reaches the program only with a
  // loopback base URL; a host name that merely begins with 127 does not count. Neither a token
  // variable nor the bearer variable is ever passed on as a key.
  const Case cases[] = {
      {"ollama", "http://127.0.0.1:11434", "", {"ANTHROPIC_AUTH_TOKEN=ollama", "ANTHROPIC_API_KEY="}, {}},
      {"anthropic", "https://example.com", "NO_SUCH_VAR_X", {"ANTHROPIC_BASE_URL=https://example.com"},
       {"ANTHROPIC_API_KEY"}},
      {"anthropic", "http://127.0.0.1:8080", "CLAUDE_ARGS_TEST_API_KEY", {"ANTHROPIC_API_KEY=sekrit"}, {}},
      // A key variable outside the provider table goes only to this computer.
      {"anthropic", "https://example.com", "CLAUDE_ARGS_TEST_API_KEY", {}, {"ANTHROPIC_API_KEY"}},
      {"anthropic", "http://127.attacker.example", "CLAUDE_ARGS_TEST_API_KEY", {}, {"ANTHROPIC_API_KEY"}},
      // Only provider key variables are handed out, never another secret.
      {"anthropic", "http://127.0.0.1:8080", "CLAUDE_ARGS_TEST_TOKEN", {}, {"ANTHROPIC_API_KEY"}},
      {"openrouter", "http://localhost:1", "CORUND_BEARER", {}, {"ANTHROPIC_AUTH_TOKEN"}},
      // A key is never sent in the clear to another machine.
      {"anthropic", "http://example.com", "CLAUDE_ARGS_TEST_API_KEY", {}, {"ANTHROPIC_API_KEY"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.base_url);
    Config cfg;
    cfg.Provider = c.provider;
    cfg.BaseURL = c.base_url;
    cfg.APIKeyEnv = c.key_env;
    cfg.MCPURL = "";
    cfg.Bearer = "host-bearer";
    ClaudeCodeRuntime rt(cfg);
    RunInput in;
    in.ChannelID = "ch";
    auto env = rt.Env(in);
    for (const auto& w : c.want) EXPECT_TRUE(std::find(env.begin(), env.end(), w) != env.end()) << w;
    // rfind(name + "=", 0) is 0 only when the entry starts with that name, so this rejects any
    // value for the name.
    for (const auto& name : c.absent_names)
      for (const auto& e : env) EXPECT_NE(e.rfind(name + "=", 0), 0u) << e;
    // Every case gets the channel id, and with MCPURL empty no MCP URL variable is set.
    EXPECT_TRUE(std::find(env.begin(), env.end(), "KELVANE_CHANNEL_ID=ch") != env.end());
    for (const auto& e : env) EXPECT_NE(e.rfind("KELVANE_MCP_URL=", 0), 0u);
    // Neither the configured bearer nor the daemon's own reaches the agent.
    for (const auto& e : env) EXPECT_NE(e.rfind("CORUND_BEARER=", 0), 0u) << e;
  }
  // Only the bearer is unset; the two test key variables stay set for the rest of the process.
  unsetenv("CORUND_BEARER");
  // WithEmptyEnv drops entries whose name matches regardless of case and appends the name with an
  // empty value: path=x is removed and PATH= is added at the end.
  EXPECT_EQ(WithEmptyEnv({"A=1", "path=x", "B=2"}, "PATH"), (std::vector<std::string>{"A=1", "B=2", "PATH="}));
}

TEST(ClaudeHelp, ModelsSettingSourcesAndExtraArgs) {
  struct ModelCase {
    std::string provider, model, want;
  };
  // For the anthropic and empty providers, a model loses a leading provider prefix and its dots
  // become dashes. Every model is trimmed, and openrouter models otherwise stay as given. A bare
  // prefix such as anthropic/ becomes empty.
  for (const auto& c : std::vector<ModelCase>{{"anthropic", "anthropic/claude-sonnet-4.5", "claude-sonnet-4-5"},
                                               {"", " claude-opus-4.1-beta ", "claude-opus-4-1-beta"},
                                               {"custom_anthropic", "claude-haiku-4-5", "claude-haiku-4-5"},
                                               {"openrouter", " anthropic/claude-sonnet-4.5 ", "anthropic/claude-sonnet-4.5"},
                                               {"", "anthropic/", ""},
                                               {"", "sonnet", "sonnet"}})
    EXPECT_EQ(NormalizeClaudeModelFor(c.provider, c.model), c.want) << c.model;

  // Project settings are dropped only when the working directory is the home directory, compared
  // ignoring case and a trailing slash; an empty value on either side keeps both sources.
  EXPECT_EQ(ClaudeSettingSources("/home/me/", "/home/Me"), "local");
  EXPECT_EQ(ClaudeSettingSources("/home/me/project", "/home/Me"), "project,local");
  EXPECT_EQ(ClaudeSettingSources("", "/home/Me"), "project,local");
  EXPECT_EQ(ClaudeSettingSources("/home/me", ""), "project,local");

  struct ArgCase {
    std::vector<std::string> args;
    std::string want;  // empty: passes
  };
  // An empty want means ValidateExtraArgs accepts the list; otherwise the message names the entry
  // index and quotes the entry, with a line break shown as \n.
  for (const auto& c : std::vector<ArgCase>{
           {{"--plain", "--configure"}, ""},
           {{"--x=C:/dir"}, ""},
           {{"ok", ""}, "extraArgs[1]: empty entry"},
           {{"--config=a"}, "extraArgs[0]=\"--config=a\": flag is daemon-managed; remove from ExtraArgs and add a typed "
                            "Config field instead"},
           {{"a|b"}, "extraArgs[0]=\"a|b\": contains shell metacharacter '|'"},
           {{"a\nb"}, "extraArgs[0]=\"a\\nb\": contains control character"},
           {{"../x"}, "extraArgs[0]=\"../x\": contains path-traversal sequence or NUL byte"},
           {{"--f=/abs"}, "extraArgs[0]=\"--f=/abs\": absolute path in flag value"},
       }) {
    auto err = ValidateExtraArgs(c.args);
    EXPECT_EQ(err ? err.Message() : "", c.want);
  }
}

// One probe object keeps the default retry pause and the other retries at once. The program is a
// script that exits 3, then one that prints --settings, then one that fails again.
TEST(ClaudeHelp, FailedProbeIsRetriedLater) {
  LogCapture logs;
  TempDir dir;
  std::string prog = base::JoinPath(dir.path(), "claude");
  ASSERT_FALSE(base::WriteFileAtomic(prog, "#!/bin/sh\nexit 3\n", 0700));
  ProgramHelp patient;  // the production retry pause
  ProgramHelp::Options eager_opts;
  eager_opts.RetryAfter = std::chrono::milliseconds(0);
  ProgramHelp eager(eager_opts);
  EXPECT_FALSE(patient.Has(prog, "--settings"));
  EXPECT_FALSE(eager.Has(prog, "--settings"));
  EXPECT_TRUE(logs.Contains("--help failed"));
  // Within the retry pause the failure stands; the probe runs again after it.
  ASSERT_FALSE(base::WriteFileAtomic(prog, "#!/bin/sh\necho '  --settings <file>'\n", 0700));
  EXPECT_FALSE(patient.Has(prog, "--settings"));
  EXPECT_TRUE(eager.Has(prog, "--settings"));
  // A good answer is kept.
  ASSERT_FALSE(base::WriteFileAtomic(prog, "#!/bin/sh\nexit 3\n", 0700));
  // After a successful probe the result is kept, even though the script now fails again.
  EXPECT_TRUE(eager.Has(prog, "--settings"));
}

}  // namespace
}  // namespace runtimes
