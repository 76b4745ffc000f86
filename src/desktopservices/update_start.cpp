/*
 * Supplies the updater's platform pieces: starting the installer detached, judging from the
 * daemon's runs.json whether a silent install may start, and locating the update feed and the
 * update folder.
 */
#include "desktopservices/update_start.h"

#include <chrono>
#include <cstdlib>
#include <tuple>

#include "base/files.h"
#include "base/json.h"
#include "platform/bounded_file.h"
#include "platform/detached_start.h"

#ifndef KELVANE_UPDATE_FEED_URL
#define KELVANE_UPDATE_FEED_URL "https://download.kelvane.com/desktop/latest.json"
#endif

namespace desktopservices {
namespace {

using namespace std::chrono_literals;

// The daemon's runs.json, as far as the idle test reads it.
struct RunsFile {
  int64_t Active = 0;
  base::Time UpdatedAt;
  static constexpr std::string_view kJsonName = "RunsFile";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("active", &RunsFile::Active), F("updatedAt", &RunsFile::UpdatedAt)};
  }
};

}  // namespace

base::Error StartInstaller(const std::string& path, bool show) {
  std::vector<std::string> args = {"/S", "/UPDATE"};
  if (show) args.emplace_back("/SHOW");
  return platform::StartDetached(path, args);
}

bool CorundIdle(const std::string& data_dir, base::Time now) {
  if (data_dir.empty()) return true;
  // The daemon's file is a few bytes; anything far larger is not it.
  auto data = platform::ReadFileAtMost(base::JoinPath(data_dir, "runs.json"), 65536);
  if (!data.ok()) return true;
  RunsFile runs;
  // A file that does not parse as this record counts as idle, just as a missing or unreadable one
  // does.
  if (base::json::Unmarshal(*data, runs)) return true;
  auto elapsed = now.Sub(runs.UpdatedAt);
  // Worked: no active runs and updatedAt 90 seconds ago gives not idle; 3 active runs stamped 7
  // hours ago gives idle.
  if (runs.Active <= 0) return elapsed >= 120s;
  return elapsed > 6h;
}

std::string UpdateFeedURL() {
#ifdef KELVANE_TEST_OVERRIDES
  if (const char* url = std::getenv("KELVANE_UPDATE_FEED"); url && *url) return url;
#endif
  return KELVANE_UPDATE_FEED_URL;
}

std::string UpdateDir() {
  std::string cache;
  // An empty XDG_CACHE_HOME is treated like an unset one and falls through to the home directory.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) cache = xdg;
  else if (std::string home = base::HomeDir(); !home.empty()) cache = base::JoinPath(home, ".cache");
  return base::JoinPath(cache.empty() ? std::string() : cache, "Kelvane/updates");
}

}  // namespace desktopservices
