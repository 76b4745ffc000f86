/*
 * Computes the lowercase system name and a normalized machine name from uname once and caches them
 * in a static. The references it hands out stay valid for the rest of the program.
 */
#include "platform/os_name.h"

#include <sys/utsname.h>

#include <cctype>

#include "base/strings.h"

namespace platform {

namespace {

struct Names {
  std::string os;
  std::string arch;
  std::string both;
};

// Maps uname machine strings to short names: "x86_64" becomes "amd64" and "armv7l" becomes "arm".
// Unlisted names pass through unchanged, and an empty one becomes "unknown".
std::string GoArch(const std::string& machine) {
  if (machine == "x86_64" || machine == "amd64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "386";
  if (machine.rfind("armv", 0) == 0 || machine == "arm") return "arm";
  if (machine == "riscv64") return "riscv64";
  if (machine == "ppc64le") return "ppc64le";
  if (machine == "s390x") return "s390x";
  return machine.empty() ? "unknown" : machine;
}

const Names& Get() {
  static const Names names = [] {
    Names n;
    struct utsname u {};
    if (::uname(&u) == 0) {
      n.os = base::Lower(u.sysname);
      n.arch = GoArch(u.machine);
    }
    // If uname fails, the fallbacks give "linux unknown".
    if (n.os.empty()) n.os = "linux";
    if (n.arch.empty()) n.arch = "unknown";
    n.both = n.os + " " + n.arch;
    return n;
  }();
  return names;
}

}  // namespace

const std::string& OSName() { return Get().os; }
const std::string& ArchName() { return Get().arch; }
const std::string& OSAndArch() { return Get().both; }

}  // namespace platform
