#include "cloudflared/latest.h"

#include <cstdint>

#include "base/files.h"
#include "base/json.h"
#include "cloudflared/resolve.h"

namespace cloudflared {

namespace {

constexpr int64_t kAskEverySeconds = 24 * 60 * 60;
// The record is a few dozen bytes; anything much larger is not one.
constexpr size_t kRecordLimit = 4096;

base::Result<std::string> RecordPath() {
  auto root = cacheRoot();
  if (!root.ok()) return root.error();
  return base::JoinPath(*root, "latest.json");
}

}  // namespace

std::optional<LatestRecord> ReadLatestRecord() {
  auto path = RecordPath();
  if (!path.ok()) return std::nullopt;
  auto text = base::ReadFile(*path);
  if (!text.ok() || text->size() > kRecordLimit) return std::nullopt;
  auto doc = base::json::Parse(*text);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  auto version = doc->find("version");
  auto asked = doc->find("askedAt");
  if (version == doc->end() || !version->is_string() || asked == doc->end() || !asked->is_number_integer())
    return std::nullopt;
  LatestRecord record{version->get<std::string>(), base::Time::FromUnix(asked->get<int64_t>())};
  // The version names a cache folder: it is checked before any path is
  // built from it.
  if (ValidateVersion(record.Version)) return std::nullopt;
  return record;
}

base::Error WriteLatestRecord(const LatestRecord& record) {
  auto root = cacheRoot();
  if (!root.ok()) return root.error();
  if (base::Error err = base::MkdirAll(*root, base::kPrivateDir)) return err;
  base::json::Value doc = {{"version", record.Version}, {"askedAt", record.AskedAt.Unix()}};
  return base::WriteFileAtomic(base::JoinPath(*root, "latest.json"), doc.dump(), base::kPrivateFile);
}

bool AskedRecently(const LatestRecord& record, const base::Time& now) {
  // In whole seconds, so that no stored time can overflow a difference.
  return record.AskedAt <= now && record.AskedAt.Unix() > now.Unix() - kAskEverySeconds;
}

}  // namespace cloudflared
