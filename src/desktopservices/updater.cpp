/*
 * Downloads, verifies and starts installer updates. Check fetches the feed, picks this platform's
 * entry, downloads it through a .part file when no matching copy is on disk, and records it as the
 * ready installer under mu_; Install verifies that file again and hands it to the Install hook.
 * Waiting and InstallWaitingAtStart pick up verified installers left in the update folder, and Run
 * drives checks and idle-time silent installs on a schedule. VerifyFile checks size and digest
 * before a file is marked ready and again before it is started.
 */
#include "desktopservices/updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "desktopservices/update_version.h"
#include "httpclient/httpclient.h"
#include "platform/bounded_file.h"
#include "platform/executable.h"
#include "platform/os_name.h"

namespace desktopservices {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInstallerPrefix = "Kelvane-Setup-";
constexpr std::string_view kDigestSuffix = ".sha256";
constexpr std::string_view kPartSuffix = ".part";
constexpr size_t kFeedLimit = 1048576;
constexpr auto kFeedTimeout = 10s;
constexpr auto kDownloadTimeout = 30min;
// A verified installer is run by the user who downloaded it, and no one else.
constexpr mode_t kInstallerMode = 0700;

// Closes the descriptor when it leaves scope, so every early return in VerifyFile releases it.
struct OpenedFile {
  int fd;
  ~OpenedFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

base::Error VerifyFile(const std::string& path, int64_t size, std::string_view sha256) {
  // Not blocking on a FIFO put in the installer's place; only a regular
  // file can pass.
  OpenedFile f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return base::ErrnoError("open", path, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return base::ErrnoError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf("update: %s is not a regular file", base::BaseName(path));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return base::Error::New("update: sha256 unavailable");
  int64_t count = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError("read", path, errno);
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf, static_cast<size_t>(n));
    count += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  const std::string name = base::BaseName(path);
  // The size is compared before the digest, so a short or overlong file reports its byte count
  // rather than a hash mismatch.
  if (count != size) return base::Errorf("update: %s is %d bytes, the feed says %d", name, count, size);
  std::string actual = base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
  // The digest is hex-encoded and compared ignoring case, so upper-case hex in the feed still
  // matches.
  if (!base::EqualFold(actual, sha256)) return base::Errorf("update: %s sha256 %s, the feed says %s", name, actual, sha256);
  return {};
}

Updater::Updater(UpdaterSettings settings, UpdaterHooks hooks, std::shared_ptr<UpdateLog> log)
    : settings_(std::move(settings)), hooks_(std::move(hooks)), log_(log ? std::move(log) : std::make_shared<UpdateLog>()) {}

std::string Updater::InstallerName(std::string_view version) {
  return platform::ProgramFileName(std::string(kInstallerPrefix) + std::string(version));
}

std::string Updater::PlatformKey() const {
  return settings_.Platform.empty() ? platform::OSName() : settings_.Platform;
}

std::string Updater::Ready() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ready_.version;
}

base::Error Updater::Check(const base::Context& ctx) {
  // One check at a time; a waiting caller still gives up when ctx ends.
  std::unique_lock<std::timed_mutex> one_check(check_mu_, std::defer_lock);
  // The lock is tried in 100 ms slices so that an ended context is noticed within that time
  // instead of after the running check finishes.
  while (!one_check.try_lock_for(100ms))
    if (ctx.IsDone()) return ctx.Err();

  // When the running version does not parse, nothing can be newer, so the check ends without error
  // and without a request.
  if (!ParseVersion(settings_.Current)) return {};
  auto feed = FetchFeed(ctx);
  if (!feed.ok()) return feed.error();
  // The version becomes part of a file name; refused before any file is
  // touched when it could name another folder.
  if (!SafeVersionText(feed->Version)) return base::Errorf("update feed: bad version %q", feed->Version);
  auto entry = feed->Files.find(PlatformKey());
  // No entry for this platform, or a feed version not newer than the running one, ends the check
  // with no error.
  if (entry == feed->Files.end() || !NewerVersion(settings_.Current, feed->Version)) return {};
  if (feed->Version == Ready()) return {};

  const std::string path = base::JoinPath(settings_.Dir, InstallerName(feed->Version));
  // An installer already on disk matching the feed's size and digest is reused; a missing or
  // mismatching file is downloaded again over it.
  if (VerifyFile(path, entry->second.Size, entry->second.SHA256)) {
    if (base::Error err = Download(ctx, path, entry->second)) return err;
  }
  // The lower-case digest stored beside the installer is what Waiting verifies against after a
  // restart.
  if (base::Error err = base::WriteFileAtomic(path + std::string(kDigestSuffix), base::Lower(entry->second.SHA256), 0600))
    return err;
  SetReady({path, feed->Version, entry->second.Size, entry->second.SHA256});
  return {};
}

base::Result<UpdateFeed> Updater::FetchFeed(const base::Context& ctx) const {
  // The feed gets its own 10-second limit inside ctx; cancel releases it once the request is done.
  auto [limited, cancel] = base::WithTimeout(ctx, kFeedTimeout);
  httpclient::Request req;
  req.url = settings_.FeedURL;
  int status = 0;
  std::string body;
  req.on_head = [&](int s, const httpclient::Headers&) { status = s; };
  // Only the first mebibyte is read; a feed that does not end within it
  // fails to parse.
  req.on_body = [&](std::string_view chunk) {
    if (status != 200) return false;
    // Example: with 1048000 bytes held, a 1000-byte chunk adds only 576 and the read stops at
    // exactly the limit.
    body.append(chunk.substr(0, kFeedLimit - body.size()));
    return body.size() < kFeedLimit;
  };
  auto resp = httpclient::Do(limited, req);
  cancel();
  if (!resp.ok()) return base::Errorf("update feed: %w", resp.error());
  if (status == 0) status = resp->status;
  if (status != 200) return base::Errorf("update feed: HTTP %d", status);
  UpdateFeed feed;
  if (base::Error err = base::json::Unmarshal(body, feed)) return base::Errorf("update feed: %w", err);
  return feed;
}

base::Error Updater::Download(const base::Context& ctx, const std::string& path, const UpdateFile& entry) const {
  // An entry without URL, digest or a positive size cannot be verified, so it is refused before
  // any file is created.
  if (entry.URL.empty() || entry.SHA256.empty() || entry.Size <= 0)
    return base::Error::New("update feed: the installer entry is incomplete");
  if (base::Error err = base::MkdirAll(settings_.Dir, base::kPrivateDir)) return err;
  const std::string part = path + std::string(kPartSuffix);
  auto [limited, cancel] = base::WithTimeout(ctx, kDownloadTimeout);

  // At most one byte more than announced is kept: enough for the size test
  // to refuse an overlong body without storing all of it.
  const int64_t limit = entry.Size + 1;
  int64_t written = 0;
  int status = 0;
  int fd = -1;
  base::Error copy_err;
  httpclient::Request req;
  req.url = entry.URL;
  req.on_head = [&](int s, const httpclient::Headers&) {
    status = s;
    if (s != 200) return;
    // The part file is created only on a 200 reply and truncated, so leftovers of an earlier
    // failed download are written over.
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) copy_err = base::ErrnoError("open", part, errno);
  };
  req.on_body = [&](std::string_view chunk) {
    if (status != 200 || fd < 0) return false;
    // Example: Size 1000 gives limit 1001; with 900 written, a 500-byte chunk is cut to 101 bytes,
    // the callback returns false, and VerifyFile then rejects the 1001-byte file.
    chunk = chunk.substr(0, static_cast<size_t>(limit - written));
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        copy_err = base::ErrnoError("write", part, errno);
        return false;
      }
      written += n;
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return written < limit;
  };
  auto resp = httpclient::Do(limited, req);
  cancel();
  base::Error close_err;
  if (fd >= 0 && ::close(fd) != 0) close_err = base::ErrnoError("close", part, errno);
  auto fail = [&](base::Error err) {
    // The download's own error is the one to report; a part file left
    // behind is written over by the next download.
    base::RemoveFile(part).IgnoreError();
    return err;
  };
  // A failure to open or write the part file is reported ahead of the transport's result.
  if (copy_err) return fail(copy_err);
  if (!resp.ok()) return fail(base::Errorf("update download: %w", resp.error()));
  if (status == 0) status = resp->status;
  if (status != 200) return fail(base::Errorf("update download: HTTP %d", status));
  if (fd < 0) return fail(base::Error::New("update download: no body"));
  if (close_err) return fail(close_err);
  // Verify, chmod and only then rename, so a file that fails verification never reaches the
  // installer's name.
  if (base::Error err = VerifyFile(part, entry.Size, entry.SHA256)) return fail(err);
  if (::chmod(part.c_str(), kInstallerMode) != 0) return fail(base::ErrnoError("chmod", part, errno));
  if (::rename(part.c_str(), path.c_str()) != 0) return fail(base::ErrnoError("rename", path, errno));
  return {};
}

void Updater::SetReady(ReadyInstaller ready) {
  bool changed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only a change of version logs and calls OnReady; the record itself is replaced every time,
    // path and digest included.
    changed = ready.version != ready_.version;
    ready_ = ready;
  }
  if (!changed) return;
  log_->Printf("update %s is ready (%s)", ready.version, ready.path);
  if (hooks_.OnReady) hooks_.OnReady(ready.version);
}

base::Error Updater::InstallNow() { return Install(true); }
base::Error Updater::InstallSilently() { return Install(false); }

base::Error Updater::Install(bool show) {
  ReadyInstaller ready;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Nothing ready, or a start already under way, returns no error and starts nothing; a
    // successful start leaves installing_ set, so later calls do the same.
    if (ready_.path.empty() || installing_) return {};
    installing_ = true;
    ready = ready_;
  }
  log_->Printf("installing %s (show=%v)", ready.version, show);
  // The file may have changed since it was verified; what runs is what the
  // feed named, or nothing.
  base::Error err = VerifyFile(ready.path, ready.size, ready.sha256);
  if (err) {
    log_->Printf("install %s failed: %v", ready.version, err);
    // The verify error is the one to report; an installer left behind is
    // verified again (and fails again) before anything runs it.
    base::RemoveFile(ready.path).IgnoreError();
    base::RemoveFile(ready.path + std::string(kDigestSuffix)).IgnoreError();
    // The record is cleared only if it still names this path, since a Check running meanwhile may
    // have recorded a newer installer.
    std::lock_guard<std::mutex> lock(mu_);
    if (ready_.path == ready.path) ready_ = {};  // the next check downloads again
    installing_ = false;
    return err;
  }
  err = hooks_.Install ? hooks_.Install(ready.path, show) : base::Error::New("update: no installer start in this build");
  if (err) {
    log_->Printf("install %s failed: %v", ready.version, err);
    // After a failed start installing_ is cleared but the installer stays ready, so the next
    // attempt verifies and starts it again.
    std::lock_guard<std::mutex> lock(mu_);
    installing_ = false;
    return err;
  }
  return {};
}

std::optional<WaitingInstaller> Updater::Waiting() const {
  std::error_code ec;
  std::filesystem::directory_iterator it(settings_.Dir, ec), end;
  // ProgramFileName of an empty name is the required ending of installer names; the version is
  // whatever lies between the prefix and that ending.
  const std::string suffix = platform::ProgramFileName("");
  std::optional<WaitingInstaller> taken;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!base::HasPrefix(name, kInstallerPrefix) || !base::HasSuffix(name, suffix)) continue;
    // The digest and download files share the installer's prefix.
    if (base::HasSuffix(name, kDigestSuffix) || base::HasSuffix(name, kPartSuffix)) continue;
    std::string version = name.substr(kInstallerPrefix.size(), name.size() - kInstallerPrefix.size() - suffix.size());
    if (!SafeVersionText(version)) continue;
    const std::string path = it->path().string();
    // Installers not newer than the running version are deleted together with their digest file.
    if (!NewerVersion(settings_.Current, version)) {
      // An old installer that cannot be removed is no newer the next time
      // either, so it is skipped again.
      base::RemoveFile(path).IgnoreError();
      base::RemoveFile(path + std::string(kDigestSuffix)).IgnoreError();
      continue;
    }
    auto digest = platform::ReadFileAtMost(path + std::string(kDigestSuffix), 4096);
    std::error_code size_ec;
    auto size = std::filesystem::file_size(it->path(), size_ec);
    // An installer without a readable digest file, or whose size cannot be read, is skipped but
    // kept.
    if (!digest.ok() || size_ec) continue;
    if (VerifyFile(path, static_cast<int64_t>(size), base::TrimSpace(*digest))) continue;
    // Of the verified candidates the highest version wins: with 1.3.0 and 1.4.0 both waiting,
    // 1.4.0 is returned.
    if (!taken || NewerVersion(taken->version, version)) taken = WaitingInstaller{version, path};
  }
  return taken;
}

bool Updater::InstallWaitingAtStart() {
  log_->Printf("Kelvane %s started", settings_.Current);
  auto waiting = Waiting();
  if (!waiting) return false;
  log_->Printf("installing %s at start", waiting->version);
  // show is false, so the waiting installer is started silently; a failed start is logged and
  // gives false.
  base::Error err = hooks_.Install ? hooks_.Install(waiting->path, false)
                                   : base::Error::New("update: no installer start in this build");
  if (err) {
    log_->Printf("install %s at start failed: %v", waiting->version, err);
    return false;
  }
  return true;
}

void Updater::Run(const base::Context& ctx, UpdaterSchedule schedule) {
  auto next_check = base::Clock::now() + schedule.first_check;
  auto next_try = base::Clock::now() + schedule.install_try;
  for (;;) {
    // Sleeps until the earlier of the two deadlines; a true result from the wait ends the loop.
    if (ctx.WaitUntil(std::min(next_check, next_try))) return;
    auto now = base::Clock::now();
    if (now >= next_check) {
      if (base::Error err = Check(ctx)) log_->Printf("update check: %v", err);
      // The next check is timed from when this one finished, so a slow check is never followed by
      // another at once.
      next_check = base::Clock::now() + schedule.check_every;
    }
    if (now >= next_try) {
      // A silent install is tried only when an installer is ready and the Idle hook is absent or
      // reports idle.
      next_try = now + schedule.install_try;
      // Install logs its failure, and the next idle try goes again.
      if (!Ready().empty() && (!hooks_.Idle || hooks_.Idle())) InstallSilently().IgnoreError();
    }
  }
}

}  // namespace desktopservices
