/*
 * Maps frame type names to payload constructors in one process-wide table. Catalogue fills the
 * table with every built-in name, Registry builds it once on its first call, and kFilled forces
 * that first call during static initialisation. Register adds further names through the same
 * duplicate check. NewPayload looks a name up and builds a fresh record, and RegisteredTypes lists
 * the keys in sorted order.
 */
#include "agentproto/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <unordered_map>

#include "agentproto/records.h"

namespace agentproto {
namespace {

// Transparent hashing, together with std::equal_to<> in Table, lets find take a std::string_view
// directly, so NewPayload looks a name up without building a std::string. The hash stays
// consistent between std::string keys and std::string_view probes because both go through
// std::hash<std::string_view>.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using Table = std::unordered_map<std::string, Constructor, NameHash, std::equal_to<>>;

// emplace keeps the existing entry when the name is already present, so .second is false only on a
// duplicate. Aborting then means a second registration can never silently replace a constructor.
// This check also runs inside Catalogue, so a repeated literal there stops the program at
// start-up.
void Add(Table& table, std::string_view name, Constructor make) {
  if (!table.emplace(std::string(name), make).second) {
    // The precision form %.*s with the view's length is used because a std::string_view need not
    // be NUL-terminated.
    std::fprintf(stderr, "agentproto: duplicate register for type %.*s\n", static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
}

// The catalogue. Several names share TaskStatusUpdate and PlanStatusUpdate;
// every other name has a record of its own.
Table Catalogue() {
  Table t;
  // global agents
  Add(t, "global_agent.invoke", Construct<GlobalAgentInvoke>);
  Add(t, "global_agent.scaffold", Construct<GlobalAgentScaffold>);
  Add(t, "global_agent.need", Construct<GlobalAgentNeed>);
  Add(t, "global_agent.offer", Construct<GlobalAgentOffer>);
  Add(t, "global_agent.profile", Construct<GlobalAgentProfile>);
  Add(t, "global_agent.delete", Construct<GlobalAgentDelete>);
  Add(t, "global_agent.wake", Construct<AgentWake>);
  Add(t, "global_agent.descriptor_emit", Construct<GlobalAgentDescriptorEmit>);
  Add(t, "global_agent.round_context", Construct<GlobalAgentRoundContext>);
  Add(t, "global_agent.round_done", Construct<GlobalAgentRoundDone>);
  Add(t, "global_agent.round_adjacency", Construct<GlobalAgentRoundAdjacency>);
  Add(t, "global_agent.round_roster", Construct<GlobalAgentRoundRoster>);
  // runs, plans, activity, metrics
  Add(t, "run.invoke", Construct<RunInvoke>);
  Add(t, "run.token", Construct<RunToken>);
  Add(t, "run.tool_call", Construct<RunToolCall>);
  Add(t, "run.finish", Construct<RunFinish>);
  Add(t, "run.error", Construct<RunError>);
  Add(t, "run.close", Construct<RunClose>);
  Add(t, "agent.run_cancel", Construct<AgentRunCancel>);
  Add(t, "orchestrator.plan_created", Construct<PlanCreated>);
  // The three task names share one record type, so handlers keyed by the record's C++ type see the
  // same type for all three; only the frame name tells them apart.
  Add(t, "orchestrator.task_started", Construct<TaskStatusUpdate>);
  Add(t, "orchestrator.task_completed", Construct<TaskStatusUpdate>);
  Add(t, "orchestrator.task_failed", Construct<TaskStatusUpdate>);
  // The six plan names likewise share PlanStatusUpdate.
  Add(t, "orchestrator.plan_running", Construct<PlanStatusUpdate>);
  Add(t, "orchestrator.plan_blocked", Construct<PlanStatusUpdate>);
  Add(t, "orchestrator.plan_complete", Construct<PlanStatusUpdate>);
  Add(t, "orchestrator.plan_failed", Construct<PlanStatusUpdate>);
  Add(t, "orchestrator.plan_cancelled", Construct<PlanStatusUpdate>);
  Add(t, "orchestrator.plan_needs_approval", Construct<PlanStatusUpdate>);
  Add(t, "run.lifecycle", Construct<RunLifecycle>);
  Add(t, "run.reasoning", Construct<RunReasoning>);
  Add(t, "activity.summary", Construct<ActivitySummary>);
  Add(t, "activity.detail_request", Construct<ActivityDetailRequest>);
  Add(t, "activity.detail_chunk", Construct<ActivityDetailChunk>);
  Add(t, "corund.metrics", Construct<CorundMetrics>);
  // session, providers, connectors, coordinator, tunnels
  Add(t, "session.register", Construct<SessionRegister>);
  Add(t, "session.heartbeat", Construct<Heartbeat>);
  Add(t, "session.challenge", Construct<SessionChallenge>);
  Add(t, "session.attest", Construct<SessionAttest>);
  Add(t, "session.registered", Construct<SessionRegistered>);
  Add(t, "provider.list", Construct<ProviderList>);
  Add(t, "provider.get", Construct<ProviderGet>);
  Add(t, "provider.models_list", Construct<ModelsListRequest>);
  Add(t, "provider.test", Construct<ProviderTest>);
  Add(t, "provider.list_resp", Construct<ProviderListResp>);
  Add(t, "provider.get_resp", Construct<ProviderGetResp>);
  Add(t, "provider.models_list_resp", Construct<ModelsListResp>);
  Add(t, "provider.test_resp", Construct<ProviderTestResp>);
  Add(t, "provider.add", Construct<ProviderAdd>);
  Add(t, "provider.add_resp", Construct<ProviderAddResp>);
  Add(t, "provider.remove", Construct<ProviderRemove>);
  Add(t, "provider.remove_resp", Construct<ProviderRemoveResp>);
  Add(t, "connector.secret_set", Construct<ConnectorSecretSet>);
  Add(t, "connector.secret_set_resp", Construct<ConnectorSecretSetResp>);
  Add(t, "connector.secret_status", Construct<ConnectorSecretStatus>);
  Add(t, "connector.secret_status_resp", Construct<ConnectorSecretStatusResp>);
  Add(t, "coordinator.select", Construct<CoordinatorSelectRequest>);
  Add(t, "coordinator.select_resp", Construct<CoordinatorSelectResp>);
  Add(t, "tunnel.revive", Construct<TunnelRevive>);
  Add(t, "tunnel.revive_done", Construct<TunnelReviveDone>);
  return t;
}

// Built on first use, so a registration from another file's static
// initialiser finds the catalogue already in place.
Table& Registry() {
  // The function-local static is initialised on the first call, and only once even if calls race.
  // A Register call from another file's static initialiser therefore runs against a complete
  // catalogue.
  static Table table = Catalogue();
  return table;
}

// Fills the registry before main, whatever else runs first.
[[maybe_unused]] const bool kFilled = (Registry(), true);

}  // namespace

// Goes through Add, so registering a name that is already in the catalogue aborts, just as a
// duplicate inside it would.
void Register(std::string_view name, Constructor make) { Add(Registry(), name, make); }

// An unknown name gives nullptr, not an error. Each hit calls the stored constructor, so every
// call yields a new, separately owned record. For example, two calls with "run.token" give two
// distinct RunToken objects, each with Index 0.
std::unique_ptr<Typed> NewPayload(std::string_view name) {
  const Table& t = Registry();
  auto it = t.find(name);
  if (it == t.end()) return nullptr;
  return it->second();
}

std::vector<std::string> RegisteredTypes() {
  std::vector<std::string> names;
  for (const auto& [name, make] : Registry()) names.push_back(name);
  // The unordered map has no stable iteration order, so the names are sorted to make the list
  // repeatable. Keys are unique, so no name appears twice.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace agentproto
