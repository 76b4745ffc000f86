// A remote MCP server on the test host, as an agent program reaches a
// connector over HTTP: JSON-RPC over POST at one path, answering
// `initialize`, notifications (202, no body) and `tools/list` with one read
// and one write tool; `tools/call` answers a fixed text. A GET (the server
// stream) is answered 405. The requests, headers included, are recorded by
// the host (Requests, WaitRequest).
//
//   testhost::RemoteMCPServer linear(*host, "/mcp/linear", {"list_issues", "create_issue"});
//   ... url = host->URL() + "/mcp/linear"
#pragma once

#include <string>
#include <vector>

#include "testhost/testhost.h"

namespace testhost {

class RemoteMCPServer {
 public:
  // tools: the names tools/list gives; the first is marked read-only.
  RemoteMCPServer(TestHost& host, std::string path, std::vector<std::string> tools);
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testhost
