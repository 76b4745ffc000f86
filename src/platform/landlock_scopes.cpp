/*
 * Probes the kernel's Landlock ABI, turns it into a user-facing explanation of what stays
 * reachable without scopes, and applies the scopes to the calling process with raw system calls.
 */
#include "platform/landlock_scopes.h"

#include <cerrno>
#include <cstdint>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/landlock_kernel.h"

namespace platform {

int LandlockAbi() {
  // With a null attribute, zero size and the version flag, the create-ruleset call returns the ABI
  // number instead of a descriptor. An error (-1) gives 0.
  long abi = ::syscall(__NR_landlock_create_ruleset, nullptr, 0, landlock::kCreateRulesetVersion);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

bool LandlockOffersScopes(int abi) { return abi >= landlock::kFirstAbiWithScopes; }

namespace {

std::string LeftOpen(const std::string& because) {
  return "agents run confined, but " + because +
         ", so a program an agent runs can still reach the X display and a session bus where they listen on "
         "abstract sockets: it could type into the desktop's window (and answer its own permission questions "
         "there) or ask the bus to start a program outside the sandbox";
}

}  // namespace

std::string ScopesLeaveOpen(int abi) {
  // An empty string means there is nothing to warn about.
  if (LandlockOffersScopes(abi)) return "";
  // Without Landlock at all, the fence between an OpenCode serve process
  // and its commands (process_fence.h) is down too.
  const std::string fence = abi == 0 ? "; and a command an OpenCode agent runs can read the OpenCode serve "
                                       "process's password from its environment"
                                     : "";
  // When abi is 0, an extra clause about the serve process's password is appended before the
  // closing advice.
  return LeftOpen(abi == 0 ? "this kernel offers no Landlock" : "this kernel's Landlock has no scopes") + fence +
         ". Linux 6.12 or later with Landlock enabled (most distributions' default kernels have it) closes "
         "this; restart corund after upgrading.";
}

std::string ScopesRefused(const std::string& why) {
  return LeftOpen("Landlock refused its scopes here (" + why + ")") + ".";
}

namespace internal {

int RestrictToScopes() {
  // no_new_privs must come first, since an unprivileged process may not restrict itself with
  // Landlock without it.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  // No file system or network access is handled, only the two scopes.
  landlock::RulesetAttr attr{0, 0, landlock::kScopeAbstractUnixSocket | landlock::kScopeSignal};
  long fd = ::syscall(__NR_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (fd < 0) return errno;
  // The ruleset descriptor is closed whether or not restrict_self succeeds, and errno is saved
  // before close can change it.
  int err = 0;
  if (::syscall(__NR_landlock_restrict_self, static_cast<int>(fd), 0) != 0) err = errno;
  ::close(static_cast<int>(fd));
  return err;
}

}  // namespace internal
}  // namespace platform
