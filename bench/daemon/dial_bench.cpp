// Dialling the host: HostConn::Dial against the local test host on
// loopback, beside a bare Beast websocket client doing the same TCP
// connect and upgrade, timed alternately in one run.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "../paired.h"
#include "daemon/connection_ws.h"
#include "testhost/testhost.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

void BM_Dial(benchmark::State& state) {
  auto host = testhost::TestHost::Start();
  if (!host.ok()) {
    state.SkipWithError("test host did not start");
    return;
  }
  (*host)->ScriptAttest(std::vector<testhost::Attest>(1 << 16, testhost::Attest::kSilent));
  const unsigned short port = static_cast<unsigned short>((*host)->Port());
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + testhost::kConnectPath;
  asio::io_context ioc;
  corund_bench::Paired(
      state,
      [&] {
        auto conn = corund::daemon::HostConn::Dial(url, {});
        if (!conn.ok()) state.SkipWithError("dial failed");
      },
      [&] {
        beast::websocket::stream<tcp::socket> ws(ioc);
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws.handshake("127.0.0.1:" + std::to_string(port), testhost::kConnectPath);
      },
      1);
}
BENCHMARK(BM_Dial)->Iterations(200);

}  // namespace
