// The parsed options of `corund start`, handed to the hub's New.
#pragma once

#include <chrono>
#include <string>

namespace corund::daemon {

struct StartFlags {
  std::string Host;         // host base URL as given (http, https, ws or wss)
  std::string Ticket;       // one-time connect ticket, redeemed by the first attestation
  std::string Bearer;       // bearer token for the host
  std::string ProjectRoot;  // folder in which agents run
  std::string Server;       // chat server (project) id
  std::string WorkspaceAlias;
  std::string Label;
  std::chrono::nanoseconds Heartbeat{std::chrono::seconds(10)};
  std::string LogFile;  // appended to besides standard error; empty for none
  int MCPPort = 0;      // zero: any free port; negative: off
  std::string DataDir;  // per-(host, chat server) data folder; may be empty
};

}  // namespace corund::daemon
