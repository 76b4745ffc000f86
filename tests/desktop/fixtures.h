// Fixtures shared by the desktop's tests: a temporary home folder, and a
// way to make file modes count for a test that runs as root.
#pragma once

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "base/files.h"
#include "testutil/temp_dir.h"

namespace desktoptest {

// A private temporary folder (a home, a scratch folder), removed with
// everything in it afterwards; home / "rel" is a path inside it.
class TempHome : public testutil::TempDir {
 public:
  std::string operator/(const std::string& rel) const { return base::JoinPath(path(), rel); }
};

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// While it lives, the calling thread does what an ordinary user would: a
// file whose mode forbids reading cannot be read. Root (as in CI) passes
// such checks through two capabilities; they are taken out of this thread's
// effective set and put back at the end (capabilities are per thread, and
// the permitted set keeps them).
class WithoutFileOverride {
 public:
  WithoutFileOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutFileOverride() {
    if (active_) ::syscall(SYS_capset, &header_, saved_);
  }
  WithoutFileOverride(const WithoutFileOverride&) = delete;
  WithoutFileOverride& operator=(const WithoutFileOverride&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

}  // namespace desktoptest
