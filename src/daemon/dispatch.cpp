#include "daemon/dispatch.h"

#include <atomic>

#include "agentproto/global_agent.h"
#include "base/format.h"
#include "base/sync.h"
#include "daemon/daemon.h"
#include "observability/logger.h"

namespace corund::daemon {

namespace {

std::atomic<int64_t> g_scaffold_wait_ms{0};

std::chrono::milliseconds ScaffoldWait() {
  int64_t ms = g_scaffold_wait_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(kScaffoldWait);
}

// Plain log lines of the dispatcher (they are never filtered by level).
void PlainLine(Daemon& d, const std::string& line) { d.Log()->WritePlain(line); }

// Closes a scaffold's gate and forgets it when the handler ends, however it
// ends: a later frame of the agent must never wait the full 30 s for a
// handler that already failed.
struct GateRelease {
  Daemon* d;
  std::string agent;
  std::shared_ptr<base::Signal> gate;
  ~GateRelease() {
    if (!gate) return;
    gate->Raise();
    d->frameHandlers.scaffolds.With([&](auto& scaffolds) {
      auto it = scaffolds.find(agent);
      if (it != scaffolds.end() && it->second == gate) scaffolds.erase(it);
    });
  }
};

}  // namespace

void SetScaffoldWaitForTesting(std::chrono::milliseconds wait) { g_scaffold_wait_ms = wait.count(); }

std::string GateAgentID(const agentproto::Typed& payload, bool* opens_gate) {
  *opens_gate = false;
  if (auto* s = agentproto::As<agentproto::GlobalAgentScaffold>(payload)) {
    *opens_gate = !s->GlobalAgentID.empty();
    return s->GlobalAgentID;
  }
  if (auto* p = agentproto::As<agentproto::GlobalAgentInvoke>(payload)) return p->GlobalAgentID;
  if (auto* p = agentproto::As<agentproto::GlobalAgentDelete>(payload)) return p->GlobalAgentID;
  if (auto* p = agentproto::As<agentproto::AgentWake>(payload)) return p->GlobalAgentID;
  return "";
}

namespace {

// Starts a frame's task in a slot of its own, waiting for a slot while all
// are taken. A refused thread (a process limit) is tried again for a while
// rather than dropping the frame; false when the task could not be started.
bool StartFrameTask(Daemon& d, std::string name, std::function<void()> fn) {
  FrameSlots& slots = d.frameHandlers.slots;
  if (!slots.Take(d.Stop)) return false;
  std::function<void()> task = [&slots, fn = std::move(fn)] {
    struct GiveBack {
      FrameSlots& slots;
      ~GiveBack() { slots.Give(); }
    } give_back{slots};
    fn();
  };
  constexpr int kTries = 50;
  for (int i = 0; i < kTries; ++i) {
    if (d.tasks.Spawn(name, task)) return true;
    if (d.tasks.Cancelled() || d.Stop.WaitFor(std::chrono::milliseconds(100))) break;
  }
  slots.Give();
  PlainLine(d, base::Sprintf("corund: %s: no thread to handle it", name));
  return false;
}

}  // namespace

bool dispatchFrame(Daemon& d, const HostConnPtr& conn, std::shared_ptr<const agentproto::Typed> payload) {
  if (!payload) return true;
  const agentproto::Typed& p = *payload;
  FrameHandler handler = d.frameHandlers.Lookup(std::type_index(typeid(p)));
  std::string key(p.RecordName());
  if (!handler) {
    PlainLine(d, base::Sprintf("corund: no handler for frame type %s", key));
    return true;
  }
  bool opens = false;
  std::string agent = GateAgentID(p, &opens);
  if (agent.empty()) {
    return StartFrameTask(d, "frame " + key, [&d, conn, payload, handler] { handler(d, conn, *payload); });
  }
  // The gate a frame waits for is fixed here, on the reader, in arrival order.
  std::shared_ptr<base::Signal> previous, mine;
  d.frameHandlers.scaffolds.With([&](auto& scaffolds) {
    auto it = scaffolds.find(agent);
    if (it != scaffolds.end()) previous = it->second;
    if (opens) {
      mine = std::make_shared<base::Signal>();
      scaffolds[agent] = mine;
    }
  });
  return StartFrameTask(
      d, "frame " + key, [&d, conn, payload, handler, previous, mine, agent, key] {
        GateRelease release{&d, agent, mine};
        if (previous) {
          auto wait = ScaffoldWait();
          if (!previous->WaitFor(wait)) {
            PlainLine(d, base::Sprintf("corund: %s for agent %s waited %s for its scaffold; running anyway", key, agent,
                                       base::FormatDuration(wait)));
          }
        }
        handler(d, conn, *payload);
      });
}

bool dispatchDeviceFrame(Daemon& d, const HostConnPtr& conn, const std::string& name, const std::string& data) {
  auto entry = d.deviceFrameHandlers.Lookup(name);
  if (!entry.handler) {
    PlainLine(d, base::Sprintf("corund: no handler for device event %s", name));
    return true;
  }
  if (entry.runs_inline) {
    // A throwing handler must not end the reader.
    try {
      entry.handler(d, conn, name, data);
    } catch (const std::exception& e) {
      d.Log()->Error("device event handler failed", {{"event", name}, {"err", std::string(e.what())}});
    }
    return true;
  }
  return StartFrameTask(d, "device " + name, [&d, conn, name, data, h = entry.handler] { h(d, conn, name, data); });
}

}  // namespace corund::daemon
