/*
 * Installs, for the current user, the program's icon and a launcher entry that points at the
 * running executable. RegisterURLScheme reads the executable's path from /proc/self/exe and
 * resolves links where it can. It passes that path, with the XDG data and config folders, to
 * RegisterURLSchemeAt. RegisterURLSchemeAt installs the icon before the entry and wraps each
 * failure in a "url scheme:" error.
 */
#include "desktopapp/url_scheme.h"

#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/format.h"
#include "desktopapp/app_icon.h"
#include "desktopapp/window.h"
#include "platform/desktop_entries.h"
#include "platform/real_path.h"
#include "platform/sys_error.h"

namespace desktopapp {

base::Error RegisterURLSchemeAt(const std::string& exe, const std::string& data_home, const std::string& config_home) {
  std::map<int, std::string> pngs;
  for (int size : kIconSizes) pngs[size] = IconPNG(size);
  if (auto err = platform::InstallThemeIcon(std::string(kIconName), IconSVG(), pngs, data_home))
    return base::Errorf("url scheme: icon: %w", err);
  platform::AppEntry entry{"kelvane.desktop", "Kelvane", "Keep your computer connected to Kelvane", exe,
                           std::string(kIconName), "kelvane", std::string(kWindowClass)};
  if (auto err = platform::RegisterAppEntry(entry, data_home, config_home)) return base::Errorf("url scheme: %w", err);
  return {};
}

base::Error RegisterURLScheme() {
  char buf[4096];
  // One byte of the buffer is held back, and readlink adds no terminator, so n alone marks where
  // the path ends.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::Errorf("url scheme: %w", platform::SysError("readlink /proc/self/exe", errno));
  std::string exe(buf, static_cast<size_t>(n));
  // An empty RealPath result falls back to the unresolved link target.
  std::string resolved = platform::RealPath(exe);
  return RegisterURLSchemeAt(resolved.empty() ? exe : resolved, platform::XdgDataHome(), platform::XdgConfigHome());
}

}  // namespace desktopapp
