// desktop-dev COMMAND ...: one row per command; the usage lists them all.
#include <cstdio>
#include <string>
#include <string_view>

#include "desktop/commands.h"

namespace {

struct Command {
  std::string_view name;
  std::string_view usage;
  int (*run)(const desktopdev::Args&);
};

// Looked up by exact name; the usage strings are only what Usage prints, separate from each
// command's own usage message.
constexpr Command kCommands[] = {
    {"config", "config", desktopdev::ConfigCommand},
    {"keychain", "keychain get ACCOUNT | set ACCOUNT VALUE | delete ACCOUNT", desktopdev::KeychainCommand},
    {"log", "log LEVEL MESSAGE [KEY=VALUE]...", desktopdev::LogCommand},
    {"auth-header", "auth-header HEADER", desktopdev::AuthHeaderCommand},
    {"login", "login COMMAND [ARG]... (COMMAND ARG... URL opens the authorization URL)", desktopdev::LoginCommand},
    {"bearer", "bearer [CALLERS]", desktopdev::BearerCommand},
    {"logout", "logout", desktopdev::LogoutCommand},
    {"fingerprint", "fingerprint", desktopdev::FingerprintCommand},
    {"start", "start [--auto-create] [--server ID] [--project-root DIR] [--label L] [--alias A] [--mcp-port N]",
     desktopdev::StartCommand},
    {"supervise", "supervise (the options of start)", desktopdev::SuperviseCommand},
    {"approvals", "approvals [--server ID] list | watch | answer ID ANSWER", desktopdev::ApprovalsCommand},
    {"permissions", "permissions show | set FILE | restore", desktopdev::PermissionsCommand},
    {"update", "update check | install [--show] | waiting | start", desktopdev::UpdateCommand},
    {"session", "session [--link LINK] COMMAND [ARG]... (then commands on standard input)",
     desktopdev::SessionCommand},
};

// Returns 2, the code the commands use for a bad command line.
int Usage() {
  std::fputs("usage:\n", stderr);
  for (const Command& c : kCommands) std::fprintf(stderr, "  desktop-dev %s\n", std::string(c.usage).c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // With no command name, or an unknown one, the whole list is printed and the exit code is 2.
  if (argc < 2) return Usage();
  for (const Command& c : kCommands)
    if (c.name == argv[1]) return c.run(desktopdev::Args(argv + 2, argv + argc));
  return Usage();
}
