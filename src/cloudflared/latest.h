// What cloudflared's release feed last named as the latest version, and
// when it was asked: latest.json in the cache root. Without a pinned
// version the feed is asked at most once a day; in between, the version it
// named is run from the cache.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace cloudflared {

struct LatestRecord {
  std::string Version;
  base::Time AskedAt;
};

// The record; none when it is missing, unreadable or names no valid version.
std::optional<LatestRecord> ReadLatestRecord();
// Writes the record atomically (the cache root created 0700 when missing).
base::Error WriteLatestRecord(const LatestRecord& record);
// Asked less than a day before `now`. A record from the future (a clock
// that went back) is not recent: it could otherwise hold for years.
bool AskedRecently(const LatestRecord& record, const base::Time& now);

}  // namespace cloudflared
