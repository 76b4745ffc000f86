/*
 * Builds the three look-ups the bridge uses to tie a tool call to a live run. ForRun checks a
 * named run against its own credential. ForSharedCall maps a shared serve process's credential to
 * the run that process's event streams point at. IsSharedCaller says whether a credential belongs
 * to such a process. All three capture a raw pointer to the daemon and read its run registry and
 * serve callers at each call, so a run that ends between calls is reported as not live.
 */
#include "bridge/hub_invocations.h"

#include "base/format.h"
#include "daemon/daemon.h"
#include "daemon/invocation.h"
#include "runtimes/shared_bridge_callers.h"

namespace corund::bridge {

namespace {

base::Error NotLive(const std::string& run_id) {
  return base::Errorf("run %q is not live; its tools can no longer be called", run_id);
}

}  // namespace

BridgeInvocations HubInvocations(daemon::Daemon& d) {
  daemon::Daemon* hub = &d;
  BridgeInvocations inv;
  inv.ForRun = [hub](const std::string& run_id, const std::string& credential) -> base::Result<InvocationContext> {
    const daemon::InvocationRegistry* runs = hub->Runs().Invocations.get();
    if (runs) {
      if (auto ctx = runs->Authenticate(run_id, credential)) return *ctx;
      // Authentication failed but the run is known, so the credential is wrong; only an unknown
      // run falls through to the not-live error.
      if (runs->InvocationContextFor(run_id))
        return base::Errorf(
            "the call does not carry run %q's credential; a tool call acts only for the run it comes from", run_id);
    }
    return NotLive(run_id);
  };
  // OpenCode's serve process carries every OpenCode run and names none: its
  // credential says which serve process made the call, and that process's
  // event streams say for which run.
  inv.ForSharedCall = [hub](const base::Context& ctx, const std::string& credential, const std::string& tool,
                            const base::json::Value& arguments) -> base::Result<InvocationContext> {
    auto serve = hub->Serve().BridgeCallers->ForCredential(credential);
    if (!serve)
      return base::Error::New(
          "the call names no run of this daemon; a tool call acts only for the run it comes from (X-Kelvane-Run-Id "
          "and that run's credential)");
    auto run = serve->RunForBridgeCall(ctx, tool, arguments);
    if (!run.ok()) return run.error();
    const daemon::InvocationRegistry* runs = hub->Runs().Invocations.get();
    // A missing registry reads the same as an ended run.
    if (auto live = runs ? runs->InvocationContextFor(*run) : std::nullopt) return *live;
    return NotLive(*run);
  };
  inv.IsSharedCaller = [hub](const std::string& credential) {
    return hub->Serve().BridgeCallers->ForCredential(credential) != nullptr;
  };
  return inv;
}

}  // namespace corund::bridge
