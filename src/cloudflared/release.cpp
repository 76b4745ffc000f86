// cloudflared's GitHub releases: the release record, the platform's asset
// and its download, checked against the digest the release declares.
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "cloudflared/resolve.h"
#include "cloudflared/settings.h"
#include "platform/os_name.h"

namespace cloudflared {

namespace {

// Deadline for fetching one release record.
constexpr auto kReleaseLimit = std::chrono::seconds(15);
// Deadline for downloading the executable.
constexpr auto kDownloadLimit = std::chrono::seconds(120);
// DefaultHTTPClient caps each request's own timeout at this value.
constexpr auto kDefaultClientLimit = std::chrono::seconds(30);
// A release record is a few hundred KiB at most; the executable about 40 MB.
constexpr size_t kReleaseBodyLimit = size_t{8} << 20;
// Shifting by 20 counts in MiB: 8 MiB for a release record, 256 MiB for an executable.
constexpr size_t kDownloadBodyLimit = size_t{256} << 20;
constexpr const char* kUserAgent = "kelvane-corund";
// Appended to GitHubAPIBase() to reach the release endpoints.
constexpr const char* kReleasesPath = "/repos/cloudflare/cloudflared/releases";

struct ReleaseAsset {
  std::string Name;
  std::string DownloadURL;
  std::string Digest;
  std::string SHA256;  // Digest without "sha256:", else the whole Digest
};

struct Release {
  std::string TagName;
  std::vector<ReleaseAsset> Assets;
};

// A missing or non-string member gives "".
std::string TextMember(const base::json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Decoding is lenient: non-object assets are skipped and missing members become "", and only a
// body that is not a JSON object is an error.
base::Result<Release> DecodeRelease(const std::string& body) {
  auto parsed = base::json::Parse(body);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) return base::Error::New("release is not a JSON object");
  Release rel;
  rel.TagName = TextMember(*parsed, "tag_name");
  if (auto it = parsed->find("assets"); it != parsed->end() && it->is_array()) {
    for (const auto& a : *it) {
      if (!a.is_object()) continue;
      ReleaseAsset asset{TextMember(a, "name"), TextMember(a, "browser_download_url"), TextMember(a, "digest"), ""};
      // "sha256:" is 7 characters, so "sha256:ab12" gives "ab12"; a digest with any other prefix
      // stays whole and never matches a SHA-256 hex digest.
      asset.SHA256 = base::HasPrefix(asset.Digest, "sha256:") ? asset.Digest.substr(7) : asset.Digest;
      rel.Assets.push_back(std::move(asset));
    }
  }
  return rel;
}

base::Result<Release> fetchRelease(const base::Context& ctx, const HTTPClient& client, const std::string& url) {
  // The limited context bounds only this one request; cancel runs right after it to release the
  // timer.
  auto [limited, cancel] = base::WithTimeout(ctx, kReleaseLimit);
  httpclient::Request req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"User-Agent", kUserAgent}, {"Accept", "application/vnd.github+json"}};
  req.max_response_bytes = kReleaseBodyLimit;
  auto resp = client(limited, req);
  cancel();
  if (!resp.ok()) return resp.error();
  // Only status 200 is accepted; redactURL drops the query from the message.
  if (resp->status != 200) return base::Errorf("github %s: status %d", redactURL(url), resp->status);
  auto rel = DecodeRelease(resp->body);
  if (!rel.ok()) return base::Errorf("github %s: decode: %w", redactURL(url), rel.error());
  // An empty tag is an error, so callers never receive "" as a version.
  if (rel->TagName.empty()) return base::Error::New("github release: missing tag_name");
  return rel;
}

std::string assetNames(const Release& rel) {
  std::vector<std::string> names;
  for (const auto& a : rel.Assets) names.push_back(a.Name);
  return base::Join(names, ", ");
}

base::Result<ReleaseAsset> fetchAssetForVersion(const base::Context& ctx, const HTTPClient& client,
                                                const std::string& version) {
  // A leading "v" is removed before the tag is put in the path: "v1.2.3" asks for
  // ".../tags/1.2.3".
  std::string tag = base::HasPrefix(version, "v") ? version.substr(1) : version;
  auto rel = fetchRelease(ctx, client, GitHubAPIBase() + kReleasesPath + "/tags/" + tag);
  if (!rel.ok()) return rel.error();
  const std::string want = PlatformAssetName();
  // The asset name must match exactly; the first match wins.
  for (const auto& a : rel->Assets)
    if (a.Name == want) return a;
  // The error lists the names the release does have, to show what the platform name missed.
  return base::Errorf("no asset named %q in release %s (have: %s)", want, rel->TagName, assetNames(*rel));
}

}  // namespace

// The returned client copies each request and caps its timeout: unset (0) or over 30 s becomes 30
// s, so 10 s is kept and 60 s becomes 30 s.
HTTPClient DefaultHTTPClient() {
  return [](const base::Context& ctx, const httpclient::Request& req) -> base::Result<httpclient::Response> {
    httpclient::Request limited = req;
    if (limited.timeout.count() == 0 || limited.timeout > kDefaultClientLimit) limited.timeout = kDefaultClientLimit;
    return httpclient::Do(ctx, limited);
  };
}

// Cuts the URL at its first '?', so "a/b?x=1" becomes "a/b"; a URL without '?' is returned whole.
std::string redactURL(const std::string& url) { return url.substr(0, url.find('?')); }

std::string PlatformKey() { return platform::OSName() + "-" + platform::ArchName(); }

std::string PlatformAssetName() { return "cloudflared-" + PlatformKey(); }

// After one optional leading "v" the version must be non-empty and hold only digits and dots:
// "v1.2.3" passes, "1.2.3-rc" fails at '-', and "../x" fails at '/'.
base::Error ValidateVersion(const std::string& version) {
  std::string v = base::HasPrefix(version, "v") ? version.substr(1) : version;
  if (v.empty()) return base::Error::New("empty version");
  for (char c : v)
    if (!(c >= '0' && c <= '9') && c != '.')
      return base::Errorf("invalid version char '%s' in %q", std::string(1, c), v);
  return {};
}

// The tag is returned as the feed gives it; resolveLatest validates it before use.
base::Result<std::string> fetchLatestRelease(const base::Context& ctx, const HTTPClient& client) {
  auto rel = fetchRelease(ctx, client, GitHubAPIBase() + kReleasesPath + "/latest");
  if (!rel.ok()) return rel.error();
  return rel->TagName;
}

base::Result<Downloaded> FromDownload(const base::Context& ctx, HTTPClient client, const std::string& version) {
  // A null client is replaced by DefaultHTTPClient.
  if (!client) client = DefaultHTTPClient();
  // The version is checked before any request, since it later names a cache folder.
  if (base::Error err = ValidateVersion(version)) return err;
  auto asset = fetchAssetForVersion(ctx, client, version);
  if (!asset.ok()) return asset.error();

  auto [limited, cancel] = base::WithTimeout(ctx, kDownloadLimit);
  httpclient::Request req;
  req.method = "GET";
  req.url = asset->DownloadURL;
  req.headers = {{"User-Agent", kUserAgent}, {"Accept", "application/octet-stream"}};
  req.max_response_bytes = kDownloadBodyLimit;
  auto resp = client(limited, req);
  cancel();
  if (!resp.ok()) return base::Errorf("download %s: %w", asset->DownloadURL, resp.error());
  // Any 2xx status is accepted here, unlike the exact 200 required for release records.
  if (resp->status < 200 || resp->status > 299)
    return base::Errorf("download %s: status %d", redactURL(asset->DownloadURL), resp->status);
  if (resp->body.empty()) return base::Error::New("download: empty body");
  // Only bytes that hash to the declared digest are ever written; an asset
  // without a digest can never match.
  const std::string actual = sha256sum(resp->body);
  if (asset->SHA256.empty() || !base::EqualFold(actual, asset->SHA256))
    return base::Errorf("checksum mismatch: declared=%s actual=%s", asset->SHA256, actual);
  // The cache stores the declared digest as the sidecar; Downloaded carries the computed one,
  // which equals it apart from letter case.
  auto path = WriteCache(version, resp->body, asset->SHA256);
  if (!path.ok()) return path.error();
  return Downloaded{*path, actual};
}

}  // namespace cloudflared
