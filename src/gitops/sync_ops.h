// Moving changes between the work tree, the index and the history, and
// exchanging commits with remotes: add, unstage, discard, stage.content,
// commit, commit.undo, fetch, pull and push.
#pragma once

#include <functional>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "gitops/dispatch.h"
#include "gitops/status.h"
#include "gitops/wire.h"

namespace gitops {

struct Targets {
  std::vector<FileStatus> files;
  Status status;
};
// The files a request names (or every listed file passing filter, with
// all), each as its status entry or a made-up "changed" one.
base::Result<Targets> targets(Runner& r, const base::Context& ctx, const std::function<bool(const FileStatus&)>& filter,
                              const Request& req);

void enterSyncOps(OpTable& t);

}  // namespace gitops
