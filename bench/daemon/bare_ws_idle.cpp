// The least a program holding the host connection needs: a bare Beast
// websocket client that connects to the given loopback port, upgrades on the
// given path and then waits for frames until it is stopped. The start-up
// benchmark reads its resident memory beside the attested daemon's.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  asio::io_context ioc;
  beast::websocket::stream<tcp::socket> ws(ioc);
  beast::error_code ec;
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (!ec) ws.handshake("127.0.0.1:" + std::string(argv[1]), argv[2], ec);
  if (ec) return 1;
  beast::flat_buffer buffer;
  while (!ec) {
    ws.read(buffer, ec);
    buffer.clear();
  }
  // The host closed: stay, still holding what the client loaded, until told
  // to stop.
  for (;;) ::pause();
}
