#include "global/google_connector_live.h"

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "httpclient/httpclient.h"

namespace globaltest {

namespace {

using namespace std::chrono_literals;

std::string ReadProc(int pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int ParentOf(int pid) {
  const std::string stat = ReadProc(pid, "stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  int ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

}  // namespace

std::string BridgeURLBelow(int root) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return "";
  std::string found;
  while (dirent* e = ::readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    int p = pid;
    for (int depth = 0; depth < 8 && p > 1 && p != root; ++depth) p = ParentOf(p);
    if (p != root || pid == root) continue;
    const std::string env = ReadProc(pid, "environ");
    const std::string key = std::string("KELVANE_MCP_URL=");
    for (size_t at = 0; at < env.size();) {
      const size_t end = env.find('\0', at);
      const std::string item = env.substr(at, end == std::string::npos ? std::string::npos : end - at);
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
  if (!host_->SendFrame("connector.secret_set", {{"connectorId", connector_id},
                                                  {"values", {{"refresh_token", "rt-work"}}},
                                                  {"requestId", request_id}}))
    return false;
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
  running = false;
  EXPECT_TRUE(close) << daemon_->Log();
  return url_seen.get();
}

Json GoogleConnectorLive::Post(const std::string& url, const Json& body, int* status) {
  auto resp = httpclient::Do(base::Context(), httpclient::JSONRequest("POST", url, body.dump()));
  EXPECT_TRUE(resp.ok()) << (resp.ok() ? "" : resp.error().Message());
  if (!resp.ok()) return Json();
  if (status) *status = resp->status;
  return Json::parse(resp->body, nullptr, false);
}

Json GoogleConnectorLive::ToolCall(int id, const std::string& tool, const Json& args) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}};
}

std::pair<std::string, bool> GoogleConnectorLive::ResultOf(const Json& answer) {
  if (!answer.is_object() || !answer.contains("result")) return {answer.dump(), true};
  const Json& result = answer["result"];
  std::string text;
  if (result.contains("content") && result["content"].is_array() && !result["content"].empty())
    text = result["content"][0].value("text", "");
  return {text, result.value("isError", false)};
}

}  // namespace globaltest
