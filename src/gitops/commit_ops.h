// One commit in detail (header, message, changed files with line counts,
// its patch), the last commit's message, and the authorship of a work-tree
// file's lines.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "gitops/runner.h"
#include "gitops/wire.h"

namespace gitops {

// One file changed by a commit. Status is the first letter of git's name-status code. OrigPath is
// set only for renames and copies and is omitted from JSON when empty.
struct ChangedFile {
  std::string Path;
  std::string OrigPath;
  std::string Status;
  int64_t Additions = 0;
  int64_t Deletions = 0;
  bool Binary = false;
  static constexpr std::string_view kJsonName = "ChangedFile";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple{F("path", &ChangedFile::Path),           F("origPath", &ChangedFile::OrigPath, kOmitEmpty),
                      F("status", &ChangedFile::Status),       F("additions", &ChangedFile::Additions),
                      F("deletions", &ChangedFile::Deletions), F("binary", &ChangedFile::Binary, kOmitEmpty)};
  }
};

// One line of a blame result. Line is its number in the blamed file, Time is the author time as
// git prints it, and Author and Summary are empty when no detail line was seen for the hash.
struct BlameLine {
  std::string Hash;
  int64_t Line = 0;
  std::string Author;
  int64_t Time = 0;
  std::string Summary;
  static constexpr std::string_view kJsonName = "BlameLine";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("hash", &BlameLine::Hash), F("line", &BlameLine::Line), F("author", &BlameLine::Author),
                      F("time", &BlameLine::Time), F("summary", &BlameLine::Summary)};
  }
};

// Line counts from numstat for one path. bin is set when git reports "-" counts, and the counts
// then stay 0.
struct NumCount {
  int64_t add = 0;
  int64_t del = 0;
  bool bin = false;
};

// Runs name-status and numstat for the commit and fills each file's counts from the numstat entry
// with the same new path.
base::Result<std::vector<ChangedFile>> commitFiles(Runner& r, const base::Context& ctx, const std::string& commit);
std::vector<ChangedFile> parseNameStatus(std::string_view text);
std::map<std::string, NumCount> parseNumstat(std::string_view text);
std::vector<BlameLine> parseBlame(std::string_view text);

OpResult opCommitShow(const base::Context& ctx, Runner& r, const Request& req);
OpResult opCommitDiff(const base::Context& ctx, Runner& r, const Request& req);
OpResult opCommitMessage(const base::Context& ctx, Runner& r, const Request& req);
OpResult opBlame(const base::Context& ctx, Runner& r, const Request& req);

}  // namespace gitops
