// Finding a cloudflared executable to run: the one on $PATH when a switch
// forces it, one embedded in the build, a verified copy in the cache of the
// pinned version or of the latest one, or a release downloaded from cloudflared's GitHub
// releases, checked against the SHA-256 the release declares and cached.
// Nothing is run that did not pass its check: a cached copy is hashed
// against its sidecar at every resolution, a download against the declared
// digest before it is written, and every executable is put in place by a
// rename.
//
// Switches, read at every Resolve (each true only for exactly "1"):
//   KELVANE_CLOUDFLARED_FORCE_SYSTEM_PATH  only the $PATH executable
//   KELVANE_CLOUDFLARED_FORCE_DOWNLOAD     skip the embedded copy and the cache
//   KELVANE_CLOUDFLARED_VERSION            the version when the caller gives none
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "httpclient/httpclient.h"

namespace cloudflared {

struct Resolved {
  std::string BinPath;
  std::string Version;  // empty for "systemPath"
  std::string SHA256;   // lower-case hex; "downloaded" only
  std::string Source;   // "systemPath", "embedded", "cached" or "downloaded"
};

// Sends one request; the response of any status, or the transport error.
using HTTPClient = std::function<base::Result<httpclient::Response>(const base::Context&, const httpclient::Request&)>;
// Every exchange, body included, limited to 30 s.
HTTPClient DefaultHTTPClient();

// The fixed errors callers test for by identity.
const base::Error& ErrNotInPath();     // "cloudflared: not in $PATH"
const base::Error& ErrNoEmbedded();    // "cloudflared: no embedded binary for this platform"
const base::Error& ErrCacheMiss();     // "cloudflared: cache miss"

// An empty client is the default one; an empty version is
// KELVANE_CLOUDFLARED_VERSION's. Without one the release feed names the
// version, asked at most once a day (latest.json in the cache root), and a
// verified cached copy of it is run before anything is downloaded.
base::Result<Resolved> Resolve(const base::Context& ctx, HTTPClient client, std::string version);

// The version's release asset for this platform, checked and cached:
// (executable path, lower-case hex SHA-256).
struct Downloaded {
  std::string Path;
  std::string SHA256;
};
base::Result<Downloaded> FromDownload(const base::Context& ctx, HTTPClient client, const std::string& version);

// The cached executable when its sidecar digest matches it; a mismatching
// pair is deleted. Anything else missing is ErrCacheMiss().
base::Result<std::string> VerifyCached(const std::string& version);
// Puts bytes in place as the version's cached executable (temporary file,
// rename), then writes the sidecar with the digest.
base::Result<std::string> WriteCache(const std::string& version, std::string_view bytes, const std::string& sha256);

// <cache root>/<version>-<platform>, created 0700 when asked for.
base::Result<std::string> CacheDir(const std::string& version);
base::Result<std::string> CachePath(const std::string& version);    // the executable
base::Result<std::string> SidecarPath(const std::string& version);  // its digest

// "linux-amd64" here: the system and processor names joined by "-".
std::string PlatformKey();
// "cloudflared-" + PlatformKey().
std::string PlatformAssetName();
// Digits and dots after one optional leading "v".
base::Error ValidateVersion(const std::string& version);

// --- embedded executables -------------------------------------------------------

// Platform key -> executable bytes, and platform key -> pinned digest. This
// build embeds none; the tables exist so that a build that does is checked
// the same way.
struct EmbeddedTables {
  std::vector<std::pair<std::string, std::string_view>> Binaries;
  std::vector<std::pair<std::string, std::string>> PinnedSHA256;
};
const EmbeddedTables& BuiltinEmbedded();
// The version of the embedded executables.
inline constexpr const char* kEmbeddedVersion = "2026.7.3";

// The start-up check: every embedded executable against its pinned digest;
// the first mismatch is the error the program stops with.
base::Error CheckEmbedded(const EmbeddedTables& tables);
// The running platform's embedded executable written as
// "cloudflared-embedded" in the folder of kEmbeddedVersion; a file already
// there is reused only when it hashes to the pinned digest.
base::Result<std::string> FromEmbedded(const EmbeddedTables& tables);

// --- pieces, for the tests --------------------------------------------------------

// The tag of the latest release.
base::Result<std::string> fetchLatestRelease(const base::Context& ctx, const HTTPClient& client);
// A URL up to its first "?", for error texts.
std::string redactURL(const std::string& url);
// Lower-case hex SHA-256 of bytes in memory and of a file read in 64 KiB blocks.
std::string sha256sum(std::string_view bytes);
base::Result<std::string> hashFile(const std::string& path);
// KELVANE_USER_DATA_DIR/cache/cloudflared, else
// XDG_RUNTIME_DIR/kelvane-cache/cloudflared, else ~/.kelvane/cache/cloudflared.
base::Result<std::string> cacheRoot();

}  // namespace cloudflared
