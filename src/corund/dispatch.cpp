/*
 * Picks a subcommand by the first argument and passes it the rest, writing to the given streams or
 * to standard output and error.
 */
#include "corund/dispatch.h"

#include <iostream>

#include "base/format.h"
#include "corund/help.h"
#include "corund/subcommands.h"
#include "daemon/daemon.h"
#include "platform/device.h"

namespace corund {

int Dispatch(const std::vector<std::string>& args, const DispatchEnv& env) {
  std::ostream& out = env.out ? *env.out : std::cout;
  std::ostream& err = env.err ? *env.err : std::cerr;
  SubcommandIO io{out, err};
  // With no arguments the usage goes to the error stream with exit 2.
  if (args.empty()) {
    err << Usage();
    return 2;
  }
  const std::string& cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Help also prints to the error stream, but exits 0.
  if (cmd == "-h" || cmd == "help" || cmd == "--help") {
    err << Usage();
    return 0;
  }
  if (cmd == "start") {
    // A copy of env.start, so streams left unset fall back to Dispatch's own without changing the
    // caller's env.
    StartEnv start = env.start;
    if (!start.out) start.out = &out;
    if (!start.err) start.err = &err;
    return RunStart(rest, start);
  }
  if (cmd == "admin") return RunAdminCommand(rest, io);
  if (cmd == "providers") return RunProvidersCommand(rest, io);
  if (cmd == "models") return RunModelsCommand(rest, io);
  if (cmd == "version" || cmd == "--version") {
    out << "kelvane-corund " << daemon::kVersion << "\n";
    return 0;
  }
  if (cmd == "--print-fingerprint") {
    // A supplied fingerprint function overrides the platform computation.
    auto fp = env.fingerprint ? env.fingerprint() : base::Result<std::string>(platform::device::ComputeFP());
    if (!fp.ok()) {
      err << base::Sprintf("platformdevice.ComputeFP: %v", fp.error()) << "\n";
      return 1;
    }
    out << *fp << "\n";
    return 0;
  }
  err << base::Sprintf("unknown subcommand %q (want start|version|providers|models|admin|--version|--help)", cmd)
      << "\n\n"
      << Usage();
  return 2;
}

}  // namespace corund
