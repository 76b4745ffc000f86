// The runtime the registry builds for "opencode" when the daemon has no
// shared serve session cached yet (before its first serve process came
// up): a shell around a serve session of its own, built on the first run
// together with a permission responder, and shut down with the runtime.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "runtimes/opencode/opencode_serve.h"
#include "runtimes/runtime.h"

namespace runtimes {

class OpenCodeRuntime : public Runtime {
 public:
  explicit OpenCodeRuntime(Config cfg) : cfg_(std::move(cfg)) {}
  // Ends the serve session it built: its child would otherwise serve no one
  // until the daemon ends.
  ~OpenCodeRuntime() override;

  std::string Name() const override { return "opencode"; }
  // The first call builds the serve session (its context bounds the wait
  // for the child) and its permission responder; a failed build is
  // returned by this and every later call, never tried again.
  base::Result<std::shared_ptr<RunHandle>> Start(const base::Context& ctx, const std::string& run_id,
                                                 const RunInput& input) override;
  base::Error Shutdown(const base::Context& ctx) override;

  // The executable found at construction.
  const std::string& BinaryPath() const { return cfg_.BinaryPath; }
  // The serve session once built; none before the first Start or after a
  // failed build.
  std::shared_ptr<OpenCodeServeSession> Session() const;

 private:
  const Config cfg_;
  std::once_flag sess_once_;
  std::shared_ptr<OpenCodeServeSession> sess_;
  base::Error sess_err_;
};

// Finds the executable (cfg.BinaryPath, or "opencode" on PATH) and checks
// the extra arguments; starts nothing yet.
base::Result<std::shared_ptr<Runtime>> NewOpenCodeRuntime(Config cfg);

}  // namespace runtimes
