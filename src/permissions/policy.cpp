#include "permissions/policy.h"

#include <chrono>
#include <cstdlib>

#include "base/context.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "permissions/paths.h"
#include "platform/filelock.h"

namespace permissions {
namespace {

// Relative to home, in the order they are tried. The Windows entries
// (Credential Manager, AppData browser profiles, macOS keychains) are
// replaced by where the same secrets live on this platform.
const std::vector<std::string_view> kHomeBlocked = {
    ".ssh",
    ".aws",
    ".azure",
    ".gnupg",
    ".kube",
    ".docker",
    ".kelvane",
    ".config/gcloud",
    ".config/gh",
    ".netrc",
    ".git-credentials",
    ".local/share/keyrings",   // GNOME Keyring: the credential store
    ".local/share/kwalletd",   // KDE Wallet
    ".password-store",         // pass
    ".config/google-chrome",   // browser profiles
    ".config/chromium",
    ".config/microsoft-edge",
    ".mozilla/firefox",
};

// The desktop's own folder on Linux: its device key and sign-in tokens.
std::string DesktopConfigFolder(std::string_view home) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg == '/') return CleanPath(std::string(xdg) + "/kelvane");
  return CleanPath(std::string(home) + "/.config/kelvane");
}

// Files that start programs later, outside any agent's run and so outside
// this check: the shells' and the session's start-up files, the user's
// services and the folders on the user's PATH, git's own configuration
// (which names programs git runs).
const std::vector<std::string_view> kRunsLater = {
    ".bashrc", ".bash_profile", ".bash_login", ".bash_logout", ".bash_aliases", ".profile", ".zshrc", ".zshenv",
    ".zprofile", ".zlogin", ".zlogout", ".cshrc", ".tcshrc", ".kshrc", ".mkshrc", ".xprofile", ".xinitrc",
    ".xsession", ".xsessionrc", ".pam_environment", ".config/autostart", ".config/systemd", ".config/environment.d",
    ".config/fish", ".config/git", ".gitconfig", ".local/bin", "bin",
};

// System folders: configuration and secrets of the machine itself.
const std::vector<std::string_view> kSystemBlocked = {"/etc", "/root", "/boot", "/proc", "/sys"};

// A writer waiting longer than this for another one gives up with an error
// rather than hanging a permission answer behind a stuck program.
constexpr std::chrono::seconds kLockWait{30};

std::vector<std::string> CleanAll(const std::vector<std::string>& entries, std::string_view home) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    std::string x = ExpandFolder(e, home);
    if (!x.empty()) out.push_back(std::move(x));
  }
  return out;
}

std::string Encode(const Policy& p) {
  auto compact = base::json::Marshal(p);
  auto value = base::json::Parse(compact);
  // Marshal's output always parses; indentation only changes the layout.
  return value->dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

base::Error SaveUnlocked(const std::string& path, const Policy& policy) {
  if (base::Error err = base::MkdirAll(base::DirName(path), base::kPrivateDir)) return err;
  return base::WriteFileAtomic(path, Encode(policy), base::kPrivateFile);
}

base::Result<platform::FileLock> LockPolicy(const std::string& path) {
  if (base::Error err = base::MkdirAll(base::DirName(path), base::kPrivateDir)) return err;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kLockWait);
  auto lock = platform::FileLock::Acquire(PolicyLockPath(path), ctx);
  cancel();
  return lock;
}

}  // namespace

std::vector<std::string> DefaultBlocked(std::string_view home) {
  std::vector<std::string> out;
  for (auto rel : kHomeBlocked) out.push_back(CleanPath(std::string(home) + "/" + std::string(rel)));
  out.push_back(DesktopConfigFolder(home));
  for (auto sys : kSystemBlocked) {
    // Someone whose home is /root still gets to use it.
    if (!home.empty() && Within(home, sys)) continue;
    out.emplace_back(sys);
  }
  return out;
}

std::vector<std::string> RunsLater(std::string_view home) {
  std::vector<std::string> out;
  for (auto rel : kRunsLater) out.push_back(CleanPath(std::string(home) + "/" + std::string(rel)));
  return out;
}

Policy Policy::Resolve(std::string_view home) const {
  Policy r;
  if (!Folders) r.Folders = std::vector<std::string>{std::string(home)};
  else r.Folders = CleanAll(*Folders, home);
  if (!Blocked) r.Blocked = DefaultBlocked(home);
  else r.Blocked = CleanAll(*Blocked, home);
  for (auto action : AllActions()) {
    auto it = Actions.find(std::string(action));
    r.Actions[std::string(action)] =
        (it != Actions.end() && ValidLevel(it->second)) ? it->second : std::string(DefaultLevel(action));
  }
  r.Always = Always;
  return r;
}

std::string PolicyLockPath(const std::string& path) { return path + ".lock"; }

base::Result<Policy> Load(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data.ok()) {
    if (data.error().Is(base::ErrNotExist())) return Policy{};
    return data.error();
  }
  Policy p;
  if (base::Error err = base::json::Unmarshal(*data, p)) return base::Errorf("%s: %w", path, err);
  return p;
}

base::Error Save(const std::string& path, const Policy& policy) {
  auto lock = LockPolicy(path);
  if (!lock.ok()) return lock.error();
  return SaveUnlocked(path, policy);
}

base::Error Update(const std::string& path, const std::function<bool(Policy&)>& change) {
  auto lock = LockPolicy(path);
  if (!lock.ok()) return lock.error();
  auto policy = Load(path);
  if (!policy.ok()) return policy.error();
  if (!change(*policy)) return {};
  return SaveUnlocked(path, *policy);
}

base::Error AddAlways(const std::string& path, std::string_view action, std::string_view match) {
  return Update(path, [&](Policy& p) {
    for (const auto& r : p.Always)
      if (r.Action == action && base::EqualFold(r.Match, match)) return false;
    p.Always.push_back({std::string(action), std::string(match)});
    return true;
  });
}

}  // namespace permissions
