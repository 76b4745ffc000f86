/*
 * Runs the supervision loop: it waits on the current daemon's exit signal, checking the context
 * every 50 ms, and records each exit time in a sliding window. It then pauses as Backoff decides
 * and restarts through the injected start function, retrying a failed start once with a fresh
 * bearer. Cancellation at any point kills a running daemon with a 5 s limit and reports "stopped".
 * DefaultSuperviseDeps wires in the real launcher and clock.
 */
#include "launcher/supervise.h"

#include <algorithm>
#include <deque>

#include "base/format.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;

constexpr auto kStopLimit = 5000ms;
constexpr auto kExitPoll = 50ms;

// The pause before the restart after this many exits within the window.
std::chrono::milliseconds Backoff(size_t recent_exits) {
  // With kImmediateRestarts at 3, exits 1 to 3 restart at once. Exit 4 waits 1000 ms, exit 5 waits
  // 2000 ms and exit 6 waits 4000 ms, doubling up to the 30000 ms cap. The loop stops doubling
  // once d reaches the cap, so a large count cannot overflow d.
  if (recent_exits <= static_cast<size_t>(kImmediateRestarts)) return 0ms;
  auto d = kFirstBackoff;
  for (size_t i = kImmediateRestarts + 1; i < recent_exits && d < kMaxBackoff; ++i) d *= 2;
  return std::min(d, kMaxBackoff);
}

}  // namespace

SuperviseDeps DefaultSuperviseDeps(const Launcher& launcher) {
  // The start lambda holds launcher by reference, so the launcher must outlive the returned deps.
  // pause inverts WaitFor, turning "context ended" into false.
  return {[&launcher](const base::Context& ctx, const StartOptions& o) { return launcher.StartForSession(ctx, o); },
          [](const base::Context& ctx, std::chrono::milliseconds d) { return !ctx.WaitFor(d); },
          [] { return std::chrono::steady_clock::now(); }};
}

base::Error Supervise(const base::Context& ctx, std::optional<StartResult> first, const FreshBearerFunc& fresh_bearer,
                      const SuperviseEventFunc& on_event, StartOptions opts, const SuperviseDeps& deps) {
  auto report = [&](SuperviseEvent ev) {
    if (on_event) on_event(ev);
  };
  // Every restart goes straight to the reconnection for the known server.
  if (opts.ServerID.empty() && first) opts.ServerID = first->ServerID;
  std::optional<StartResult> current = std::move(first);
  std::deque<std::chrono::steady_clock::time_point> exits;
  for (;;) {
    // No result, no handle or no exit signal ends supervision without an error. This also applies
    // to a restarted handle that lacks a signal.
    if (!current || !current->Corund || !current->Corund->Done()) return {};
    const base::Signal* done = current->Corund->Done();
    while (!done->Raised()) {
      if (ctx.IsDone()) {
        current->Corund->Kill(kStopLimit);
        report({"stopped", std::nullopt, {}});
        return {};
      }
      done->WaitFor(kExitPoll);
    }
    report({"exited", std::nullopt, {}});

    auto now = deps.now();
    while (!exits.empty() && now - exits.front() >= kRestartWindow) exits.pop_front();
    exits.push_back(now);
    if (auto wait = Backoff(exits.size()); wait > 0ms && !deps.pause(ctx, wait)) {
      report({"stopped", std::nullopt, {}});
      return {};
    }

    auto restarted = deps.start(ctx, opts);
    // The bearer is refreshed only after a failed start on a live context. A failed or empty fresh
    // bearer leaves the first start's error in place.
    if (!restarted.ok() && !ctx.IsDone() && fresh_bearer) {
      auto bearer = fresh_bearer(ctx);
      if (bearer.ok() && !bearer->empty()) {
        opts.Bearer = *bearer;  // later restarts keep it too
        restarted = deps.start(ctx, opts);
      }
    }
    // Cancellation during the start or the retry overrides its result, so a daemon that did start
    // is killed rather than left unsupervised.
    if (ctx.IsDone()) {
      if (restarted.ok() && restarted->Corund) restarted->Corund->Kill(kStopLimit);
      report({"stopped", std::nullopt, {}});
      return {};
    }
    if (!restarted.ok()) {
      report({"failed", std::nullopt, restarted.error()});
      return base::Errorf("respawn corund: %w", restarted.error());
    }
    report({"respawned", *restarted, {}});
    current = *restarted;
  }
}

}  // namespace launcher
