/*
 * Test helpers that inspect the daemon's descendant processes through /proc and drive a Google
 * connector fixture. MCPConfigBelow and BridgeURLBelow walk /proc from the daemon's pid, one
 * reading a run's MCP file and the other the bridge URL in a child's environment. The fixture
 * starts corund against the test host, stores a refresh token, scaffolds the agent and then
 * invokes runs. HoldRun fills run_headers_ from a live run's MCP file, and Post sends those
 * headers, so Post carries a run's identity only after HoldRun.
 */
#include "global/google_connector_live.h"

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "httpclient/httpclient.h"

namespace globaltest {

namespace {

using namespace std::chrono_literals;

// Reads the whole file in binary mode so the NUL separators of cmdline and environ survive.
std::string ReadProc(int pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int ParentOf(int pid) {
  const std::string stat = ReadProc(pid, "stat");
  // The stat line is "pid (comm) state ppid ...", and comm may hold spaces or ')', so the last ')'
  // is the split point. For "42 (tail) S 17 ..." the text after ") " gives state "S" and ppid 17.
  // With no ')', as for a process already gone, the result is 0.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  int ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// The processes below `root` (not root itself), up to eight levels down.
std::vector<int> Below(int root) {
  std::vector<int> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == root) continue;
    int p = pid;
    // Climbs at most eight parents and stops at pid 1, at 0 (an unreadable stat) or at root. For
    // example 300 → 250 → root matches at depth 2, while a chain deeper than eight is not counted.
    for (int depth = 0; depth < 8 && p > 1 && p != root; ++depth) p = ParentOf(p);
    if (p == root) out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

std::vector<std::string> ArgsOf(int pid) {
  const std::string cmdline = ReadProc(pid, "cmdline");
  std::vector<std::string> out;
  // Splits at NULs. A trailing NUL adds no empty argument, because `at` then equals the size and
  // the loop ends.
  for (size_t at = 0; at < cmdline.size();) {
    const size_t end = cmdline.find('\0', at);
    out.push_back(cmdline.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

}  // namespace

std::string MCPConfigBelow(int root) {
  bool held = false;
  std::string config;
  for (int pid : Below(root)) {
    const auto args = ArgsOf(pid);
    // "held" needs some descendant running `tail … -f /dev/null`. The config is returned only
    // then, so callers see nothing until the run's wait has begun.
    if (args.size() >= 3 && args[0].find("tail") != std::string::npos && args[args.size() - 2] == "-f" &&
        args.back() == "/dev/null")
      held = true;
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--mcp-config") {
        std::ifstream in(args[i + 1]);
        std::stringstream text;
        text << in.rdbuf();
        // Only an MCP file that mentions the run-id header is kept. If several match, the last
        // process scanned wins.
        if (text.str().find("X-Kelvane-Run-Id") != std::string::npos) config = text.str();
      }
  }
  return held ? config : "";
}

std::string BridgeURLBelow(int root) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return "";
  std::string found;
  while (dirent* e = ::readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    int p = pid;
    for (int depth = 0; depth < 8 && p > 1 && p != root; ++depth) p = ParentOf(p);
    // The same eight-level ancestry walk as Below, with the daemon itself skipped.
    if (p != root || pid == root) continue;
    const std::string env = ReadProc(pid, "environ");
    const std::string key = std::string("KELVANE_MCP_URL=");
    for (size_t at = 0; at < env.size();) {
      const size_t end = env.find('\0', at);
      const std::string item = env.substr(at, end == std::string::npos ? std::string::npos : end - at);
      // rfind(key, 0) == 0 is a prefix test. An empty value after '=' is ignored, and the first
      // process with a value ends the scan.
      if (item.rfind(key, 0) == 0 && item.size() > key.size()) found = item.substr(key.size());
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (!found.empty()) break;
  }
  ::closedir(proc);
  return found;
}

void GoogleConnectorLive::StartWithGoogle() {
  const std::string config = dir_ + "/xdg";
  std::filesystem::create_directories(config);
  Start({{"XDG_CONFIG_HOME", config}, {"CORUND_GOOGLE_API_URL", host_->URL()}});
}

Json GoogleConnectorLive::Connector(const std::string& id, const std::string& key, const std::string& service,
                                    const std::string& account) {
  return {{"id", id}, {"key", key}, {"name", key}, {"kind", "google"},
          {"google", {{"service", service}, {"account", account}}}};
}

bool GoogleConnectorLive::SetSecret(const std::string& connector_id, const std::string& request_id) {
  // The refresh token is always "rt-work", which the tests later expect in mint and revoke
  // requests.
  if (!host_->SendFrame("connector.secret_set", {{"connectorId", connector_id},
                                                  {"values", {{"refresh_token", "rt-work"}}},
                                                  {"requestId", request_id}}))
    return false;
  // Matching on requestId ignores answers to other secret_set frames. The result is false on
  // timeout, on a false ok, or when ok is absent.
  auto resp = host_->WaitFrame(
      [&](const testhost::Frame& f) {
        return f.type == "connector.secret_set_resp" && f.payload.value("requestId", "") == request_id;
      },
      kLiveWait);
  return resp && resp->payload.value("ok", false);
}

void GoogleConnectorLive::Scaffold(const Json& connectors) {
  ASSERT_TRUE(host_->SendFrame("global_agent.scaffold", {{"runId", "run-sc"},
                                                         {"globalAgentId", kAgent},
                                                         {"slug", "ada"},
                                                         {"name", "Ada"},
                                                         {"description", "Works with Google"},
                                                         {"runtime", "claude_code"},
                                                         {"connectors", connectors}}));
  ASSERT_TRUE(daemon_->WaitLog("global_agent.scaffold done", kLiveWait)) << daemon_->Log();
}

std::string GoogleConnectorLive::InvokeCatchingBridge(const std::string& run, const std::string& text) {
  std::atomic<bool> running{true};
  // The environment is readable only while the agent program lives, so a second thread samples
  // /proc every 5 ms during the run.
  auto url_seen = std::async(std::launch::async, [&] {
    std::string url;
    while (running && url.empty()) {
      url = BridgeURLBelow(daemon_->pid());
      if (url.empty()) std::this_thread::sleep_for(5ms);
    }
    return url;
  });
  Invoke(run, text);
  auto close = CloseOf(run);
  // Cleared only after the close wait, so the poller ends either with a URL or soon after the run
  // closes. get() then joins it.
  running = false;
  EXPECT_TRUE(close) << daemon_->Log();
  return url_seen.get();
}

void GoogleConnectorLive::HoldRun(const std::string& run) {
  // A wait Claude Code lets run in the foreground (it refuses a bare
  // sleep), ended with the daemon.
  api_->Push(MessagesAPI::ToolTurn("Bash", {{"command", "tail -f /dev/null"}, {"timeout", 600000}}));
  Invoke(run, "Wait a little.");
  std::string config;
  // At most 6000 tries of 10 ms each, about a minute.
  for (int i = 0; i < 6000 && config.empty(); ++i) {
    config = MCPConfigBelow(daemon_->pid());
    if (config.empty()) std::this_thread::sleep_for(10ms);
  }
  if (config.empty()) {
    std::string results;
    for (const auto& r : host_->Requests())
      if (r.path == "/v1/messages" && r.body.find("tool_result") != std::string::npos) results = r.body;
    FAIL() << "the held run's program did not start its wait; the model last saw: "
           << results.substr(results.rfind("tool_result") == std::string::npos ? 0 : results.rfind("tool_result"), 1500);
  }
  const Json servers = Json::parse(config, nullptr, false)["mcpServers"];
  ASSERT_TRUE(servers.is_object() && servers.contains("kelvane-chat-bridge")) << config;
  // Drops a previously held run's headers so Post never mixes two runs.
  run_headers_.clear();
  for (const auto& [name, value] : servers["kelvane-chat-bridge"]["headers"].items())
    run_headers_.emplace_back(name, value.get<std::string>());
  ASSERT_FALSE(run_headers_.empty()) << config;
}

Json GoogleConnectorLive::Post(const std::string& url, const Json& body, int* status) {
  httpclient::Request req = httpclient::JSONRequest("POST", url, body.dump());
  for (const auto& [name, value] : run_headers_) req.headers.push_back({name, value});
  auto resp = httpclient::Do(base::Context(), req);
  EXPECT_TRUE(resp.ok()) << (resp.ok() ? "" : resp.error().Message());
  // A transport failure yields a null Json and leaves *status unchanged.
  if (!resp.ok()) return Json();
  if (status) *status = resp->status;
  return Json::parse(resp->body, nullptr, false);
}

Json GoogleConnectorLive::ToolCall(int id, const std::string& tool, const Json& args) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}};
}

std::pair<std::string, bool> GoogleConnectorLive::ResultOf(const Json& answer) {
  // An answer without "result", such as a JSON-RPC error object, comes back as its full dump
  // flagged as an error.
  if (!answer.is_object() || !answer.contains("result")) return {answer.dump(), true};
  const Json& result = answer["result"];
  std::string text;
  if (result.contains("content") && result["content"].is_array() && !result["content"].empty())
    text = result["content"][0].value("text", "");
  return {text, result.value("isError", false)};
}

}  // namespace globaltest
