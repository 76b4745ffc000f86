#include "global/summarizer.h"

#include "base/strings.h"
#include "base/utf8.h"
#include "daemon/agent_directory.h"
#include "global/agent_directory_services.h"
#include "daemon/daemon.h"
#include "global/coordinator.h"
#include "global/coordinator_reply.h"
#include "observability/logger.h"
#include "runtimes/registry.h"

namespace global {

using corund::daemon::AgentRuntimeInfo;
using corund::daemon::Daemon;

const std::string_view kSummaryPrompt =
    "You rewrite a message an AI agent is about to post in a team chat, for a person who is not an engineer.\n"
    "Write what was done or found, and what happens next, in one to three short sentences of plain everyday "
    "words, in the same language as the message.\n"
    "No file paths, ids, code, commands, lists or headings. Do not add anything the message does not say. Reply "
    "with only those sentences.";

namespace {

constexpr size_t kSummaryMinRunes = 600;
constexpr size_t kSummaryMaxLines = 8;
// The model the Claude Code program is asked for summaries: small and quick.
constexpr std::string_view kSummaryModel = "haiku";

// A Claude Code agent signed in with Anthropic itself (no provider of its
// own, no base URL) can only be asked through its program.
bool SignedInClaude(const AgentRuntimeInfo& info) {
  return runtimes::TraitsOf(info.Runtime).OneShotProgram && info.BaseURL.empty() &&
         (info.ProviderID.empty() || info.ProviderID == "anthropic");
}

}  // namespace

OneShotFunc oneShotCompleter = runtimes::ClaudeOneShot;
CompleterFactory completerFactory = defaultCompleterFactory;

bool needsSummary(std::string_view text) {
  text = trimUnicodeSpace(text);
  if (text.empty() || text.front() == '[') return false;
  if (text.find("<zt_") != std::string_view::npos || text.find("<actions") != std::string_view::npos) return false;
  size_t lines = 1;
  for (char c : text) lines += c == '\n';
  return lines > kSummaryMaxLines || base::Utf8Length(text) > kSummaryMinRunes;
}

base::Result<Completer> defaultCompleterFactory(Daemon& d, const std::string& agent_id) {
  if (d.Agents) {
    auto [info, source] = d.Agents->ResolveAgentRuntime(agent_id);
    if (source != corund::daemon::kSourceNone && SignedInClaude(info)) {
      std::string state_dir = global::DaemonStateDir(d.Host, d.Server);
      return Completer([info, state_dir](const base::Context& ctx, const std::string& system,
                                         const std::string& user) -> base::Result<std::string> {
        runtimes::ClaudeOneShotRequest req;
        req.Model = std::string(kSummaryModel);
        req.Provider = info.ProviderID;
        req.SystemPrompt = system;
        req.Prompt = user;
        req.WorkDir = state_dir;
        return oneShotCompleter(ctx, runtimes::OneShotRunner(), req);
      });
    }
  }
  return coordinatorCompleter(d, agent_id);
}

std::string SummarizeForChat(Daemon& d, const std::string& agent_id, const std::string& text) {
  if (!needsSummary(text)) return text;
  CompleterFactory factory = completerFactory;
  if (!factory) return text;
  auto completer = factory(d, agent_id);
  if (!completer.ok() || !*completer) return text;

  const std::string full(trimUnicodeSpace(text));
  // The daemon's task context: a shut-down does not wait for the model.
  auto [ctx, cancel] = base::WithTimeout(d.tasks.Context(), kSummaryTimeout);
  auto answer = (*completer)(ctx, std::string(kSummaryPrompt), full);
  cancel();
  if (!answer.ok()) {
    d.Log()->Info("chat summary skipped", {{"agent", agent_id}, {"err", answer.error()}});
    return text;
  }
  const std::string summary(trimUnicodeSpace(*answer));
  // An answer with the chat's own markup would nest blocks the chat cannot show.
  if (summary.empty() || summary.find("<zt_") != std::string::npos) return text;
  return summary + "\n\n<zt_details>\n" + full + "\n</zt_details>";
}

}  // namespace global
