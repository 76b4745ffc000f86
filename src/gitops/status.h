// Where the project's repository is and what state its work tree is in:
// git's machine-readable status (version 2) read into a Status, and the
// operation in progress (merge, rebase, cherry-pick, revert) read from the
// git directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "gitops/runner.h"

namespace gitops {

inline constexpr size_t kMaxStatusFiles = 5000;

struct FileStatus {
  std::string Path;      // relative to the project root
  std::string OrigPath;  // the source of a rename or copy
  std::string X;         // index letter ("." unchanged, "?" untracked)
  std::string Y;         // work-tree letter
  std::string Kind;      // "changed", "renamed", "conflict", "untracked"
  std::string Conflict;  // git's two-letter conflict code
  // Object ids of a conflicted file's stages; never sent.
  std::string Base, Ours, Theirs;
  bool Submodule = false;

  bool Staged() const;
  bool Unstaged() const;

  static constexpr std::string_view kJsonName = "FileStatus";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple{F("path", &FileStatus::Path),         F("origPath", &FileStatus::OrigPath, kOmitEmpty),
                      F("x", &FileStatus::X),               F("y", &FileStatus::Y),
                      F("kind", &FileStatus::Kind),         F("conflict", &FileStatus::Conflict, kOmitEmpty),
                      F("submodule", &FileStatus::Submodule, kOmitEmpty)};
  }
};

struct Status {
  bool IsRepo = false;
  std::string Root;
  std::string Prefix;
  std::string Branch;
  bool Detached = false;
  bool Unborn = false;
  std::string Head;
  std::string Upstream;
  bool HasUpstream = false;
  int64_t Ahead = 0;
  int64_t Behind = 0;
  bool UpstreamGone = false;
  int64_t Stashes = 0;
  std::string State;
  std::string StateRef;
  std::string MergeMessage;
  int64_t RebaseStep = 0;
  int64_t RebaseTotal = 0;
  std::vector<FileStatus> Files;
  bool Truncated = false;

  static constexpr std::string_view kJsonName = "Status";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kEmptyAsArray;
    using base::json::kOmitEmpty;
    return std::tuple{F("isRepo", &Status::IsRepo),
                      F("root", &Status::Root, kOmitEmpty),
                      F("prefix", &Status::Prefix, kOmitEmpty),
                      F("branch", &Status::Branch),
                      F("detached", &Status::Detached),
                      F("unborn", &Status::Unborn),
                      F("head", &Status::Head),
                      F("upstream", &Status::Upstream),
                      F("hasUpstream", &Status::HasUpstream),
                      F("ahead", &Status::Ahead),
                      F("behind", &Status::Behind),
                      F("upstreamGone", &Status::UpstreamGone),
                      F("stashes", &Status::Stashes),
                      F("state", &Status::State),
                      F("stateRef", &Status::StateRef, kOmitEmpty),
                      F("mergeMessage", &Status::MergeMessage, kOmitEmpty),
                      F("rebaseStep", &Status::RebaseStep, kOmitEmpty),
                      F("rebaseTotal", &Status::RebaseTotal, kOmitEmpty),
                      F("files", &Status::Files, kEmptyAsArray),
                      F("truncated", &Status::Truncated)};
  }
};

// "not a git repository".
const base::Error& errNotRepo();
bool isNotRepo(const base::Error& err);

struct RepoInfo {
  std::string GitDir;
  std::string TopLevel;
  std::string Prefix;  // the project root below the top level, no trailing "/"
};
// Fails with errNotRepo outside a repository.
base::Result<RepoInfo> repo(Runner& r, const base::Context& ctx);

// Not a repository is no error: IsRepo false.
base::Result<Status> status(Runner& r, const base::Context& ctx);

Status parseStatusV2(std::string_view output, std::string_view prefix);
void parseHeader(std::string_view line, Status& st);
void addFile(Status& st, std::string_view prefix, FileStatus file);
std::string stripPrefix(std::string_view path, std::string_view prefix);
void readState(const std::string& git_dir, Status& st);
std::string firstLine(std::string_view text);
std::string stripComments(std::string_view text);
std::string legacyCode(const FileStatus& f);

}  // namespace gitops
