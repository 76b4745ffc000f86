/*
 * Dispatches admin subcommands on the first argument. The help forms print the help page and
 * return 0, release-session runs with the remaining arguments, and anything else returns 2.
 */
#include <iostream>

#include "admin/admin.h"
#include "base/format.h"

namespace admin {

int Run(const std::vector<std::string>& args, const Env& env) {
  // Output goes to env.err when it is set, and to standard error otherwise.
  std::ostream& err = env.err ? *env.err : std::cerr;
  if (args.empty()) {
    err << HelpPage();
    return 2;
  }
  const std::string& verb = args[0];
  if (verb == "-h" || verb == "help" || verb == "--help") {
    err << HelpPage();
    return 0;
  }
  if (verb == "release-session") return RunReleaseSession({args.begin() + 1, args.end()}, env);
  err << base::Sprintf("unknown admin subcommand %q\n\n%s", verb, HelpPage());
  return 2;
}

}  // namespace admin
