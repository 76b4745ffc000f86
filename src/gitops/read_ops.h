// The reading operations behind the dashboard's Git view (status, diff,
// file versions, log), the legacy summary attached to write operations, and
// the helpers other operations share: a changed file's patch, one blob, the
// binary test and the commit-list reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "gitops/runner.h"
#include "gitops/status.h"
#include "gitops/wire.h"

namespace gitops {

// Blob and work-tree texts above this are not sent.
inline constexpr size_t kMaxBlob = 2097152;
inline constexpr size_t kBinarySniff = 8000;

struct Commit {
  std::string Hash;
  std::string Subject;
  std::string Author;
  std::string Email;
  std::string Date;
  std::vector<std::string> Parents;
  std::vector<std::string> Refs;

  static constexpr std::string_view kJsonName = "Commit";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple{F("hash", &Commit::Hash),       F("subject", &Commit::Subject),
                      F("author", &Commit::Author),   F("email", &Commit::Email, kOmitEmpty),
                      F("date", &Commit::Date),       F("parents", &Commit::Parents, kOmitEmpty),
                      F("refs", &Commit::Refs, kOmitEmpty)};
  }
};

struct LegacyChange {
  std::string Path;
  std::string Status;
  static constexpr std::string_view kJsonName = "legacyChange";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("path", &LegacyChange::Path), F("status", &LegacyChange::Status)};
  }
};

struct LegacyDiff {
  std::string Path;
  std::string Patch;
  static constexpr std::string_view kJsonName = "legacyDiff";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("path", &LegacyDiff::Path), F("patch", &LegacyDiff::Patch)};
  }
};

struct LegacyMeta {
  std::string Branch;
  std::vector<LegacyChange> Changes;
  std::vector<Commit> Commits;
  std::vector<LegacyDiff> Diffs;
  static constexpr std::string_view kJsonName = "legacyMeta";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kEmptyAsArray;
    return std::tuple{F("branch", &LegacyMeta::Branch), F("changes", &LegacyMeta::Changes, kEmptyAsArray),
                      F("commits", &LegacyMeta::Commits, kEmptyAsArray),
                      F("diffs", &LegacyMeta::Diffs, kEmptyAsArray)};
  }
};

// The summary of the repository: branch, changed files, the last 20
// commits, and patches when asked (all files, or the one at path).
base::Result<LegacyMeta> legacyMeta(Runner& r, const base::Context& ctx, bool patches, const std::string& path);
// The patch of one changed file against HEAD (the index when unborn).
RunOutput workingPatch(Runner& r, const base::Context& ctx, bool unborn, const FileStatus& file);
// The patch of an untracked file as git would write it, read through the
// project root's rooted handle: a file it refuses is unreadable.
base::Result<std::string> untrackedPatch(const std::string& root, const std::string& path);
// A file's text in the project root through the rooted handle, up to
// limit bytes; the project's denied locations and links out are refused.
base::Result<std::string> readWorkFile(const std::string& root, const std::string& path, size_t limit);

struct Blob {
  std::string text;
  bool exists = false;
};
// cat-file blob of object; over kMaxBlob: empty text that exists.
Blob blob(Runner& r, const base::Context& ctx, const std::string& object);
bool isBinary(std::string_view bytes);

struct LogQuery {
  std::string ref;
  bool all = false;
  int64_t limit = 0;
  int64_t skip = 0;
  std::string path;
  std::string query;
  std::string author;
  std::string search;
};
struct LogPage {
  std::vector<Commit> commits;
  bool more = false;
};
base::Result<LogPage> log(Runner& r, const base::Context& ctx, const LogQuery& q);
std::vector<Commit> parseLog(std::string_view text);

// The operations of the table.
OpResult opStatus(const base::Context& ctx, Runner& r, const Request& req);
OpResult opDiff(const base::Context& ctx, Runner& r, const Request& req);
OpResult opFileVersions(const base::Context& ctx, Runner& r, const Request& req);
OpResult opLog(const base::Context& ctx, Runner& r, const Request& req);

}  // namespace gitops
