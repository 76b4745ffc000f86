#include "platform/landlock_scopes.h"

#include <cerrno>
#include <cstdint>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

// Debian 12's <linux/landlock.h> predates the scopes: the attribute and the
// flags as the kernel defines them.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};
constexpr uint32_t kCreateRulesetVersion = 1U << 0;
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr uint64_t kScopeSignal = 1ULL << 1;
constexpr int kFirstAbiWithScopes = 6;

#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#endif
#ifndef __NR_landlock_restrict_self
#define __NR_landlock_restrict_self 446
#endif

}  // namespace

int LandlockAbi() {
  long abi = ::syscall(__NR_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

bool LandlockOffersScopes(int abi) { return abi >= kFirstAbiWithScopes; }

namespace {

std::string LeftOpen(const std::string& because) {
  return "agents run confined, but " + because +
         ", so a program an agent runs can still reach the X display and a session bus where they listen on "
         "abstract sockets: it could type into the desktop's window (and answer its own permission questions "
         "there) or ask the bus to start a program outside the sandbox";
}

}  // namespace

std::string ScopesLeaveOpen(int abi) {
  if (LandlockOffersScopes(abi)) return "";
  // Without Landlock at all, the fence between an OpenCode serve process
  // and its commands (process_fence.h) is down too.
  const std::string fence = abi == 0 ? "; and a command an OpenCode agent runs can read the OpenCode serve "
                                       "process's password from its environment"
                                     : "";
  return LeftOpen(abi == 0 ? "this kernel offers no Landlock" : "this kernel's Landlock has no scopes") + fence +
         ". Linux 6.12 or later with Landlock enabled (most distributions' default kernels have it) closes "
         "this; restart corund after upgrading.";
}

std::string ScopesRefused(const std::string& why) {
  return LeftOpen("Landlock refused its scopes here (" + why + ")") + ".";
}

namespace internal {

int RestrictToScopes() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  RulesetAttr attr{0, 0, kScopeAbstractUnixSocket | kScopeSignal};
  long fd = ::syscall(__NR_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (fd < 0) return errno;
  int err = 0;
  if (::syscall(__NR_landlock_restrict_self, static_cast<int>(fd), 0) != 0) err = errno;
  ::close(static_cast<int>(fd));
  return err;
}

}  // namespace internal
}  // namespace platform
