// Branches, tags, remotes and stashes: the listings, the operations that
// change them, the older combined "branch" and "stash" operations, and the
// default-remote rule the sync operations share.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "gitops/dispatch.h"
#include "gitops/runner.h"

namespace gitops {

struct BranchInfo {
  std::string Name;
  std::string Remote;
  bool Current = false;
  std::string Hash;
  std::string Upstream;
  int64_t Ahead = 0;
  int64_t Behind = 0;
  bool Gone = false;
  int64_t Date = 0;
  std::string Subject;
  static constexpr std::string_view kJsonName = "BranchInfo";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("name", &BranchInfo::Name),       F("remote", &BranchInfo::Remote),
                      F("current", &BranchInfo::Current), F("hash", &BranchInfo::Hash),
                      F("upstream", &BranchInfo::Upstream), F("ahead", &BranchInfo::Ahead),
                      F("behind", &BranchInfo::Behind),   F("gone", &BranchInfo::Gone),
                      F("date", &BranchInfo::Date),       F("subject", &BranchInfo::Subject)};
  }
};

struct TagInfo {
  std::string Name;
  std::string Hash;
  std::string Target;
  bool Annotated = false;
  int64_t Date = 0;
  std::string Subject;
  static constexpr std::string_view kJsonName = "TagInfo";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("name", &TagInfo::Name),           F("hash", &TagInfo::Hash), F("target", &TagInfo::Target),
                      F("annotated", &TagInfo::Annotated), F("date", &TagInfo::Date), F("subject", &TagInfo::Subject)};
  }
};

struct RemoteInfo {
  std::string Name;
  std::string Fetch;
  std::string Push;
  static constexpr std::string_view kJsonName = "RemoteInfo";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("name", &RemoteInfo::Name), F("fetch", &RemoteInfo::Fetch), F("push", &RemoteInfo::Push)};
  }
};

struct StashInfo {
  std::string Ref;
  std::string Hash;
  std::string Subject;
  int64_t Date = 0;
  static constexpr std::string_view kJsonName = "StashInfo";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("ref", &StashInfo::Ref), F("hash", &StashInfo::Hash), F("subject", &StashInfo::Subject),
                      F("date", &StashInfo::Date)};
  }
};

base::Result<std::vector<BranchInfo>> branches(Runner& r, const base::Context& ctx);
// One ref's branch record ("refs/heads/x"); an empty list when it does
// not exist.
base::Result<std::vector<BranchInfo>> branchesOf(Runner& r, const base::Context& ctx, const std::string& ref);
void parseTrack(const std::string& track, BranchInfo& b);
base::Result<std::vector<RemoteInfo>> remotes(Runner& r, const base::Context& ctx);
// The requested remote (checked), else the upstream's remote, "origin",
// or the first listed; "this repository has no remote — add one first".
base::Result<std::string> remoteOrDefault(Runner& r, const base::Context& ctx, const std::string& requested);
base::Result<std::vector<StashInfo>> stashes(Runner& r, const base::Context& ctx);

void enterRefOps(OpTable& t);

}  // namespace gitops
