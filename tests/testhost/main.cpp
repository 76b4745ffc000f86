// testhost: the local stand-in for the hosted chat service, as a program.
// Prints one short line per websocket message and REST request until
// interrupted.
#include <pthread.h>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>

#include <CLI/CLI.hpp>

#include "testhost/testhost.h"

int main(int argc, char** argv) {
  CLI::App app{"Local test host for corund: websocket connect path, attestation and REST routes on loopback"};
  int port = 0;
  std::string bind = "127.0.0.1";
  std::vector<std::string> tickets;
  app.add_option("--port", port, "port to listen on (0: any free port)");
  app.add_option("--bind", bind, "address to listen on");
  app.add_option("--ticket", tickets, "a ticket the host accepts once (repeatable; none: any ticket, once)");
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
  opt.on_line = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(out_mu);
    std::printf("testhost: %s\n", line.c_str());
    std::fflush(stdout);
  };
  auto host = testhost::TestHost::Start(opt);
  if (!host.ok()) {
    std::fprintf(stderr, "%s\n", host.error().Message().c_str());
    return 1;
  }
  opt.on_line("listening on " + (*host)->URL());
  int sig = 0;
  sigwait(&stop_signals, &sig);
  return 0;
}
