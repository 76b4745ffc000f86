// Finding cloudflared: the switches, the cache and its sidecar, and the
// release download from a loopback stand-in of GitHub's release API and
// download server (the test host's routes, with the real paths).
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "cloudflared/latest.h"
#include "cloudflared/resolve.h"
#include "cloudflared/settings.h"
#include "cloudflared/stand_in.h"
#include "testhost/testhost.h"

namespace cloudflared {
namespace {

using testhost::Json;

using cloudflaredtest::ScopedEnv;

// A tiny shell script used as executable content; its digest is what sidecars record and the cache
// checks.
const std::string kExe = "#!/bin/sh\necho pretend cloudflared\n";

// Each test gets a fresh loopback host that answers on GitHub's API and download routes, a
// temporary user data folder, and a ScopedEnv through which the tests set or clear variables.
class Resolution : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = testhost::TestHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    host_ = std::move(*h);
    // Points release lookups at the local host; TearDown puts the built-in base back.
    SetGitHubAPIBase(host_->URL());
    env_.Set("KELVANE_USER_DATA_DIR", data_.path());
    // std::nullopt clears the variable instead of setting it empty, so every switch starts off.
    env_.Set("KELVANE_CLOUDFLARED_FORCE_SYSTEM_PATH", std::nullopt);
    env_.Set("KELVANE_CLOUDFLARED_FORCE_DOWNLOAD", std::nullopt);
    env_.Set("KELVANE_CLOUDFLARED_VERSION", std::nullopt);
    env_.Set("PATH", "/usr/bin:/bin");
  }
  void TearDown() override { SetGitHubAPIBase(std::string(kGitHubAPIBase)); }

  // GitHub's latest-release and tag routes and the download route, with the
  // paths of the real services.
  void ServeRelease(const std::string& tag, const std::string& bytes, Json digest, std::string asset_name = "",
                    int download_status = 200) {
    // An empty asset name means the asset this platform looks for.
    if (asset_name.empty()) asset_name = PlatformAssetName();
    const std::string download_path = "/cloudflare/cloudflared/releases/download/" + tag + "/" + asset_name;
    // The release lists an asset for another platform first, so the lookup must pick by name; the
    // real asset's URL carries a query, which error texts are expected to leave out.
    Json release = {{"tag_name", tag},
                    {"assets",
                     {{{"name", "cloudflared-windows-amd64.exe"},
                       {"browser_download_url", host_->URL() + "/elsewhere"},
                       {"digest", "sha256:" + std::string(64, '0')}},
                      {{"name", asset_name},
                       {"browser_download_url", host_->URL() + download_path + "?token=secret"},
                       {"digest", digest}}}}};
    // The same release answers both the latest route and the tag route, so either lookup finds it.
    host_->Script("GET", "/repos/cloudflare/cloudflared/releases/latest", testhost::Response::Json(200, release));
    host_->Script("GET", "/repos/cloudflare/cloudflared/releases/tags/" + tag, testhost::Response::Json(200, release));
    testhost::Response file;
    file.status = download_status;
    file.content_type = "application/octet-stream";
    file.body = bytes;
    host_->Script("GET", download_path, file);
  }
  // A cached executable and its sidecar, as a download leaves them.
  std::string PutCached(const std::string& version, const std::string& sidecar) {
    std::string dir = *CacheDir(version);
    // The executable is written with mode 0700 and the sidecar with 0600.
    EXPECT_FALSE(base::WriteFileAtomic(dir + "/cloudflared", kExe, 0700));
    EXPECT_FALSE(base::WriteFileAtomic(dir + "/cloudflared.sha256", sidecar, 0600));
    return dir;
  }
  size_t GitHubRequests() const {
    size_t n = 0;
    // Counts API calls under /repos/ and downloads under /cloudflare/; each boolean adds 0 or 1.
    for (const auto& r : host_->Requests()) n += r.path.rfind("/repos/", 0) == 0 || r.path.rfind("/cloudflare/", 0) == 0;
    return n;
  }

  std::unique_ptr<testhost::TestHost> host_;
  testutil::TempDir data_;
  ScopedEnv env_;
};

// With a good cached copy present in every case, only the switches decide the source: the
// force-path switch counts only when set to "1", and once it is on, PATH is the only source tried,
// even when a forced download is also set.
TEST_F(Resolution, SwitchesAndSources) {
  cloudflaredtest::StandIn on_path;
  const std::string good = sha256sum(kExe);
  struct Case {
    const char* name;
    std::optional<std::string> force_path, force_download, pinned;
    bool stand_in_on_path;
    std::string want_source;  // empty: an error
    std::string want_error;
  };
  const Case cases[] = {
      // "true" is not "1": the pinned version comes from the cache.
      {"switch true has no effect", "true", std::nullopt, "2026.7.3", true, "cached", ""},
      // Forced, with a cached copy at hand: nothing else is tried.
      {"forced path, none on PATH", "1", std::nullopt, "2026.7.3", false, "", "cloudflared: not in $PATH"},
      {"forced path", "1", std::nullopt, std::nullopt, true, "systemPath", ""},
      {"both switches: the path wins", "1", "1", "2026.7.3", true, "systemPath", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cache is rewritten in each case so an earlier case cannot leave it missing.
    PutCached("2026.7.3", good);
    env_.Set("KELVANE_CLOUDFLARED_FORCE_SYSTEM_PATH", c.force_path);
    env_.Set("KELVANE_CLOUDFLARED_FORCE_DOWNLOAD", c.force_download);
    env_.Set("KELVANE_CLOUDFLARED_VERSION", c.pinned);
    env_.Set("PATH", c.stand_in_on_path ? on_path.Dir() + ":/usr/bin:/bin" : "/usr/bin:/bin");
    auto got = Resolve(base::Context::Background(), nullptr, "");
    if (c.want_source.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want_error);
      // The error wraps ErrNotInPath, so callers can test its kind rather than its text.
      EXPECT_TRUE(got.error().Is(ErrNotInPath()));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Source, c.want_source);
    if (c.want_source == "systemPath") {
      EXPECT_EQ(got->BinPath, on_path.Bin());
      // A program found on PATH reports no version.
      EXPECT_EQ(got->Version, "");
    }
  }
  // No case sent a request to the release host.
  EXPECT_EQ(GitHubRequests(), 0u);
}

// A PATH search skips relative entries, files without an execute bit and folders named
// cloudflared, and keeps looking past them; an empty PATH gives the not-in-path error.
TEST_F(Resolution, PathEntriesMustBeExecutableRegularFiles) {
  testutil::TempDir a, b;
  ASSERT_FALSE(base::WriteFileAtomic(a.path() + "/cloudflared", kExe, 0600));  // no execute bit
  std::filesystem::create_directory(b.path() + "/cloudflared");                 // a folder
  cloudflaredtest::StandIn good;
  env_.Set("KELVANE_CLOUDFLARED_FORCE_SYSTEM_PATH", "1");
  // A relative entry is never searched: a program planted in the working
  // folder is not run.
  env_.Set("PATH", ".:" + a.path() + ":" + b.path() + ":" + good.Dir());
  auto got = Resolve(base::Context::Background(), nullptr, "");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->BinPath, good.Bin());
  env_.Set("PATH", "");
  EXPECT_TRUE(Resolve(base::Context::Background(), nullptr, "").error().Is(ErrNotInPath()));
}

TEST_F(Resolution, LatestReleaseIsDownloadedCheckedAndCached) {
  const std::string bytes = kExe + std::string(200000, 'x');  // more than one hash block
  const std::string digest = sha256sum(bytes);
  // The declared digest is upper case, so the comparison must ignore case; the sidecar stores the
  // lower-case form.
  ServeRelease("2026.8.1", bytes, "sha256:" + base::Upper(digest));
  auto got = Resolve(base::Context::Background(), nullptr, "");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Source, "downloaded");
  EXPECT_EQ(got->Version, "2026.8.1");
  EXPECT_EQ(got->SHA256, digest);
  // The cache folder is named by version and platform key under the user data folder.
  const std::string dir = data_.path() + "/cache/cloudflared/2026.8.1-" + PlatformKey();
  EXPECT_EQ(got->BinPath, dir + "/cloudflared");
  EXPECT_EQ(*base::ReadFile(got->BinPath), bytes);
  EXPECT_EQ(*base::ReadFile(dir + "/cloudflared.sha256"), digest);  // lower case, no newline
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The folder must be 0700, the sidecar 0600, and the executable must carry its owner execute
  // bit.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/cloudflared.sha256").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(got->BinPath.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0100, 0u);
  // No file with ".tmp-" in its name may be left in the folder after a successful download.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();

  // Waits up to a second for each request to be recorded, then checks the headers sent: a user
  // agent and the octet-stream type on the download, and the GitHub JSON media type on the API
  // call.
  auto download = host_->WaitRequest(testhost::PathIs("/cloudflare/cloudflared/releases/download/2026.8.1/" +
                                                      PlatformAssetName()),
                                     std::chrono::seconds(1));
  ASSERT_TRUE(download);
  EXPECT_EQ(download->Header("user-agent"), "kelvane-corund");
  EXPECT_EQ(download->Header("accept"), "application/octet-stream");
  auto latest = host_->WaitRequest(testhost::PathIs("/repos/cloudflare/cloudflared/releases/latest"),
                                   std::chrono::seconds(1));
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Header("accept"), "application/vnd.github+json");

  // Asked again the same day, the verified download runs without a request.
  const size_t before = GitHubRequests();
  auto again = Resolve(base::Context::Background(), nullptr, "");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->Source, "cached");
  EXPECT_EQ(again->Version, "2026.8.1");
  EXPECT_EQ(again->BinPath, got->BinPath);
  EXPECT_EQ(GitHubRequests(), before);
  // The lookup is recorded in latest.json, with mode 0600, holding the version the feed named.
  auto record = base::json::Parse(*base::ReadFile(data_.path() + "/cache/cloudflared/latest.json"));
  ASSERT_TRUE(record.ok());
  EXPECT_EQ((*record)["version"], "2026.8.1");
  ASSERT_EQ(::stat((data_.path() + "/cache/cloudflared/latest.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The latest version's feed is asked at most once a day; between asks the
// version it named runs from the cache while its copy there is verified.
TEST_F(Resolution, LatestVersionIsAskedOnceADay) {
  const std::string tag = "2026.8.1";
  const std::string latest = "/repos/cloudflare/cloudflared/releases/latest";
  const std::string download = "/cloudflare/cloudflared/releases/download/" + tag + "/" + PlatformAssetName();
  ServeRelease(tag, kExe, "sha256:" + sha256sum(kExe));
  auto requests = [&](const std::string& path) {
    size_t n = 0;
    for (const auto& r : host_->Requests()) n += r.path == path;
    return n;
  };
  // The first call downloads, leaving a verified copy and a fresh record; the cases below run in
  // order and each builds on the state the one before it left.
  ASSERT_EQ(Resolve(base::Context::Background(), nullptr, "")->Source, "downloaded");
  const auto now = base::Time::Now();
  const std::string bin = *CachePath(tag);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want_source;  // empty: an error
    size_t latest_asks, downloads;
  };
  // Each case counts the feed asks and downloads its call should cause. A record older than a day,
  // dated in the future, unparseable, or naming an invalid version makes the next call ask the
  // feed once; the feed still names the same tag, so the cached copy runs.
  const Case cases[] = {
      {"the same day", [] {}, "cached", 0, 0},
      // Damaged after its check: deleted, and the named version downloaded
      // again without asking which one is latest.
      {"a cached copy that no longer matches its digest",
       [&] { ASSERT_FALSE(base::WriteFileAtomic(bin, "#!/bin/sh\necho tampered\n", 0700)); }, "downloaded", 0, 1},
      {"asked two days ago", [&] { ASSERT_FALSE(WriteLatestRecord({tag, now.Add(-std::chrono::hours(48))})); },
       "cached", 1, 0},
      {"asked in the future (the clock went back)",
       [&] { ASSERT_FALSE(WriteLatestRecord({tag, now.Add(std::chrono::hours(24 * 365))})); }, "cached", 1, 0},
      {"a record that is not one",
       [&] { ASSERT_FALSE(base::WriteFileAtomic(data_.path() + "/cache/cloudflared/latest.json", "{\"version\":")); },
       "cached", 1, 0},
      {"a record naming no version",
       [&] {
         ASSERT_FALSE(base::WriteFileAtomic(data_.path() + "/cache/cloudflared/latest.json",
                                            "{\"version\":\"../x\",\"askedAt\":" + std::to_string(now.Unix()) + "}"));
       },
       "cached", 1, 0},
      // A feed answering garbage: the version it named last still runs,
      // and the feed waits another day.
      {"a stale record and a feed answering garbage",
       [&] {
         ASSERT_FALSE(WriteLatestRecord({tag, now.Add(-std::chrono::hours(48))}));
         // Garbage from the feed is not an error while a cached copy of the last named version
         // exists.
         host_->Script("GET", latest, testhost::Response::Text(200, "<html>rate limited</html>"));
       },
       "cached", 1, 0},
      {"the day after the garbage", [] {}, "cached", 0, 0},
      {"a feed answering garbage and no cached copy",
       [&] {
         // With a stale record and no copy, the feed is asked, its answer cannot be decoded, and
         // there is nothing to fall back on, so the call fails.
         ASSERT_FALSE(WriteLatestRecord({tag, now.Add(-std::chrono::hours(48))}));
         ASSERT_FALSE(base::RemoveFile(bin));
       },
       "", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Counts are taken after arrange runs, so only the requests made by Resolve are measured.
    const size_t asks = requests(latest), downloads = requests(download);
    auto got = Resolve(base::Context::Background(), nullptr, "");
    EXPECT_EQ(requests(latest) - asks, c.latest_asks);
    EXPECT_EQ(requests(download) - downloads, c.downloads);
    if (c.want_source.empty()) {
      ASSERT_FALSE(got.ok());
      // Only the prefix is compared, because the decoder's own message follows "decode: ".
      EXPECT_EQ(got.error().Message().rfind("fetch latest release: github " + host_->URL() + latest + ": decode: ", 0),
                0u)
          << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Source, c.want_source);
    EXPECT_EQ(got->Version, tag);
    EXPECT_EQ(*base::ReadFile(got->BinPath), kExe);
  }

  // A new latest version is downloaded and run from then on.
  ASSERT_FALSE(WriteLatestRecord({tag, now.Add(-std::chrono::hours(48))}));
  ServeRelease("2026.9.0", kExe + "# newer\n", "sha256:" + sha256sum(kExe + "# newer\n"));
  auto newer = Resolve(base::Context::Background(), nullptr, "");
  ASSERT_TRUE(newer.ok()) << newer.error().Message();
  EXPECT_EQ(newer->Source, "downloaded");
  EXPECT_EQ(newer->Version, "2026.9.0");
  EXPECT_EQ(Resolve(base::Context::Background(), nullptr, "")->Version, "2026.9.0");
  // The record now names the new version, so later calls run it without asking.
  EXPECT_EQ(ReadLatestRecord()->Version, "2026.9.0");
}

// Two tunnels created at once: the second waits for the first's download
// and runs its verified copy.
TEST_F(Resolution, ResolutionsAtOnceDownloadOnce) {
  const std::string download = "/cloudflare/cloudflared/releases/download/2026.8.1/" + PlatformAssetName();
  ServeRelease("2026.8.1", kExe, "sha256:" + sha256sum(kExe));
  // The route sleeps 300 ms so the second thread's call arrives while the first download is still
  // running; one download request and one cached result show that the second call waited and
  // reused the first's copy.
  host_->Route("GET", download, [](const testhost::Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    testhost::Response file;
    file.content_type = "application/octet-stream";
    file.body = kExe;
    return file;
  });
  // Prefilled with an error so a thread that never assigns its slot shows up as a failure.
  std::vector<base::Result<Resolved>> got(2, base::Error::New("not run"));
  std::vector<std::thread> tunnels;
  for (auto& g : got) tunnels.emplace_back([&g] { g = Resolve(base::Context::Background(), nullptr, ""); });
  for (auto& t : tunnels) t.join();
  std::multiset<std::string> sources;
  for (const auto& g : got) {
    ASSERT_TRUE(g.ok()) << g.error().Message();
    sources.insert(g->Source);
  }
  // A multiset is used because which thread downloads depends on timing.
  EXPECT_EQ(sources, (std::multiset<std::string>{"cached", "downloaded"}));
  size_t downloads = 0;
  for (const auto& r : host_->Requests()) downloads += r.path == download;
  EXPECT_EQ(downloads, 1u);
}

TEST_F(Resolution, PinnedVersionComesFromTheCacheWithoutARequest) {
  // A pinned version may start with "v": the cache folder keeps the name as given, while the
  // release lookup below uses the tag without the "v".
  env_.Set("KELVANE_CLOUDFLARED_VERSION", "v2026.7.3");
  const std::string dir = PutCached("v2026.7.3", base::Upper(sha256sum(kExe)));  // upper case still matches
  auto got = Resolve(base::Context::Background(), nullptr, "");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Source, "cached");
  EXPECT_EQ(got->Version, "v2026.7.3");
  EXPECT_EQ(got->BinPath, dir + "/cloudflared");
  EXPECT_EQ(GitHubRequests(), 0u);

  // A cache miss looks the release up as tag 2026.7.3.
  ServeRelease("2026.7.3", kExe, "sha256:" + sha256sum(kExe));
  // Removing only the sidecar is enough to turn the cached pair into a miss.
  ASSERT_FALSE(base::RemoveFile(dir + "/cloudflared.sha256"));
  got = Resolve(base::Context::Background(), nullptr, "");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Source, "downloaded");
  EXPECT_TRUE(host_->WaitRequest(testhost::PathIs("/repos/cloudflare/cloudflared/releases/tags/2026.7.3"),
                                 std::chrono::seconds(1)));

  // A forced download skips a good cached pair.
  env_.Set("KELVANE_CLOUDFLARED_FORCE_DOWNLOAD", "1");
  EXPECT_EQ(Resolve(base::Context::Background(), nullptr, "")->Source, "downloaded");
}

TEST_F(Resolution, SidecarsThatDoNotVouchForTheExecutable) {
  struct Case {
    const char* name;
    std::string sidecar;
    bool files_stay;
  };
  const std::string digest = sha256sum(kExe);
  // A sidecar that is not a full 64-character digest is a miss that leaves both files in place; a
  // well-formed digest that differs from the executable's is also a miss, but both files are
  // deleted.
  const Case cases[] = {
      {"63 characters: a miss, both files left", digest.substr(1), true},
      {"blank", "   \n", true},
      {"another digest: both deleted", sha256sum("something else"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = PutCached("2026.7.3", c.sidecar);
    auto got = VerifyCached("2026.7.3");
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrCacheMiss()));
    EXPECT_EQ(base::FileExists(dir + "/cloudflared"), c.files_stay);
    EXPECT_EQ(base::FileExists(dir + "/cloudflared.sha256"), c.files_stay);
  }
  // Padded with white space, the right digest matches.
  PutCached("2026.7.3", "  " + digest + "\n");
  EXPECT_TRUE(VerifyCached("2026.7.3").ok());
  // A pinned version that is no version is refused before it names a folder.
  env_.Set("KELVANE_CLOUDFLARED_VERSION", "../../etc");
  auto bad = Resolve(base::Context::Background(), nullptr, "");
  ASSERT_FALSE(bad.ok());
  // The version is validated before any path is built, and the message wraps the ValidateVersion
  // text with the version quoted.
  EXPECT_EQ(bad.error().Message(), "invalid version \"../../etc\": invalid version char '/' in \"../../etc\"");
}

// Each failure must leave neither the executable nor the sidecar in the cache. A missing digest or
// one for another algorithm is reported as a mismatch showing the declared text, a sha256 digest
// is shown without its prefix, and a missing asset lists the names the release does have.
TEST_F(Resolution, DownloadsThatFailTheirChecksWriteNothing) {
  const std::string tag = "2026.7.3";
  const std::string url_base = "/cloudflare/cloudflared/releases/download/" + tag + "/";
  struct Case {
    const char* name;
    std::string bytes;
    Json digest;
    std::string asset;
    int status;
    std::string want;  // the error text; "URL" stands for the download URL without its query
  };
  const Case cases[] = {
      {"no digest", kExe, "", "", 200, "checksum mismatch: declared= actual=" + sha256sum(kExe)},
      {"another algorithm", kExe, "sha512:abc", "", 200,
       "checksum mismatch: declared=sha512:abc actual=" + sha256sum(kExe)},
      {"wrong digest", kExe, "sha256:" + sha256sum("x"), "", 200,
       "checksum mismatch: declared=" + sha256sum("x") + " actual=" + sha256sum(kExe)},
      {"no asset for the platform", kExe, "", "cloudflared-darwin-arm64.tgz", 200,
       "no asset named \"" + PlatformAssetName() + "\" in release 2026.7.3 (have: cloudflared-windows-amd64.exe, "
       "cloudflared-darwin-arm64.tgz)"},
      {"404", kExe, "sha256:" + sha256sum(kExe), "", 404, "download URL: status 404"},
      {"empty body", "", "sha256:" + sha256sum(""), "", 200, "download: empty body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeRelease(tag, c.bytes, c.digest, c.asset, c.status);
    auto got = FromDownload(base::Context::Background(), nullptr, tag);
    ASSERT_FALSE(got.ok());
    std::string want = c.want;
    // Swaps the placeholder for the download URL without its query, so the expected text shows
    // that the query stays out of the error.
    if (auto at = want.find("URL"); at != std::string::npos)
      want.replace(at, 3, host_->URL() + url_base + PlatformAssetName());
    EXPECT_EQ(got.error().Message(), want);
    EXPECT_FALSE(base::FileExists(*CachePath(tag)));
    EXPECT_FALSE(base::FileExists(*SidecarPath(tag)));
  }
  // The release API's own failures.
  host_->Script("GET", "/repos/cloudflare/cloudflared/releases/tags/9.9", testhost::Response::Json(404, {}));
  EXPECT_EQ(FromDownload(base::Context::Background(), nullptr, "9.9").error().Message(),
            "github " + host_->URL() + "/repos/cloudflare/cloudflared/releases/tags/9.9: status 404");
  host_->Script("GET", "/repos/cloudflare/cloudflared/releases/latest", testhost::Response::Json(200, {{"assets", {}}}));
  EXPECT_EQ(Resolve(base::Context::Background(), nullptr, "").error().Message(),
            "fetch latest release: github release: missing tag_name");
  // A tag that fails ValidateVersion is refused after the lookup, just as a pinned one is.
  host_->Script("GET", "/repos/cloudflare/cloudflared/releases/latest", testhost::Response::Json(200, {{"tag_name", "latest"}}));
  EXPECT_EQ(Resolve(base::Context::Background(), nullptr, "").error().Message(),
            "invalid version \"latest\": invalid version char 'l' in \"latest\"");
}

// A single leading "v" is stripped before the check, so "vv1" reports the remaining "v1"; dots may
// repeat, and an empty remainder is its own error.
TEST(Versions, ValidateVersion) {
  struct Case {
    const char* version;
    const char* want;  // "" accepted
  };
  const Case cases[] = {
      {"2026.7.3", ""},
      {"v1.2", ""},
      {"1..2", ""},
      {"", "empty version"},
      {"v", "empty version"},
      {"latest", "invalid version char 'l' in \"latest\""},
      {"1.2-rc1", "invalid version char '-' in \"1.2-rc1\""},
      {"vv1", "invalid version char 'v' in \"v1\""},
  };
  for (const auto& c : cases) {
    base::Error err = ValidateVersion(c.version);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.version;
  }
}

// Without a user data folder the cache root sits under XDG_RUNTIME_DIR when that is set, else
// under HOME; a user data folder overrides HOME. redactURL drops everything from the first "?"
// onward.
TEST(Versions, CacheRootAndPlatformNames) {
  ScopedEnv env;
  env.Set("KELVANE_USER_DATA_DIR", std::nullopt);
  env.Set("XDG_RUNTIME_DIR", "/run/user/1000");
  EXPECT_EQ(*cacheRoot(), "/run/user/1000/kelvane-cache/cloudflared");
  env.Set("XDG_RUNTIME_DIR", std::nullopt);
  env.Set("HOME", "/home/ada");
  EXPECT_EQ(*cacheRoot(), "/home/ada/.kelvane/cache/cloudflared");
  env.Set("KELVANE_USER_DATA_DIR", "/data");
  EXPECT_EQ(*cacheRoot(), "/data/cache/cloudflared");
  EXPECT_EQ(PlatformKey(), "linux-amd64");
  EXPECT_EQ(PlatformAssetName(), "cloudflared-linux-amd64");
  EXPECT_EQ(redactURL("https://h/x?token=1?b"), "https://h/x");
}

// With no embedded tables, CheckEmbedded passes and FromEmbedded reports ErrNoEmbedded. Given a
// binary and its pinned digest, FromEmbedded writes the binary into the cache and, on later calls,
// checks the written file's bytes again, replacing the file when they differ.
TEST(Embedded, PinnedDigestsAreCheckedAtStartAndBeforeReuse) {
  ScopedEnv env;
  testutil::TempDir data;
  env.Set("KELVANE_USER_DATA_DIR", data.path());
  // This build embeds nothing.
  EXPECT_FALSE(CheckEmbedded(BuiltinEmbedded()));
  EXPECT_TRUE(FromEmbedded(BuiltinEmbedded()).error().Is(ErrNoEmbedded()));

  const std::string exe = kExe;
  EmbeddedTables tables;
  tables.Binaries = {{PlatformKey(), exe}};
  tables.PinnedSHA256 = {{PlatformKey(), sha256sum(exe)}};
  EXPECT_FALSE(CheckEmbedded(tables));
  auto path = FromEmbedded(tables);
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(*path, data.path() + "/cache/cloudflared/2026.7.3-" + PlatformKey() + "/cloudflared-embedded");
  EXPECT_EQ(*base::ReadFile(*path), exe);

  // A file of the same size but other bytes is replaced, not run.
  std::string tampered = exe;
  // Changing one byte keeps the size, so only a content check can catch the change.
  tampered[tampered.size() - 2] = 'X';
  ASSERT_FALSE(base::WriteFileAtomic(*path, tampered, 0700));
  ASSERT_TRUE(FromEmbedded(tables).ok());
  EXPECT_EQ(*base::ReadFile(*path), exe);

  // A pinned digest that does not match the embedded bytes fails the start-up check, and the
  // message shows both digests.
  tables.PinnedSHA256 = {{PlatformKey(), std::string(64, 'a')}};
  EXPECT_EQ(CheckEmbedded(tables).Message(),
            "cloudflared: embedded " + PlatformKey() + " SHA-256 mismatch (got " + sha256sum(exe) + ", want " +
                std::string(64, 'a') + "); update EmbeddedVersion + embeddedSHA256 and rebuild");
}

}  // namespace
}  // namespace cloudflared
