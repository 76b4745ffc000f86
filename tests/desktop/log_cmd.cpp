/*
 * Two commands that hand their arguments to the client logger: log writes one entry at a parsed
 * level with KEY=VALUE attributes, and auth-header passes a header to AuthHeader. A bad argument
 * shape prints usage and exits 2.
 */
#include <cstdio>

#include "clientconfig/logger.h"
#include "clientconfig/redact.h"
#include "desktop/commands.h"

namespace desktopdev {

int LogCommand(const Args& args) {
  constexpr const char* kUsage = "usage: desktop-dev log LEVEL MESSAGE [KEY=VALUE]...\n";
  if (args.size() < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::vector<clientconfig::Attr> attrs;
  for (size_t i = 2; i < args.size(); ++i) {
    // Splits at the first '=', so a value may contain '=': a=b=c gives key a and value b=c.
    size_t eq = args[i].find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "desktop-dev log: %s is not KEY=VALUE\n%s", args[i].c_str(), kUsage);
      return 2;
    }
    attrs.emplace_back(args[i].substr(0, eq), args[i].substr(eq + 1));
  }
  clientconfig::Default()->Log(observability::ParseLevel(args[0]), args[1], attrs);
  return 0;
}

int AuthHeaderCommand(const Args& args) {
  if (args.size() != 1) {
    std::fputs("usage: desktop-dev auth-header HEADER\n", stderr);
    return 2;
  }
  clientconfig::AuthHeader(args[0]);
  return 0;
}

}  // namespace desktopdev
