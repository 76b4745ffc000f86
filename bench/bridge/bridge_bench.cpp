// The local MCP bridge's round trip (a JSON-RPC "ping" and a "tools/list"
// of the chat tools over one keep-alive connection) against a bare Beast
// HTTP server on loopback that answers the same bytes, measured alternately
// in one run. Counters are in microseconds.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <thread>

#include "../paired.h"
#include "chatbridge/tools.h"
#include "bridge/bridge.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;
using Clock = std::chrono::steady_clock;

// BareServer picks its canned answer by exact string equality with kPing, so any other body,
// kToolsList included, gets the tools/list reply.
constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr std::string_view kToolsList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

// One keep-alive client connection.
class Client {
 public:
  Client(asio::io_context& ioc, unsigned short port, std::string path)
      : socket_(ioc), port_(port), path_(std::move(path)) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Turning off Nagle's algorithm lets each small request leave at once instead of waiting on
    // the previous acknowledgement, which would add delay to every round trip.
    socket_.set_option(tcp::no_delay(true));
  }

  // Writes one HTTP/1.1 request and blocks until a whole response is read. buffer_ lives across
  // calls because Beast may read bytes past one message into it, and those belong to the next
  // response.
  Response Post(std::string_view body) {
    http::request<http::string_body> req{http::verb::post, path_, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    req.set(http::field::content_type, "application/json");
    req.keep_alive(true);
    req.body() = std::string(body);
    // Sets Content-Length from the body.
    req.prepare_payload();
    http::write(socket_, req);
    Response res;
    http::read(socket_, buffer_, res);
    return res;
  }

 private:
  tcp::socket socket_;
  unsigned short port_;
  std::string path_;
  beast::flat_buffer buffer_;
};

// The baseline: one thread, one connection, a fixed answer per request body.
class BareServer {
 public:
  // Binding to port 0 lets the system choose a free port, which port() reads back. The serving
  // thread starts only after listen, so its accept never runs on an unready acceptor.
  BareServer(Response ping, Response tools) : ping_(std::move(ping)), tools_(std::move(tools)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    thread_ = std::thread([this] { Serve(); });
  }
  // Serve returns only when accept, a read or a write fails, and the join waits for that. In
  // RoundTrip, to_bare is declared after bare, so it is destroyed first and its closed socket ends
  // the server's read loop before this runs.
  ~BareServer() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Serves a single connection. The first error, including the client closing, ends the thread.
  void Serve() {
    beast::error_code ec;
    tcp::socket s(ioc_);
    acceptor_.accept(s, ec);
    if (ec) return;
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      http::read(s, buffer, req, ec);
      if (ec) return;
      // Copies the stored response, so the stored ones stay intact for the next request.
      Response res = req.body() == kPing ? ping_ : tools_;
      http::write(s, res, ec);
      if (ec) return;
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  Response ping_, tools_;
  std::thread thread_;
};

void RoundTrip(benchmark::State& state, std::string_view body) {
  corund::bridge::MCPServer bridge;
  bridge.SetTools(chatbridge::AllToolDescriptors,
                  [](const std::string&, const base::json::Value&, const corund::daemon::InvocationContext&) {
                    return corund::bridge::ToolCallOutcome{};
                  });
  // Start returns an error value that tests true on failure. Port 0 lets the bridge choose its own
  // port.
  if (bridge.Start(base::Context(), 0)) {
    state.SkipWithError("bridge did not start");
    return;
  }
  const std::string url = bridge.URL();  // http://127.0.0.1:PORT/mcp/TOKEN
  const std::string authority = url.substr(7, url.find('/', 7) - 7);
  const auto port = static_cast<unsigned short>(std::stoi(authority.substr(authority.find(':') + 1)));
  const std::string path = url.substr(url.find('/', 7));

  asio::io_context ioc;
  Client to_bridge(ioc, port, path);
  // The baseline answers with exactly what the bridge answered.
  BareServer bare(to_bridge.Post(kPing), to_bridge.Post(kToolsList));
  // Uses the bridge's path, so both servers read identical request bytes. The bare server ignores
  // the path.
  Client to_bare(ioc, bare.port(), path);
  for (int i = 0; i < 200; ++i) {  // warm both up
    to_bridge.Post(body);
    to_bare.Post(body);
  }

  std::vector<double> bridge_us, bare_us;
  size_t bytes = 0;
  // Each iteration times the bridge and then the bare server back to back, so both see the same
  // machine load. Only the bridge's answer size is kept.
  for (auto _ : state) {
    auto t0 = Clock::now();
    bytes = to_bridge.Post(body).body().size();
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(to_bare.Post(body));
    auto t2 = Clock::now();
    bridge_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    bare_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  const double p50 = corund_bench::Quantile(bridge_us, 0.5), p99 = corund_bench::Quantile(bridge_us, 0.99);
  const double b50 = corund_bench::Quantile(bare_us, 0.5), b99 = corund_bench::Quantile(bare_us, 0.99);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters["bare_p50_us"] = b50;
  state.counters["bare_p99_us"] = b99;
  // A bare quantile of 0 gives a ratio of 0 rather than a division by zero.
  state.counters["ratio_p50"] = b50 > 0 ? p50 / b50 : 0;
  state.counters["ratio_p99"] = b99 > 0 ? p99 / b99 : 0;
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_BridgePing(benchmark::State& state) { RoundTrip(state, kPing); }
// A fixed iteration count gives every run the same number of samples behind the quantiles.
BENCHMARK(BM_BridgePing)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_BridgeToolsList(benchmark::State& state) { RoundTrip(state, kToolsList); }
BENCHMARK(BM_BridgeToolsList)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
