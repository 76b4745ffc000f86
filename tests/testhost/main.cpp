// testhost: the local stand-in for the hosted chat service, as a program.
// Prints one short line per websocket message and REST request until
// interrupted. With --conversation it plays one chat conversation with the
// first daemon that connects (see demo_conversation.h) and prints only the
// connection's life and the conversation's steps.
#include <pthread.h>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>

#include <CLI/CLI.hpp>

#include "testhost/demo_conversation.h"
#include "testhost/testhost.h"

namespace {

// A frame or REST line, as opposed to the connection's own events. The
// frames of the connect path count as the connection's; heartbeats do not.
bool IsTrafficLine(const std::string& line) {
  if (line.find("session.") != std::string::npos && line.find("session.heartbeat") == std::string::npos) return false;
  if (line.starts_with("conn ")) return line.find(" <- ") != std::string::npos || line.find(" -> ") != std::string::npos;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Local test host for corund: websocket connect path, attestation and REST routes on loopback"};
  int port = 0;
  std::string bind = "127.0.0.1";
  std::vector<std::string> tickets;
  app.add_option("--port", port, "port to listen on (0: any free port)");
  app.add_option("--bind", bind, "address to listen on");
  app.add_option("--ticket", tickets, "a ticket the host accepts once (repeatable; none: any ticket, once)");
  bool conversation = false;
  app.add_flag("--conversation", conversation,
               "play one conversation: a message to the demo agent, its run through Claude Code, a reaction and a "
               "reply");
  CLI11_PARSE(app, argc, argv);

  // Block the stop signals before any thread starts, so that only sigwait
  // below takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::mutex out_mu;
  testhost::Options opt;
  opt.port = static_cast<uint16_t>(port);
  opt.bind = bind;
  opt.tickets = tickets;
  auto print = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(out_mu);
    std::printf("testhost: %s\n", line.c_str());
    std::fflush(stdout);
  };
  opt.on_line = [&](const std::string& line) {
    // In a conversation the frames and REST calls are told as its steps; of
    // the raw lines only the connection's own (open, attestation, close) stay.
    if (conversation && IsTrafficLine(line)) return;
    print(line);
  };
  auto host = testhost::TestHost::Start(opt);
  if (!host.ok()) {
    std::fprintf(stderr, "%s\n", host.error().Message().c_str());
    return 1;
  }
  print("listening on " + (*host)->URL());
  std::unique_ptr<testhost::DemoConversation> talk;
  if (conversation) talk = std::make_unique<testhost::DemoConversation>(**host, print);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  return 0;
}
