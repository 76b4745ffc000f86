/*
 * Binds the real implementations behind SessionHooks. One shared launcher::Launcher, built from
 * the environment snapshot, is captured by start, supervise and host_name, so those three work on
 * the same launcher. The other hooks capture a copy of env and call launcher lookups directly.
 * RealClock measures on steady_clock and waits on the caller's context.
 */
#include "desktopservices/session_hooks.h"

#include <memory>

#include "launcher/device_identity.h"
#include "launcher/host_lookups.h"
#include "launcher/left_corund.h"
#include "launcher/state_dir.h"

namespace desktopservices {

// wait inverts ctx.WaitFor, which is true when the context ended. So wait is true after the full
// duration and false when ctx ended first.
RunClock RealClock() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](const base::Context& ctx, std::chrono::nanoseconds d) { return !ctx.WaitFor(d); }};
}

SessionHooks RealSessionHooks(const clientconfig::Env& env) {
  // Held by shared_ptr, so every copy of the hooks keeps the launcher alive.
  auto l = std::make_shared<launcher::Launcher>(env);
  SessionHooks h;
  h.start = [l](const base::Context& ctx,
                const launcher::StartOptions& opts) -> base::Result<std::optional<launcher::StartResult>> {
    // Only an error is passed on. A successful start always becomes an engaged optional, so this
    // hook never returns nullopt.
    auto r = l->StartForSession(ctx, opts);
    if (!r.ok()) return r.error();
    return std::optional<launcher::StartResult>(std::move(*r));
  };
  h.live_port = [env](const std::string& host, const std::string& server_id) {
    return launcher::ForeignCorundPort(env, host, server_id);
  };
  h.supervise = [l](const base::Context& ctx, std::optional<launcher::StartResult> first,
                    const launcher::FreshBearerFunc& fresh, const launcher::SuperviseEventFunc& on_event,
                    launcher::StartOptions opts) {
    // The supervisor's dependencies come from the same launcher that start used.
    return launcher::Supervise(ctx, std::move(first), fresh, on_event, std::move(opts),
                               launcher::DefaultSuperviseDeps(*l));
  };
  h.fingerprint = [env] { return launcher::ComputeDeviceFP(env); };
  h.projects = [env](const base::Context& ctx, const std::string& host, const std::string& token,
                     const std::string& home) -> base::Result<std::vector<Project>> {
    // The fingerprint is handed over as a function, so it is computed only when
    // FetchSessionContext calls it.
    auto fp = [env] { return launcher::ComputeDeviceFP(env); };
    auto got = launcher::FetchSessionContext(ctx, host, token, home, fp);
    if (!got.ok()) return got.error();
    std::vector<Project> out;
    for (const auto& p : got->Projects) out.push_back({p.ID, p.Name});
    return out;
  };
  // When the launcher has no hostname function, the host name is empty.
  h.host_name = [l] { return l->hostname ? l->hostname() : std::string(); };
  h.list_sessions = ListSessions;
  h.state_dir = [env](const std::string& host, const std::string& server_id) {
    return launcher::DefaultStateDir(env, host, server_id);
  };
  h.clock = RealClock();
  return h;
}

}  // namespace desktopservices
