// The desktop's environment table: a snapshot of the process environment
// with one getter per variable the desktop knows.
//
// The snapshot never changes once taken and may be read from any task.
// Names are case-sensitive; an unset variable reads as "". Several rows
// belong to the table shared with the command-line tools and have no reader
// in the desktop: their getters exist so that the table stays whole.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace clientconfig {

class Env {
 public:
  // An empty table (every variable unset).
  Env();
  // A table of "NAME=value" entries: split at the first "=", entries
  // without one skipped, a later entry replacing an earlier one of the
  // same name.
  static Env FromEntries(const std::vector<std::string>& entries);

  // The variable's value, or "" when unset.
  std::string Get(std::string_view name) const;

  std::string DevAuthBypassToken() const { return Get("KELVANE_DEV_AUTH_BYPASS_TOKEN"); }
  // The desktop never honours a development bypass, whatever the table holds.
  bool AllowDevBypass() const { return false; }
  bool HasDevAuthBypass() const { return false; }
  std::string OIDCIssuer() const { return Get("KELVANE_OIDC_ISSUER"); }
  bool HasOIDCIssuerOverride() const { return !OIDCIssuer().empty(); }
  std::string HostURL() const { return Get("KELVANE_HOST_URL"); }
  std::string Host() const { return Get("KELVANE_HOST"); }
  std::string Port() const { return Get("KELVANE_PORT"); }
  std::string Profile() const { return Get("KELVANE_PROFILE"); }
  std::string Mode() const { return Get("KELVANE_MODE"); }
  std::string ProjectID() const { return Get("KELVANE_PROJECT_ID"); }
  // A decimal integer above 0; anything else (unset, text, 0, negative) is 0.
  int64_t MaxFileBytes() const;
  bool AutoCreate() const { return Flag("KELVANE_AUTO_CREATE"); }
  bool CloudflaredForceDownload() const { return Flag("KELVANE_CLOUDFLARED_FORCE_DOWNLOAD"); }
  bool CloudflaredForceSystemPath() const { return Flag("KELVANE_CLOUDFLARED_FORCE_SYSTEM_PATH"); }
  std::string CloudflaredVersion() const { return Get("KELVANE_CLOUDFLARED_VERSION"); }
  std::string UserDataDir() const { return Get("KELVANE_USER_DATA_DIR"); }
  bool CorundReal() const { return Flag("KELVANE_CORUND_REAL"); }
  // Token storage reads this variable from the process environment itself;
  // the getter is the table's row only.
  std::string KeychainBackend() const { return Get("KELVANE_KEYCHAIN_BACKEND"); }
  bool NoColor() const { return !Get("NO_COLOR").empty(); }
  bool IsTerminalDumb() const { return Get("TERM") == "dumb"; }
  std::string Shell(std::string_view fallback) const;
  // "debug", "info", "warn" or "error" (the value lower-cased), else "".
  std::string LogLevel() const;
  // "json" or "pretty" (the value lower-cased), else "".
  std::string LogFormat() const;
  std::string LogFile() const { return Get("KELVANE_LOG_FILE"); }
  std::string KratosPublicURL() const { return Get("KRATOS_PUBLIC_URL"); }
  std::string HydraPublicURL() const { return Get("HYDRA_PUBLIC_URL"); }
  // The value, else fallback, else "C:\Program Files".
  std::string ProgramFiles(std::string_view fallback) const;
  // The value, else fallback, else the home folder's AppData/Local.
  std::string LocalAppData(std::string_view fallback) const;

 private:
  using Table = std::map<std::string, std::string, std::less<>>;
  explicit Env(std::shared_ptr<const Table> vars) : vars_(std::move(vars)) {}
  // Boolean rows are true only for exactly "1".
  bool Flag(std::string_view name) const { return Get(name) == "1"; }

  std::shared_ptr<const Table> vars_;
};

// A fresh snapshot of the process environment, values the program set for
// itself included.
Env NewEnv();

}  // namespace clientconfig
