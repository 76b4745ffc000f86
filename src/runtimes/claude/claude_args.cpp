// The command line, per-run files and environment of one Claude Code
// attempt: everything the process gets besides the user's message.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "permguard/claude_tools.h"
#include "permissions/policy.h"
#include "platform/env.h"
#include "providers/env_key.h"
#include "runtimes/chat_env.h"
#include "runtimes/claude/claude_help.h"
#include "runtimes/claude/claude_runtime.h"
#include "runtimes/log.h"
#include "runtimes/session_store.h"
#include "runtimes/state_dir.h"

namespace runtimes {
namespace {

std::string GetEnv(const std::string& name) { return platform::env::Get(name); }

// A new file dir/<prefix><random decimal><suffix>, created exclusively, 0600.
base::Result<std::pair<int, std::string>> CreateTemp(const std::string& dir, const std::string& prefix,
                                                     const std::string& suffix) {
  std::string path;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string r = base::RandomBytes(4);
    uint32_t n;
    std::memcpy(&n, r.data(), 4);
    path = base::JoinPath(dir, prefix + std::to_string(n) + suffix);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair<int, std::string>{fd, path};
    if (errno != EEXIST) break;
  }
  return base::ErrnoError("open", path, errno);
}

// Writes data and closes fd; the errors of both.
std::pair<base::Error, base::Error> WriteAndClose(int fd, std::string_view data) {
  base::Error werr;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      werr = base::ErrnoError("write", "", errno);
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  base::Error cerr;
  if (::close(fd) != 0) cerr = base::ErrnoError("close", "", errno);
  return {werr, cerr};
}

// What a per-run file's maker logs when a step fails, and what the run then
// goes without; an empty format logs nothing.
struct RunFileLogs {
  std::string_view dir;     // %v: the folder's error
  std::string_view create;  // %v: the create error
  std::string_view write;   // %v %v: the write error, the close error (either may be empty)
};

std::string EncodeServers(const std::map<std::string, nlohmann::json>& servers) {
  // nlohmann::json keeps object keys sorted: ascending byte order throughout.
  // Connector values come from outside: a byte that is not UTF-8 becomes
  // U+FFFD rather than an exception.
  nlohmann::json doc = {{"mcpServers", nlohmann::json::object()}};
  for (const auto& [name, entry] : servers) doc["mcpServers"][name] = entry;
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes data to a new state-folder file <prefix><random><suffix>; on any
// failure the file is gone, the step's log line written, and the result
// holds no file.
RunFile WriteRunFile(const ClaudeCodeRuntime& rt, const std::string& in_dir, const std::string& prefix,
                     const std::string& suffix, std::string_view data, const RunFileLogs& logs) {
  auto dir = in_dir.empty() ? rt.StateDir() : base::Result<std::string>(in_dir);
  if (!dir.ok()) {
    if (!logs.dir.empty()) LogLine(base::Sprintf(logs.dir, dir.error()));
    return {};
  }
  auto created = CreateTemp(*dir, prefix, suffix);
  if (!created.ok()) {
    if (!logs.create.empty()) LogLine(base::Sprintf(logs.create, created.error()));
    return {};
  }
  RunFile file(created->second);
  auto [werr, cerr] = WriteAndClose(created->first, data);
  if (werr || cerr) {
    if (!logs.write.empty())
      LogLine(base::Sprintf(logs.write, werr ? werr.Message() : "", cerr ? cerr.Message() : ""));
    return {};  // file's destructor deletes it
  }
  return file;
}

const RunFileLogs kMCPLogs = {"claude_code: mcp config dir: %v (kv_* tools unavailable)",
                              "claude_code: mcp config: %v (kv_* tools unavailable)", ""};

}  // namespace

RunFile& RunFile::operator=(RunFile&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

RunFile::~RunFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::string RunFile::Release() {
  std::string path = std::move(path_);
  path_.clear();
  return path;
}

bool ClaudeCodeRuntime::HelpHas(const std::string& flag) const {
  return opts_.Help->Has(cfg_.BinaryPath.empty() ? "claude" : cfg_.BinaryPath, flag);
}

std::string ClaudeCodeRuntime::HomeDir() const { return opts_.HomeDir ? opts_.HomeDir() : base::HomeDir(); }

base::Result<std::string> ClaudeCodeRuntime::StateDir() const {
  // The prompt, the MCP servers and the settings of a run go here: a link
  // or another user's folder would let someone else read or plant them.
  if (cfg_.StateDir.empty()) return PrivateStateDir();
  return OwnPrivateDir(cfg_.StateDir);
}

std::string JoinAllowed(const std::vector<std::string>& read_tools) {
  std::string out = std::string("mcp__") + kChatBridgeServer;
  for (const auto& t : read_tools) out += "," + t;
  return out;
}

std::vector<std::string> ClaudeCodeRuntime::PermissionArgs(const std::string& mcp_path,
                                                           const std::string& settings_path,
                                                           const std::vector<std::string>& read_tools) const {
  std::vector<std::string> args;
  if (!mcp_path.empty() && HelpHas("--permission-prompt-tool")) {
    args = {"--permission-mode", "default", "--permission-prompt-tool",
            std::string("mcp__") + kChatBridgeServer + "__kv_permission", "--allowedTools", JoinAllowed(read_tools)};
  } else {
    // Without the bridge's prompt tool nobody can be asked. Bypassing would
    // skip the user's policy altogether; in the default mode Claude Code
    // refuses every action that needs approval instead.
    LogLine(base::Sprintf("claude_code: %s; actions that need approval are refused this run",
                          mcp_path.empty() ? "no chat bridge MCP config"
                                           : "this Claude Code has no --permission-prompt-tool"));
    // "dontAsk" says so outright where the program knows it.
    args = {"--permission-mode", HelpHas("dontAsk") ? "dontAsk" : "default"};
  }
  if (!settings_path.empty()) {
    args.push_back("--settings");
    args.push_back(settings_path);
  }
  return args;
}

std::vector<std::string> ClaudeCodeRuntime::BuildArgs(const ClaudeSessionLease* lease, const std::string& mcp_path,
                                                      const std::string& prompt_path,
                                                      const std::string& settings_path,
                                                      const RunInput& input) const {
  std::vector<std::string> args = {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages"};
  std::vector<std::string> read_tools;
  if (opts_.ConnectorReadTools) read_tools = opts_.ConnectorReadTools(input.GlobalAgentID);
  for (auto& a : PermissionArgs(mcp_path, settings_path, read_tools)) args.push_back(std::move(a));
  const std::string& bin = cfg_.BinaryPath;
  if (!mcp_path.empty()) args.insert(args.end(), {"--mcp-config", mcp_path});
  if (HelpHas("--strict-mcp-config")) args.push_back("--strict-mcp-config");
  if (HelpHas("--setting-sources"))
    args.insert(args.end(), {"--setting-sources", ClaudeSettingSources(cfg_.WorkingDir, HomeDir())});
  if (HelpHas("--disallowedTools")) args.insert(args.end(), {"--disallowedTools", "AskUserQuestion"});
  if (std::string model = NormalizeClaudeModelFor(cfg_.Provider, cfg_.Model); !model.empty())
    args.insert(args.end(), {"--model", model});
  if (!input.Effort.empty() && ClaudeSupportsEffort(*opts_.Help, bin))
    args.insert(args.end(), {"--effort", input.Effort});
  if (!prompt_path.empty()) args.insert(args.end(), {"--append-system-prompt-file", prompt_path});
  if (lease) {
    if (lease->Resume) {
      args.insert(args.end(), {"--resume", lease->ID});
    } else {
      args.insert(args.end(), {"--session-id", lease->ID});
      if (!input.SessionTitle.empty()) args.insert(args.end(), {"--name", input.SessionTitle});
    }
  }
  args.insert(args.end(), cfg_.ExtraArgs.begin(), cfg_.ExtraArgs.end());
  return args;
}

RunFile ClaudeCodeRuntime::RunMCPConfig(const std::string& run_id, const std::string& agent_id,
                                        const std::string& credential, const std::string& dir) const {
  std::map<std::string, nlohmann::json> servers;
  if (!agent_id.empty() && opts_.ConnectorServers) servers = opts_.ConnectorServers(agent_id, GetEnv);
  servers.erase(kChatBridgeServer);  // only the daemon's own bridge goes by that name
  if (cfg_.MCPURL.empty() && servers.empty()) return {};
  if (run_id.empty() && servers.empty()) return RunFile();  // the shared file is kept, never deleted
  if (!cfg_.MCPURL.empty()) {
    servers[kChatBridgeServer] = {{"type", "http"}, {"url", cfg_.MCPURL}};
    // The bridge acts for the run these name, and only with its credential;
    // its Google connector routes serve only that run's agent's connectors.
    const std::string google_route = cfg_.MCPURL + "/google/";
    for (auto& [name, server] : servers) {
      const auto url = server.find("url");
      const bool on_bridge = name == kChatBridgeServer ||
                             (url != server.end() && url->is_string() &&
                              base::HasPrefix(url->get<std::string>(), google_route));
      if (!run_id.empty() && on_bridge)
        for (const auto& [header, value] : ChatBridgeHeaders(run_id, credential)) server["headers"][header] = value;
    }
  }
  std::string doc = EncodeServers(servers);
  return WriteRunFile(*this, dir, "claude-mcp-run-", ".json", doc, kMCPLogs);
}

std::string ClaudeCodeRuntime::EnsureMCPConfig() const {
  if (cfg_.MCPURL.empty()) return "";
  std::string doc = EncodeServers({{kChatBridgeServer, {{"type", "http"}, {"url", cfg_.MCPURL}}}});
  auto dir = StateDir();
  std::string path = base::JoinPath(dir.ok() ? *dir : std::string(), "claude-mcp.json");
  if (dir.ok()) {
    if (auto cur = base::ReadFile(path); cur.ok() && *cur == doc) return path;
  }
  RunFile fresh = WriteRunFile(*this, "", "claude-mcp-", ".json", doc, kMCPLogs);
  if (fresh.path().empty()) return "";
  if (::rename(fresh.path().c_str(), path.c_str()) == 0) {
    fresh.Release();
    return path;
  }
  return base::FileExists(path) ? path : "";  // another writer won
}

RunFile ClaudeCodeRuntime::PromptFile(const RunInput& input, const std::string& dir) const {
  const std::string& prompt = input.SystemPrompt.empty() ? cfg_.SystemPrompt : input.SystemPrompt;
  if (base::TrimSpace(prompt).empty()) return {};
  return WriteRunFile(*this, dir, "claude-prompt-", ".md", prompt,
                      {"claude_code: prompt file dir: %v (running without the agent prompt)",
                       "claude_code: prompt file: %v (running without the agent prompt)",
                       "claude_code: prompt file write: %v %v (running without the agent prompt)"});
}

RunFile ClaudeCodeRuntime::SettingsFile(const std::string& dir) const {
  if (!HelpHas("--settings")) return {};
  std::string home = HomeDir();
  if (home.empty()) return {};
  permissions::Policy policy;
  std::string policy_path = base::JoinPath(base::JoinPath(home, ".kelvane"), "permissions.json");
  if (auto loaded = permissions::Load(policy_path); loaded.ok()) {
    policy = *loaded;
  } else {
    LogLine(base::Sprintf("claude_code: permissions: %v (using the defaults)", loaded.error()));
  }
  permissions::Policy resolved = policy.Resolve(home);
  std::vector<std::string> rules = permguard::ClaudeDenyRules(resolved.Blocked.value_or(std::vector<std::string>{}));
  if (rules.empty()) return {};
  // The rules name folders under the home folder, whose name need not be
  // UTF-8: such bytes become U+FFFD rather than an exception.
  std::string doc =
      nlohmann::json{{"permissions", {{"deny", rules}}}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return WriteRunFile(*this, dir, "claude-settings-", ".json", doc,
                      {"", "claude_code: settings file: %v (blocked folders not passed)", ""});
}

subprocenv::EnvList WithEmptyEnv(subprocenv::EnvList env, const std::string& name) {
  std::string want = base::Upper(name);
  std::erase_if(env, [&](const std::string& entry) {
    auto key = subprocenv::EnvKey(entry);
    return key && *key == want;
  });
  env.push_back(name + "=");
  return env;
}

subprocenv::EnvList ClaudeCodeRuntime::Env(const RunInput& input) const {
  subprocenv::EnvList env = subprocenv::AppendAll(subprocenv::FromParent(), cfg_.Env);
  if (!cfg_.BaseURL.empty()) {
    env = subprocenv::Append(std::move(env), "ANTHROPIC_BASE_URL", cfg_.BaseURL);
    std::string key = providers::EnvKey(cfg_.APIKeyEnv, cfg_.BaseURL);
    if (ClaudeThirdPartyProvider(cfg_.Provider)) {
      if (key.empty() && cfg_.Provider == "ollama") key = cfg_.Provider;
      env = subprocenv::Append(std::move(env), "ANTHROPIC_AUTH_TOKEN", key);
      env = WithEmptyEnv(std::move(env), "ANTHROPIC_API_KEY");
    } else if (!key.empty()) {
      env = subprocenv::Append(std::move(env), "ANTHROPIC_API_KEY", key);
    }
  }
  return AppendChatEnv(std::move(env), cfg_, input);
}

}  // namespace runtimes
