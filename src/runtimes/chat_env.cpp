#include "runtimes/chat_env.h"

#include "platform/env.h"

namespace runtimes {
namespace {

std::string Getenv(const char* name) { return platform::env::Get(name); }

}  // namespace

subprocenv::EnvList AppendChatEnv(subprocenv::EnvList env, const Config& cfg, const RunInput& input) {
  env = subprocenv::Append(std::move(env), "KELVANE_HOST", cfg.HostURL.empty() ? Getenv("KELVANE_HOST") : cfg.HostURL);
  // No host bearer: whatever the agent runs could call the host as this
  // device with it. Its chat tools reach the host through the bridge.
  env = subprocenv::Append(std::move(env), "KELVANE_MCP_URL", cfg.MCPURL);
  env = subprocenv::Append(std::move(env), "KELVANE_CHANNEL_ID", input.ChannelID);
  env = subprocenv::Append(std::move(env), "KELVANE_GLOBAL_AGENT_ID", input.GlobalAgentID);
  return subprocenv::Append(std::move(env), "ZT_SESSION", Getenv("ZT_SESSION"));
}

std::vector<std::pair<std::string, std::string>> ChatBridgeHeaders(const std::string& run_id,
                                                                   const std::string& credential) {
  std::vector<std::pair<std::string, std::string>> out = {{"X-Kelvane-Run-Id", run_id}};
  if (!credential.empty()) out.emplace_back("Authorization", "Bearer " + credential);
  return out;
}

}  // namespace runtimes
