// The fixture of tests that reach a Google connector's tool server through
// the real corund: the daemon with every Google API on the test host, the
// account's refresh token stored by a connector.secret_set frame, a Claude
// Code agent scaffolded with the connectors, the bridge URL its program
// carried during a run, and the headers of a run held open, for calling the
// server as that run's agent program does.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "global/claude_chat_live.h"

namespace globaltest {

// KELVANE_MCP_URL of a running descendant of `root` (the agent program the
// daemon started), "" when there is none now.
std::string BridgeURLBelow(int root);
// The per-run MCP file of the agent program below `root` once one has
// started `tail -f /dev/null`, "" before.
std::string MCPConfigBelow(int root);

class GoogleConnectorLive : public ClaudeChatLive {
 protected:
  // corund with CORUND_GOOGLE_API_URL on the test host.
  void StartWithGoogle();
  // The connector entry of a scaffold frame.
  static Json Connector(const std::string& id, const std::string& key, const std::string& service,
                        const std::string& account = "me@example.com");
  // Stores the refresh token "rt-work" for the connector; true once the
  // daemon answered ok.
  bool SetSecret(const std::string& connector_id, const std::string& request_id);
  // Scaffolds the agent (Claude Code) with these connectors and waits until
  // the daemon is done.
  void Scaffold(const Json& connectors);
  // Invokes a run and waits for its close; answers the bridge URL the agent
  // program carried ("" when none was seen). The model's turns must be
  // pushed first.
  std::string InvokeCatchingBridge(const std::string& run, const std::string& text);

  // Invokes a run whose model first runs `tail -f /dev/null`, and keeps the
  // run's bridge headers (its id and credential) from its MCP file once the
  // wait has started: Post sends them, as the run's agent program would, while
  // the run stays open.
  void HoldRun(const std::string& run);

  // A POST with the held run's headers, when one is held.
  Json Post(const std::string& url, const Json& body, int* status = nullptr);

  std::vector<std::pair<std::string, std::string>> run_headers_;

 public:
  static Json ToolCall(int id, const std::string& tool, const Json& args);
  // A tools/call answer's text and whether it is an error.
  static std::pair<std::string, bool> ResultOf(const Json& answer);
};

}  // namespace globaltest
