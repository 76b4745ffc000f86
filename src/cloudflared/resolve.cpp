// Resolve: which cloudflared executable a tunnel runs, in the order the
// switches allow.
#include "cloudflared/resolve.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "platform/executable.h"

namespace cloudflared {

namespace {

bool SwitchOn(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}

// The first $PATH entry holding a regular cloudflared file with an execute
// bit. Relative entries are passed over, so a program planted in the
// working folder is never run.
base::Result<std::string> fromSystemPath() {
  const char* env = std::getenv("PATH");
  const std::string path = env ? env : "";
  const std::string name = platform::ProgramFileName("cloudflared");
  size_t start = 0;
  while (!path.empty() && start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    std::string dir = path.substr(start, colon - start);
    start = colon + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = base::JoinPath(dir, name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
  }
  return ErrNotInPath();
}

base::Result<std::string> FromCache(const std::string& version) { return VerifyCached(version); }

}  // namespace

const base::Error& ErrNotInPath() {
  static const base::Error err = base::Error::New("cloudflared: not in $PATH");
  return err;
}

const base::Error& ErrNoEmbedded() {
  static const base::Error err = base::Error::New("cloudflared: no embedded binary for this platform");
  return err;
}

const base::Error& ErrCacheMiss() {
  static const base::Error err = base::Error::New("cloudflared: cache miss");
  return err;
}

base::Result<Resolved> Resolve(const base::Context& ctx, HTTPClient client, std::string version) {
  if (!client) client = DefaultHTTPClient();
  const bool force_path = SwitchOn("KELVANE_CLOUDFLARED_FORCE_SYSTEM_PATH");
  const bool force_download = SwitchOn("KELVANE_CLOUDFLARED_FORCE_DOWNLOAD");
  if (version.empty()) {
    const char* pinned = std::getenv("KELVANE_CLOUDFLARED_VERSION");
    version = pinned ? pinned : "";
  }

  if (force_path) {
    auto bin = fromSystemPath();
    if (!bin.ok()) return bin.error();
    return Resolved{*bin, "", "", "systemPath"};
  }
  if (!force_download) {
    auto bin = FromEmbedded(BuiltinEmbedded());
    if (bin.ok()) return Resolved{*bin, kEmbeddedVersion, "", "embedded"};
    if (!bin.error().Is(ErrNoEmbedded())) return base::Errorf("embedded: %w", bin.error());
  }
  // A pinned version names a cache folder: it is checked before any path
  // is built from it.
  if (!version.empty()) {
    if (base::Error err = ValidateVersion(version)) return base::Errorf("invalid version %q: %w", version, err);
  }
  if (!force_download && !version.empty()) {
    auto bin = FromCache(version);
    if (bin.ok()) return Resolved{*bin, version, "", "cached"};
    if (!bin.error().Is(ErrCacheMiss())) return bin.error();
  }
  if (version.empty()) {
    auto tag = fetchLatestRelease(ctx, client);
    if (!tag.ok()) return base::Errorf("fetch latest release: %w", tag.error());
    version = *tag;
  }
  if (base::Error err = ValidateVersion(version)) return base::Errorf("invalid version %q: %w", version, err);
  auto got = FromDownload(ctx, client, version);
  if (!got.ok()) return got.error();
  return Resolved{got->Path, version, got->SHA256, "downloaded"};
}

}  // namespace cloudflared
