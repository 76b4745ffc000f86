// The stdio JSON-RPC face answers every request line, skips notifications
// and blank lines, and never stops on a bad line; tunnel revive answers
// name the reason.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <thread>

#include "agentproto/tunnel.h"
#include "base/sync.h"
#include "chatbridge/stdio.h"
#include "chatbridge/tools.h"
#include "chatbridge/tunnel_revive.h"

namespace chatbridge {
namespace {

TEST(StdioFace, AnswersEachRequestLine) {
  corund::daemon::Daemon d;
  std::istringstream in(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n"
      "\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "not json\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"b\",\"method\":\"x\"}\n");
  std::ostringstream out;
  EXPECT_FALSE(ServeJSONRPC(base::Context::Background(), d, in, out));
  EXPECT_EQ(out.str(),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32601,\"message\":\"method not found\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"parse error\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":\"b\",\"error\":{\"code\":-32601,\"message\":\"method not found\"}}\n");
}

TEST(StdioFace, EndsWithItsContextWhileTheInputStaysOpen) {
  corund::daemon::Daemon d;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Split across writes, and a last line without its end.
  std::string first = "{\"jsonrpc\":\"2.0\",\"id\":7,";
  std::string rest = "\"method\":\"x\"}\n{\"jsonrpc\":\"2.0\",\"id\":8}";
  ASSERT_EQ(::write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  ASSERT_EQ(::write(fds[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::ostringstream out;
  base::Signal done;
  base::Error result;
  std::thread face([&] {
    result = ServeJSONRPCFd(ctx, d, fds[0], out);
    done.Raise();
  });
  EXPECT_FALSE(done.WaitFor(std::chrono::milliseconds(200)));  // the writer is still there
  cancel();
  EXPECT_TRUE(done.WaitFor(std::chrono::seconds(10)));
  face.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(out.str(), "{\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":-32601,\"message\":\"method not found\"}}\n");

  // The end of the input ends it too, after the last line without its end.
  int fds2[2];
  ASSERT_EQ(::pipe(fds2), 0);
  ASSERT_EQ(::write(fds2[1], rest.data() + rest.find('{', 1), 24), 24);
  ::close(fds2[1]);
  std::ostringstream out2;
  EXPECT_FALSE(ServeJSONRPCFd(base::Context::Background(), d, fds2[0], out2));
  EXPECT_EQ(out2.str(), "{\"jsonrpc\":\"2.0\",\"id\":8,\"error\":{\"code\":-32601,\"message\":\"method not found\"}}\n");
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(fds2[0]);
}

TEST(TunnelRevive, AnswerRepeatsIdsAndNamesTheReason) {
  corund::daemon::Daemon d;
  agentproto::TunnelRevive req;
  req.TunnelID = "t1";
  req.RequestID = "r1";
  auto unconfigured = TunnelReviveAnswer(d, req);
  EXPECT_EQ(unconfigured.TunnelID, "t1");
  EXPECT_EQ(unconfigured.RequestID, "r1");
  EXPECT_EQ(unconfigured.Status, "error");
  EXPECT_EQ(unconfigured.Error, "corund not configured (host/bearer missing)");
  d.Host = "wss://h/api/internal/corund/connect";
  d.Bearer.Store("b");
  auto configured = TunnelReviveAnswer(d, req);
  EXPECT_EQ(configured.Error.rfind("spawn: ", 0), 0u);
  EXPECT_TRUE(configured.Token.empty() && configured.ExpiresAt.empty() && configured.URL.empty());
}

TEST(Tools, UnknownToolIsAnInvalidParamsError) {
  corund::daemon::Daemon d;
  auto out = CallTool(d, "kv_nope", base::json::Value::object(), {});
  ASSERT_TRUE(out.Error.has_value());
  EXPECT_EQ(out.Error->Code, corund::daemon::kRPCInvalidParams);
  EXPECT_EQ(out.Error->Message, "unknown tool \"kv_nope\"");
}

}  // namespace
}  // namespace chatbridge
