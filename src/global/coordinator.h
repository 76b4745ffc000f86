// The coordinator: a channel's agent whose model chooses which agents answer
// a message. The host sends `coordinator.select` to the daemon that serves
// the coordinator agent; the daemon asks that agent's model (through its
// provider's API, or the Claude Code program for a signed-in Claude Code
// agent), reads the chosen agents and a one-line handoff note for each from
// the reply, and answers with `coordinator.select_resp`. A request that
// brings its own router prompt is only relayed to the model.
//
// Every failure ends in an answer with `error` set: the host never waits
// for a request this daemon dropped.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "daemon/daemon.h"
#include "global/summarizer.h"

namespace agentproto {
struct CoordinatorSelectRequest;
}

namespace global {

// The whole request, completer included.
inline constexpr std::chrono::seconds kCoordinatorLimit{9};
// A provider's API call.
inline constexpr std::chrono::seconds kCoordinatorProviderTimeout{8};
// The Claude Code program, which starts a process first.
inline constexpr std::chrono::seconds kCoordinatorOneShotTimeout{25};
// Less than this left after a reply that chose no one: no second question.
inline constexpr std::chrono::seconds kCoordinatorRetryMargin{3};
// A relayed reply above kRelayLimit bytes keeps its first kRelayKeep code points.
inline constexpr size_t kRelayLimit = 16384;
inline constexpr size_t kRelayKeep = 4096;

struct CoordinatorSelection {
  std::vector<std::string> chosen;  // agent ids
  std::string why;
  std::optional<std::map<std::string, std::string>> notes;  // chosen agent id -> note
};

// Asks the model, reads its choice, and asks once more (with the reply and
// the allowed handles) when the reply chose no known agent, unless less than
// three seconds remain of ctx.
base::Result<CoordinatorSelection> SelectRespondersWithNotes(const base::Context& ctx,
                                                             const agentproto::CoordinatorSelectRequest* req,
                                                             const Completer& complete);

// Runs the request's own router prompt (and system text, else the
// coordinator's) through the model and returns the reply.
base::Result<std::string> RouterPassthrough(const base::Context& ctx, const agentproto::CoordinatorSelectRequest* req,
                                            const Completer& complete);

// The completer over the agent's provider (8 s), else, for a Claude Code
// agent without a base URL, the Claude Code program through one_shot (25 s);
// else an error.
base::Result<Completer> coordinatorCompleter(corund::daemon::Daemon& d, const std::string& agent_id,
                                             const OneShotFunc& one_shot);

// The `coordinator.select` frame handler: asks the model of the hub's
// completers and answers on the connection the request came on.
void HandleCoordinatorSelect(corund::daemon::Daemon& d, const corund::daemon::HostConnPtr& conn,
                             const agentproto::CoordinatorSelectRequest& req);

}  // namespace global
