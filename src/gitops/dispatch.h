// The table of the dashboard's git operations and the dispatcher that runs
// one request through it: every way out answers, with the log of the git
// commands that ran, a code for a failure, and for write operations the
// summary of the repository as it stands afterwards.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "gitops/runner.h"
#include "gitops/wire.h"

namespace gitops {

using OpFunc = std::function<OpResult(const base::Context&, Runner&, const Request&)>;

struct OpSpec {
  OpFunc fn;
  bool write = false;
};

using OpTable = std::unordered_map<std::string, OpSpec>;

// Built once, on first use, and never changed: read without locks.
const OpTable& opTable();

// Runs one request; every failure is inside the response.
Response Dispatch(const base::Context& ctx, const std::string& root, const Request& req,
                  const OpTable& table = opTable());

// The response code of a failure: bad_request, auth, rejected, conflict,
// dirty, no_upstream, timeout, not_repo or git.
std::string classify(const base::Error& err);

// The families of operations, each entering its rows into the table.
void enterReadOps(OpTable& t);
void enterSequencerOps(OpTable& t);

}  // namespace gitops
