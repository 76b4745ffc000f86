#include "desktopapp/url_scheme.h"

#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "platform/desktop_entries.h"
#include "platform/real_path.h"
#include "platform/sys_error.h"

namespace desktopapp {

base::Error RegisterURLSchemeAt(const std::string& exe, const std::string& data_home, const std::string& config_home) {
  if (auto err = platform::RegisterSchemeHandler({"kelvane", "kelvane.desktop", "Kelvane", exe}, data_home, config_home))
    return base::Errorf("url scheme: %w", err);
  return {};
}

base::Error RegisterURLScheme() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::Errorf("url scheme: %w", platform::SysError("readlink /proc/self/exe", errno));
  std::string exe(buf, static_cast<size_t>(n));
  std::string resolved = platform::RealPath(exe);
  return RegisterURLSchemeAt(resolved.empty() ? exe : resolved, platform::XdgDataHome(), platform::XdgConfigHome());
}

}  // namespace desktopapp
