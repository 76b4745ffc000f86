/*
 * Wraps one lazily built OpenCode serve session: the first Start builds it under a once-flag and
 * every Start forwards to it, while Shutdown and the destructor end it if it was built.
 * NewOpenCodeRuntime resolves the executable and checks the extra arguments before the runtime
 * exists.
 */
#include "runtimes/opencode/opencode_runtime.h"

#include "base/format.h"
#include "platform/lookpath.h"
#include "runtimes/claude/claude_help.h"

namespace runtimes {

// A destructor has nobody to hand a failure to.
OpenCodeRuntime::~OpenCodeRuntime() { Shutdown(base::Context::Background()).IgnoreError(); }

base::Result<std::shared_ptr<RunHandle>> OpenCodeRuntime::Start(const base::Context& ctx, const std::string& run_id,
                                                                const RunInput& input) {
  // Concurrent first Starts block here until the build ends, so sess_ and sess_err_ are set before
  // they are read.
  std::call_once(sess_once_, [&] {
    auto built = NewOpenCodeServeSession(ctx, cfg_, StartKind::kOpenCodeStandalone);
    if (!built.ok()) {
      sess_err_ = built.error();
      return;
    }
    sess_ = *built;
    sess_->StartPermissionResponder();
  });
  // A failed build leaves sess_ null, so its error is returned on every call.
  if (!sess_) return sess_err_;
  return sess_->Start(ctx, run_id, input);
}

base::Error OpenCodeRuntime::Shutdown(const base::Context& ctx) {
  auto sess = Session();
  // With no session built yet, there is nothing to end.
  return sess ? sess->Shutdown(ctx) : base::Error();
}

std::shared_ptr<OpenCodeServeSession> OpenCodeRuntime::Session() const {
  // Written once inside the once-guard, before any Start returns.
  return sess_;
}

base::Result<std::shared_ptr<Runtime>> NewOpenCodeRuntime(Config cfg) {
  const std::string bin = cfg.BinaryPath.empty() ? "opencode" : cfg.BinaryPath;
  auto found = platform::LookPath(bin);
  if (!found.ok())
    return base::Errorf("opencode: %q not found on PATH (install opencode CLI or set Config.BinaryPath): %w", bin,
                        found.error());
  // BinaryPath() then returns the path LookPath found.
  cfg.BinaryPath = *found;
  if (auto err = ValidateExtraArgs(cfg.ExtraArgs))
    return base::Errorf("opencode: ExtraArgs validation failed (audit H-3): %w", err);
  return std::shared_ptr<Runtime>(std::make_shared<OpenCodeRuntime>(std::move(cfg)));
}

}  // namespace runtimes
