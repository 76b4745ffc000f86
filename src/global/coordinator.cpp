/*
 * Answers a `coordinator.select` request. HandleCoordinatorSelect gets a completer for the
 * coordinator agent, then either relays the request's own router prompt through RouterPassthrough
 * or runs SelectRespondersWithNotes. SelectRespondersWithNotes prompts the model, parses its
 * choice, and asks once more through RetryPrompt when no known agent was chosen.
 * coordinatorCompleter turns the agent's resolved runtime into a completer, using its provider's
 * HTTP client or else a one-shot program call. Every outcome, success or failure, is logged and
 * sent back on the requesting connection.
 */
#include "global/coordinator.h"

#include "agentproto/coordinator.h"
#include "agentproto/global_agent.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "daemon/agent_directory.h"
#include "global/agent_directory_services.h"
#include "descriptor/llm_client.h"
#include "global/coordinator_reply.h"
#include "observability/logger.h"
#include "providers/models.h"
#include "runtimes/claude/claude_help.h"
#include "runtimes/registry.h"

namespace global {

using corund::daemon::Daemon;

namespace {

// The retry prompt: the first prompt, what the model said, and the handles
// it may use.
std::string RetryPrompt(const std::string& prompt, const std::string& first_reply,
                        const std::vector<agentproto::CoordinatorCandidate>& candidates) {
  // The echo is capped so a long first reply does not swamp the retry prompt; a 1000-code-point
  // reply is echoed as its first 600 code points, after trimming.
  constexpr size_t kEchoedReply = 600;
  std::string echoed(trimUnicodeSpace(first_reply));
  if (base::Utf8Length(echoed) > kEchoedReply) echoed = base::Utf8Prefix(echoed, kEchoedReply);
  std::vector<std::string> slugs;
  for (const auto& c : candidates) slugs.push_back(c.Slug);
  return prompt + "\nYour previous reply was:\n" + echoed +
         "\n\nYou did not choose a valid agent. Reply with ONLY the JSON " + std::string(kCoordinatorReplySample) +
         ", using handles from this list: " + base::Join(slugs, ", ") + ".\n";
}

// Notes are kept only for agents actually chosen and only when non-empty, so a note for an
// unchosen or unknown handle is dropped.
CoordinatorSelection Selected(const std::string& reply, const agentproto::CoordinatorSelectRequest& req,
                              CoordinatorChoice choice) {
  CoordinatorSelection out;
  out.chosen = std::move(choice.agentIds);
  out.why = std::move(choice.why);
  if (auto notes = ParseCoordinatorNotes(reply, req.Candidates)) {
    std::map<std::string, std::string> kept;
    for (const auto& id : out.chosen) {
      auto it = notes->find(id);
      if (it != notes->end() && !it->second.empty()) kept[id] = it->second;
    }
    // Leaving notes unset, rather than an empty map, lets the handler skip copying them.
    if (!kept.empty()) out.notes = std::move(kept);
  }
  return out;
}

// Renders the chosen ids as a JSON array for the success log attribute.
std::string ChosenJSON(const std::vector<std::string>& chosen) {
  base::json::Value list = base::json::Value::array();
  for (const auto& id : chosen) list.push_back(id);
  return base::json::Dump(list);
}

}  // namespace

base::Result<CoordinatorSelection> SelectRespondersWithNotes(const base::Context& ctx,
                                                             const agentproto::CoordinatorSelectRequest* req,
                                                             const Completer& complete) {
  // A null request, no candidates or an empty completer fail before any model call.
  if (!req || req->Candidates.empty()) return base::Error::New("no candidates to choose from");
  if (!complete) return base::Error::New("no model to ask");
  const std::string prompt = BuildCoordinatorPrompt(*req);
  auto reply = complete(ctx, std::string(kCoordinatorSystem), prompt);
  if (!reply.ok()) return reply.error();
  // MaxAnswers is capped at 1<<30 to fit an int: 5 stays 5, 5000000000 becomes 1073741824, and 0
  // or less falls back to kDefaultMaxAnswers.
  const int most = req->MaxAnswers > 0 ? static_cast<int>(std::min<int64_t>(req->MaxAnswers, 1 << 30))
                                       : kDefaultMaxAnswers;
  auto choice = ParseCoordinatorChoice(*reply, req->Candidates, most);
  if (choice.ok()) return Selected(*reply, *req, std::move(*choice));

  // The retry is skipped only when ctx has a deadline less than kCoordinatorRetryMargin away; a
  // context without a deadline always gets the second question.
  if (auto deadline = ctx.Deadline(); deadline && *deadline - base::Clock::now() < kCoordinatorRetryMargin)
    return base::Errorf("the coordinator did not choose a valid agent and there is no time to ask again: %w",
                        choice.error());
  // The second attempt reuses the full first prompt plus the echoed reply and the allowed slugs,
  // and its parse failure is final.
  auto second = complete(ctx, std::string(kCoordinatorSystem), RetryPrompt(prompt, *reply, req->Candidates));
  if (!second.ok()) return second.error();
  auto again = ParseCoordinatorChoice(*second, req->Candidates, most);
  if (!again.ok())
    return base::Errorf("the coordinator did not choose a valid agent after a retry: %w", again.error());
  return Selected(*second, *req, std::move(*again));
}

base::Result<std::string> RouterPassthrough(const base::Context& ctx, const agentproto::CoordinatorSelectRequest* req,
                                            const Completer& complete) {
  // A relay needs a non-blank router prompt; blank system text falls back to kCoordinatorSystem.
  if (!req || trimUnicodeSpace(req->RouterPrompt).empty()) return base::Error::New("no router prompt");
  if (!complete) return base::Error::New("no model to ask");
  const std::string system =
      trimUnicodeSpace(req->RouterSystem).empty() ? std::string(kCoordinatorSystem) : req->RouterSystem;
  auto reply = complete(ctx, system, req->RouterPrompt);
  if (!reply.ok()) return reply.error();
  if (trimUnicodeSpace(*reply).empty()) return base::Error::New("empty reply");
  // The limit is measured in bytes but the cut in code points: a 20000-byte reply keeps its first
  // 4096 code points, at most 16384 bytes.
  if (reply->size() > kRelayLimit) return base::Utf8Prefix(*reply, kRelayKeep);
  return std::move(*reply);
}

base::Result<Completer> coordinatorCompleter(Daemon& d, const std::string& agent_id, const OneShotFunc& one_shot) {
  // Without an agent directory the source stays kSourceNone, so the agent counts as unknown.
  std::pair<corund::daemon::AgentRuntimeInfo, std::string> resolved{{}, std::string(corund::daemon::kSourceNone)};
  if (d.Agents) resolved = d.Agents->ResolveAgentRuntime(agent_id);
  const auto& [info, source] = resolved;
  if (source == corund::daemon::kSourceNone) return base::Error::New("coordinator agent is unknown to this corund");

  // The provider path is tried first; a failed lookup or a null client falls through to the
  // one-shot check below rather than failing.
  if (!info.ProviderID.empty()) {
    auto found = providers::Lookup(info.ProviderID, d.Providers);
    if (found.ok()) {
      providers::Provider p = *found;
      // For runtimes whose traits mark a one-shot program, the model id is normalized for the
      // provider before the HTTP client is built.
      if (!info.ModelID.empty())
        p.ModelID = runtimes::TraitsOf(info.Runtime).OneShotProgram ? runtimes::NormalizeClaudeModelFor(info.ProviderID, info.ModelID)
                                                  : info.ModelID;
      if (auto client = descriptor::NewHTTPClient(info.ProviderID, p, kCoordinatorProviderTimeout)) {
        return Completer([client](const base::Context& ctx, const std::string& system, const std::string& prompt) {
          descriptor::PromptInput in;
          in.Message.emplace();
          in.Message->Text = prompt;
          return client->Complete(ctx, system, in);
        });
      }
    }
  }

  // The one-shot program is used only when the runtime has that trait and no base URL is
  // configured.
  if (runtimes::TraitsOf(info.Runtime).OneShotProgram && info.BaseURL.empty()) {
    std::string state_dir = global::DaemonStateDir(d.Host, d.Server);
    // The lambda copies info, the state directory, the launcher and one_shot, so it does not
    // depend on the daemon fields after this call.
    return Completer([info, state_dir, launcher = d.Launcher, one_shot](
                         const base::Context& ctx, const std::string& system,
                         const std::string& prompt) -> base::Result<std::string> {
      // Each call gets its own 25 s limit nested under the caller's context, so the caller's
      // tighter deadline still wins; cancel releases the timer once one_shot returns.
      auto [limited, cancel] = base::WithTimeout(ctx, kCoordinatorOneShotTimeout);
      runtimes::ClaudeOneShotRequest req;
      req.Model = info.ModelID;
      req.Provider = info.ProviderID;
      req.SystemPrompt = system;
      req.Prompt = prompt;
      req.Launcher = launcher;
      req.Kind = runtimes::StartKind::kCoordinatorPick;
      req.StateDir = state_dir;
      auto out = one_shot(limited, req);
      cancel();
      return out;
    });
  }
  // Neither a usable provider client nor a one-shot program: the runtime cannot answer.
  return base::Errorf("coordinator model not callable for runtime %q", info.Runtime);
}

void HandleCoordinatorSelect(Daemon& d, const corund::daemon::HostConnPtr& conn,
                             const agentproto::CoordinatorSelectRequest& req) {
  agentproto::CoordinatorSelectResp resp;
  resp.RequestID = req.RequestID;
  const auto start = base::Clock::now();
  // The daemon's task context: a shut-down does not wait for the model.
  auto [ctx, cancel] = base::WithTimeout(d.tasks.Context(), kCoordinatorLimit);

  base::Error failed;
  auto completer = CompleterFor(d, req.CoordinatorAgentID);
  if (!completer.ok()) {
    failed = completer.error();
  } else if (!req.RouterPrompt.empty()) {
    // A relay may shorten its limit: TimeoutMs of 4000 gives 4 s, while 0 or 9000 and above keep
    // kCoordinatorLimit; being nested under ctx, it never exceeds 9 s.
    std::chrono::nanoseconds limit = kCoordinatorLimit;
    if (req.TimeoutMs > 0 && req.TimeoutMs < 9000) limit = std::chrono::milliseconds(req.TimeoutMs);
    auto [relay_ctx, relay_cancel] = base::WithTimeout(ctx, limit);
    auto raw = RouterPassthrough(relay_ctx, &req, *completer);
    relay_cancel();
    if (raw.ok()) resp.Raw = std::move(*raw);
    else failed = raw.error();
  } else {
    auto selected = SelectRespondersWithNotes(ctx, &req, *completer);
    if (selected.ok()) {
      resp.Chosen = std::move(selected->chosen);
      resp.Reason = std::move(selected->why);
      if (selected->notes) resp.Notes = std::move(*selected->notes);
    } else {
      failed = selected.error();
    }
  }
  // Released once the model work is done, before logging and sending, which need no timer.
  cancel();

  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(base::Clock::now() - start);
  auto log = d.Log();
  // On failure every result field is cleared so the response carries only Error, whatever partial
  // values were set.
  if (failed) {
    resp.Chosen.clear();
    resp.Reason.clear();
    resp.Notes.clear();
    resp.Raw.clear();
    resp.Error = failed.Message();
    log->Warn("coordinator.select failed", {{"channel_id", req.ChannelID},
                                            {"message_id", req.MessageID},
                                            {"coordinator", req.CoordinatorAgentID},
                                            {"elapsed", elapsed},
                                            {"err", failed}});
  } else {
    log->Info("coordinator.select ok", {{"channel_id", req.ChannelID},
                                        {"message_id", req.MessageID},
                                        {"coordinator", req.CoordinatorAgentID},
                                        observability::Attr::JSON("chosen", ChosenJSON(resp.Chosen)),
                                        {"elapsed", elapsed}});
  }
  // A failed send is only logged; there is no other channel to report it on.
  if (base::Error err = global::SendCoordinatorResp(conn, resp))
    log->Warn("coordinator.select reply not sent", {{"err", err}});
}

}  // namespace global
