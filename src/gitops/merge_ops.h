// Combining histories and settling what that leaves: merge, rebase,
// cherry-pick, revert, reset, a conflicted file's versions, and its
// resolution by side or by given text.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "gitops/dispatch.h"

namespace gitops {

bool isMergeCommit(Runner& r, const base::Context& ctx, const std::string& commit);

// Writes content to the project file at the cleaned path through the
// project root's rooted handle: a temporary file beside it, then a rename
// (the existing permission bits, else 0644; new folders 0750). A path
// that leaves the root or reaches a denied location (also through links)
// is an invalid argument; so is a final symbolic link.
base::Error writeFile(const std::string& root, const std::string& path, const std::string& content);

void enterMergeOps(OpTable& t);

}  // namespace gitops
