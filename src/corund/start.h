// `corund start`: parse the options, build the hub, wire the optional
// services, start the local ones, trap the stop signals, run the connection
// loop until the daemon is told to stop, and shut down in order.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "corund/start_flags.h"
#include "daemon/daemon.h"

namespace runtimes {
class Registry;
}

namespace corund {

// What runStart touches outside itself; tests replace entries.
struct StartEnv {
  std::ostream* out = nullptr;  // standard output when null
  std::ostream* err = nullptr;  // standard error when null
  Getenv getenv;                // the process environment when empty
  std::function<std::string()> working_dir;
  // Builds the hub (daemon::New by default).
  std::function<base::Result<std::unique_ptr<daemon::Daemon>>(const daemon::StartFlags&)> new_daemon;
  // The connection loop; returns an empty error after Stop, an error when it gives up.
  std::function<base::Error(daemon::Daemon&)> run;
  // Starts the JSON-RPC face on standard input and output when standard
  // output is not a console.
  std::function<void(daemon::Daemon&)> start_stdio;
  // The runtimes the hub runs agents with, built once its run services are
  // set; the built-in ones when empty.
  std::function<std::shared_ptr<runtimes::Registry>(daemon::Daemon&)> runtimes;
  // The program that runs "fence PROGRAM ARGS..." for agents' commands (the
  // corund program itself, as main gives it); none when empty.
  std::string fence_program;
};

int RunStart(const std::vector<std::string>& args, const StartEnv& env = {});

}  // namespace corund
