// Resolve: which cloudflared executable a tunnel runs, in the order the
// switches allow.
#include "cloudflared/resolve.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "base/files.h"
#include "base/format.h"
#include "base/time.h"
#include "cloudflared/latest.h"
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

base::Result<Resolved> Download(const base::Context& ctx, const HTTPClient& client, const std::string& version) {
  auto got = FromDownload(ctx, client, version);
  if (!got.ok()) return got.error();
  return Resolved{got->Path, version, got->SHA256, "downloaded"};
}

// The version's verified copy in the cache, else its download.
base::Result<Resolved> CachedOrDownload(const base::Context& ctx, const HTTPClient& client,
                                        const std::string& version) {
  auto bin = FromCache(version);
  if (bin.ok()) return Resolved{*bin, version, "", "cached"};
  if (!bin.error().Is(ErrCacheMiss())) return bin.error();
  return Download(ctx, client, version);
}

// Without a pinned version: the version the release feed names, asked at
// most once a day, run from the cache while its copy there is verified and
// downloaded only when it is not.
base::Result<Resolved> resolveLatest(const base::Context& ctx, const HTTPClient& client, bool force_download) {
  const base::Time now = base::Time::Now();
  const auto known = force_download ? std::nullopt : ReadLatestRecord();
  if (known && AskedRecently(*known, now)) return CachedOrDownload(ctx, client, known->Version);
  auto tag = fetchLatestRelease(ctx, client);
  if (!tag.ok()) {
    // A feed that cannot be read keeps no tunnel from starting while the
    // version it named last is in the cache; it is asked again a day later.
    if (known) {
      if (auto bin = FromCache(known->Version); bin.ok()) {
        WriteLatestRecord({known->Version, now}).IgnoreError();
        return Resolved{*bin, known->Version, "", "cached"};
      }
    }
    return base::Errorf("fetch latest release: %w", tag.error());
  }
  if (base::Error err = ValidateVersion(*tag)) return base::Errorf("invalid version %q: %w", *tag, err);
  // Unwritten, the record only means the feed is asked again next time.
  WriteLatestRecord({*tag, now}).IgnoreError();
  return force_download ? Download(ctx, client, *tag) : CachedOrDownload(ctx, client, *tag);
}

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
  // One resolution at a time past this point: two tunnels created at once
  // would otherwise both miss the cache and download the same executable.
  static std::mutex cache_mu;
  std::lock_guard<std::mutex> one_at_a_time(cache_mu);
  if (version.empty()) return resolveLatest(ctx, client, force_download);
  // A pinned version names a cache folder: it is checked before any path
  // is built from it.
  if (base::Error err = ValidateVersion(version)) return base::Errorf("invalid version %q: %w", version, err);
  return force_download ? Download(ctx, client, version) : CachedOrDownload(ctx, client, version);
}

}  // namespace cloudflared
