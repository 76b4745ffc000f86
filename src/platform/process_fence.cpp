/*
 * Builds the Landlock fence according to the kernel's ABI. With no Landlock it returns
 * ErrNoLandlock. Where scopes exist it delegates to RestrictToScopes. Otherwise FenceWithoutScopes
 * creates a ruleset that handles execution only and grants it again beneath "/", so the new nested
 * domain exists without restricting anything.
 */
#include "platform/process_fence.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/landlock_kernel.h"
#include "platform/landlock_scopes.h"
#include "platform/sys_error.h"

namespace platform {

namespace {

// Before the scopes, a domain must handle some right: execution, granted
// again beneath "/", so that the domain exists and restricts nothing.
base::Error FenceWithoutScopes() {
  // landlock_restrict_self refuses a process without no_new_privs unless it has CAP_SYS_ADMIN.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return SysError("prctl", errno);
  // The first ABI's attribute is the first field alone.
  landlock::RulesetAttr attr{landlock::kAccessFsExecute, 0, 0};
  // The returned ruleset descriptor is closed on every path below.
  long ruleset = ::syscall(__NR_landlock_create_ruleset, &attr, sizeof attr.handled_access_fs, 0);
  if (ruleset < 0) return SysError("landlock_create_ruleset", errno);
  int root = ::open("/", O_PATH | O_CLOEXEC);
  // Stays empty on success; both descriptors are closed before it is returned.
  base::Error err;
  if (root < 0) {
    err = SysError("open /", errno);
  } else {
    landlock::PathBeneathAttr beneath{landlock::kAccessFsExecute, root};
    // Granting execution beneath "/" undoes the only handled right, so exec stays unrestricted.
    if (::syscall(__NR_landlock_add_rule, static_cast<int>(ruleset), landlock::kRulePathBeneath, &beneath, 0) != 0)
      err = SysError("landlock_add_rule", errno);
    else if (::syscall(__NR_landlock_restrict_self, static_cast<int>(ruleset), 0) != 0)
      err = SysError("landlock_restrict_self", errno);
    ::close(root);
  }
  ::close(static_cast<int>(ruleset));
  return err;
}

}  // namespace

const base::Error& ErrNoLandlock() {
  // One shared instance, so callers can compare with Is.
  static const base::Error err = base::Error::New("this kernel offers no Landlock");
  return err;
}

base::Error FenceOffOutside() {
  // Zero stands for no Landlock at all.
  const int abi = LandlockAbi();
  if (abi == 0) return ErrNoLandlock();
  if (LandlockOffersScopes(abi)) {
    if (int e = internal::RestrictToScopes(); e != 0) return SysError("landlock", e);
    return {};
  }
  return FenceWithoutScopes();
}

}  // namespace platform
