// The desktop's updater: reads the release feed, downloads a newer
// installer into the update folder, checks its size and SHA-256 digest
// against the feed, and starts it when the daemon is idle (silently) or
// when the user asks (with its window). Starting an installer ends the
// desktop.
//
//   desktopservices::Updater updater({kDesktopVersion, "", UpdateFeedURL(), dir}, hooks, OpenUpdateLog(dir));
//   std::thread loop([&] { updater.Run(ctx); });   // first check after 30 s, then every 4 h
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "desktopservices/update_log.h"

namespace desktopservices {

// One platform's installer in the feed.
struct UpdateFile {
  std::string Name;  // the file's name on the server; not used for the local name
  std::string URL;
  int64_t Size = 0;  // exact length in bytes
  std::string SHA256;  // hexadecimal, either letter case

  static constexpr std::string_view kJsonName = "UpdateFile";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("name", &UpdateFile::Name), F("url", &UpdateFile::URL), F("size", &UpdateFile::Size),
                      F("sha256", &UpdateFile::SHA256)};
  }
};

// The release feed: the newest version and one installer per platform key.
struct UpdateFeed {
  std::string Version;
  std::map<std::string, UpdateFile> Files;

  static constexpr std::string_view kJsonName = "UpdateFeed";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("version", &UpdateFeed::Version), F("files", &UpdateFeed::Files)};
  }
};

struct UpdaterSettings {
  std::string Current;   // the running program's version
  std::string Platform;  // the feed's key for this platform; empty: platform::OSName()
  std::string FeedURL;
  std::string Dir;       // the update folder
};

// What the updater reaches outside itself; any may be absent.
struct UpdaterHooks {
  // Whether a silent install may start now; absent: always.
  std::function<bool()> Idle;
  // Starts the installer (and has the program quit when it started).
  std::function<base::Error(const std::string& path, bool show)> Install;
  // Told once per version that became ready.
  std::function<void(const std::string& version)> OnReady;
};

// How often Run works; the defaults are the desktop's.
struct UpdaterSchedule {
  std::chrono::milliseconds first_check = std::chrono::seconds(30);
  std::chrono::milliseconds check_every = std::chrono::hours(4);
  std::chrono::milliseconds install_try = std::chrono::seconds(30);
};

// An installer left in the update folder by an earlier run.
struct WaitingInstaller {
  std::string version;
  std::string path;
};

class Updater {
 public:
  Updater(UpdaterSettings settings, UpdaterHooks hooks, std::shared_ptr<UpdateLog> log);

  // One check: fetch the feed and, for a newer version with an entry for
  // this platform, download and verify its installer (unless a verified one
  // is there) and mark it ready. Checks run one at a time: a caller that
  // comes while another checks waits for it (or for ctx) and then finds
  // the version ready. ctx bounds the waiting and the transfers.
  base::Error Check(const base::Context& ctx);

  // The version of the ready installer; empty when none.
  std::string Ready() const;

  // Starts the ready installer with its window; nothing (and no error)
  // when none is ready or a start is under way.
  base::Error InstallNow();
  // The same without the window: what Run does when the daemon is idle.
  base::Error InstallSilently();

  // The newest verified installer newer than Current in the update folder;
  // installers of Current or older versions are removed with their digest
  // files on the way.
  std::optional<WaitingInstaller> Waiting() const;

  // What the desktop does first at every start: logs "Kelvane VERSION
  // started", then starts the installer Waiting finds (silently) so that the
  // program can quit at once. True when an installer started; a failed
  // start is logged and the program goes on.
  bool InstallWaitingAtStart();

  // Checks after schedule.first_check and then every schedule.check_every
  // after the end of the previous check, and tries a silent install every
  // schedule.install_try while an update is ready and Idle says so; returns
  // when ctx ends.
  void Run(const base::Context& ctx, UpdaterSchedule schedule = {});

  // The installer's file name for a version.
  static std::string InstallerName(std::string_view version);

 private:
  struct ReadyInstaller {
    std::string path;
    std::string version;
    int64_t size = 0;
    std::string sha256;
  };

  base::Result<UpdateFeed> FetchFeed(const base::Context& ctx) const;
  base::Error Download(const base::Context& ctx, const std::string& path, const UpdateFile& entry) const;
  void SetReady(ReadyInstaller ready);
  base::Error Install(bool show);
  std::string PlatformKey() const;

  const UpdaterSettings settings_;
  const UpdaterHooks hooks_;
  const std::shared_ptr<UpdateLog> log_;

  // Held for a whole Check: two checks never write the same ".part" file.
  std::timed_mutex check_mu_;

  mutable std::mutex mu_;  // guards the fields below
  ReadyInstaller ready_;   // empty path: nothing ready
  bool installing_ = false;  // a start is under way or succeeded
};

// The file's size and SHA-256 against the feed's: "update: NAME is N bytes,
// the feed says M", "update: NAME sha256 X, the feed says Y" (the digest
// compared without regard to letter case), or the open error.
base::Error VerifyFile(const std::string& path, int64_t size, std::string_view sha256);

}  // namespace desktopservices
