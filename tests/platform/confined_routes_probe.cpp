// Runs scripts as an agent's commands would run: confined by the sandbox a
// daemon of this user would start (the login session's routes, from this
// process's environment, and the folders named by --hide), with the
// environment the allow-list passes, in the folder $PROJECT. With --bare it
// runs them unconfined instead, to show each route works outside. The test
// of the routes starts it as each user it tries.
//
//   confined_routes_probe [--bare] [--hide DIR]... < scripts
//
// Reads one script a line; writes "scoped <0|1>", "partial <text>", then for
// each script "route <n> <length>" and that many bytes of its output. A
// sandbox that cannot start: "unavailable <why>" and exit status 3.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/confinement.h"
#include "platform/process.h"
#include "platform/session_routes.h"
#include "subprocenv/subprocenv.h"

namespace {

std::string Run(const std::shared_ptr<const platform::Confinement>& confinement, const std::string& script) {
  platform::ProcessOptions opts;
  opts.argv = {"/bin/sh", "-c", script};
  if (const char* project = std::getenv("PROJECT")) opts.dir = project;
  opts.env = subprocenv::FromParent();
  opts.stdout_mode = platform::Stdio::kPipe;
  opts.stderr_to_stdout = true;
  opts.confinement = confinement;
  auto proc = platform::Process::Start(opts);
  if (!proc.ok()) return "start: " + proc.error().Message();
  // A route that hangs is a route that failed; the test sees why.
  auto [limit, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  (*proc)->KillOnDone(limit);
  auto read = (*proc)->TakeStdout().ReadAll();
  std::string text = read.ok() ? *read : read.error().Message();
  text += "[" + (*proc)->Wait().String() + "]";
  cancel();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  bool bare = false;
  platform::ConfinementSpec spec = platform::SessionRoutes();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--bare") bare = true;
    else if (arg == "--hide" && i + 1 < argc) spec.hidden.push_back(argv[++i]);
  }
  std::shared_ptr<const platform::Confinement> confinement;
  if (!bare) {
    platform::ConfinementStart start = platform::StartConfinement(spec);
    if (!start.confinement) {
      std::cout << "unavailable " << start.unavailable << "\n";
      return 3;
    }
    std::cout << "scoped " << start.confinement->Scoped() << "\npartial " << start.partial << "\n";
    confinement = start.confinement;
  }
  std::string line;
  for (int n = 0; std::getline(std::cin, line); ++n) {
    std::string out = Run(confinement, line);
    std::cout << "route " << n << " " << out.size() << "\n" << out << std::flush;
  }
  return 0;
}
