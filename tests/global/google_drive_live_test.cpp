// A Drive connector through the real corund and the real Claude Code against
// the test host: the invoked run searches the fake Drive through the agent's
// MCP entry and the file found reaches the model's next request; then, as any
// local client behind the bridge, tools/list answers the three read-only
// tools and read_file of a 300,000-byte text file answers the first 200,000
// bytes with the cut note.
#include "global/google_connector_live.h"
#include "testhost/google_apis.h"
#include "testhost/google_drive.h"

namespace {

using globaltest::GoogleConnectorLive;
using testhost::GoogleAPIs;
using testhost::GoogleDrive;
using testhost::Json;
using testhost::MessagesAPI;

const std::string kDriveConnector = "gc-drive-1";

TEST_F(GoogleConnectorLive, DriveToolsThroughTheBridge) {
  GoogleAPIs google(*host_);
  GoogleDrive drive(*host_, google);
  drive.AddFile({.id = "plan-1", .name = "Roadmap 2027", .mimeType = "application/vnd.google-apps.document",
                 .modifiedTime = "2026-12-14T08:00:00.000Z", .exports = {{"text/plain", "Ship it."}}});
  std::string big;
  while (big.size() < 300000) big += "line " + std::to_string(big.size()) + "\n";
  big.resize(300000);
  drive.AddFile({.id = "log-1", .name = "server.log", .mimeType = "text/plain", .content = big});
  StartWithGoogle();
  if (HasFatalFailure()) return;

  ASSERT_TRUE(SetSecret(kDriveConnector, "s-1")) << daemon_->Log();
  Scaffold(Json::array({Connector(kDriveConnector, "drive-work", "drive")}));
  if (HasFatalFailure()) return;

  api_->Push(MessagesAPI::ToolTurn("mcp__drive-work__search_files", Json::object()));
  api_->Push(MessagesAPI::TextTurn("You have a roadmap."));
  const std::string bridge = InvokeCatchingBridge("run-d1", "What is in my Drive?");
  ASSERT_FALSE(bridge.empty()) << "no agent program carried the bridge URL";

  bool listed = false;
  for (const auto& r : host_->Requests())
    if (r.path == "/v1/messages" && r.body.find("tool_result") != std::string::npos &&
        r.body.find("Roadmap 2027") != std::string::npos)
      listed = true;
  EXPECT_TRUE(listed) << daemon_->Log();
  ASSERT_FALSE(drive.Listings().empty());
  EXPECT_EQ(drive.Listings()[0].at("q"), "trashed = false");
  EXPECT_EQ(drive.Listings()[0].at("orderBy"), "modifiedTime desc");

  // The server as the agent of a live run calls it, with the run's headers.
  HoldRun("run-d2");
  if (HasFatalFailure()) return;
  const std::string url = bridge + "/google/" + kDriveConnector;
  int status = 0;
  Json list = Post(url, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}, &status);
  EXPECT_EQ(status, 200);
  const Json& tools = list["result"]["tools"];
  ASSERT_EQ(tools.size(), 3u) << list.dump();
  const char* names[] = {"search_files", "list_folder", "read_file"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tools[i]["name"], names[i]);
    EXPECT_NE(tools[i]["description"].get<std::string>().find("me@example.com's Google Drive"), std::string::npos);
    EXPECT_EQ(tools[i]["annotations"], (Json{{"readOnlyHint", true}, {"openWorldHint", true}}));
    EXPECT_EQ(tools[i]["inputSchema"]["additionalProperties"], false);
  }
  EXPECT_EQ(tools[0]["inputSchema"]["properties"]["pageSize"]["description"], "How many, 1-50 (default 20).");
  EXPECT_FALSE(tools[0]["inputSchema"].contains("required"));
  EXPECT_FALSE(tools[1]["inputSchema"].contains("required"));
  EXPECT_EQ(tools[2]["inputSchema"]["required"], Json::array({"fileId"}));
  EXPECT_EQ(tools[2]["inputSchema"]["properties"]["fileId"],
            (Json{{"type", "string"}, {"description", "The file id."}}));

  auto [text, is_error] = GoogleConnectorLive::ResultOf(
      Post(url, GoogleConnectorLive::ToolCall(2, "read_file", {{"fileId", "log-1"}})));
  ASSERT_FALSE(is_error) << text;
  Json file = Json::parse(text, nullptr, false);
  EXPECT_EQ(file["name"], "server.log");
  EXPECT_EQ(file["mimeType"], "text/plain");
  EXPECT_EQ(file["text"], big.substr(0, 200000) + "\n…[cut: 100000 more bytes]");
  EXPECT_EQ(google.Calls().back().target, "/drive/v3/files/log-1?alt=media&supportsAllDrives=true");
}

}  // namespace
