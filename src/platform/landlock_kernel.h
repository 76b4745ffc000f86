// Landlock's kernel interface as the kernel defines it: Debian 12's
// <linux/landlock.h> predates the scopes, and its libc has no wrappers.
#pragma once

#include <sys/syscall.h>

#include <cstdint>

#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#endif
#ifndef __NR_landlock_add_rule
#define __NR_landlock_add_rule 445
#endif
#ifndef __NR_landlock_restrict_self
#define __NR_landlock_restrict_self 446
#endif

namespace platform::landlock {

struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};
struct PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
} __attribute__((packed));

constexpr uint32_t kCreateRulesetVersion = 1U << 0;
constexpr uint64_t kAccessFsExecute = 1ULL << 0;
constexpr int kRulePathBeneath = 1;
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr uint64_t kScopeSignal = 1ULL << 1;
constexpr int kFirstAbiWithScopes = 6;

}  // namespace platform::landlock
