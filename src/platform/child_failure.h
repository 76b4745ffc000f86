// How a forked child reports a failure before exec to its parent: one record
// on a close-on-exec pipe, so nothing arrives once exec succeeds.
#pragma once

#include <unistd.h>

namespace platform::internal {

struct ChildFailure {
  int stage;  // kStageChdir, kStageExec or kStageScopes
  int err;
};
inline constexpr int kStageChdir = 1;
inline constexpr int kStageExec = 2;
inline constexpr int kStageScopes = 3;

// Reports the failure and ends the child; only async-signal-safe calls.
[[noreturn]] inline void ChildFail(int report_fd, int stage, int err) {
  ChildFailure f{stage, err};
  ssize_t ignored = ::write(report_fd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

}  // namespace platform::internal
