/*
 * Shortens long agent messages for the chat with a model call, keeping the full text in a
 * zt_details block under the summary. SummarizeForChat checks needsSummary and gets a Completer
 * through CompleterFor, which uses the daemon's Completers when set and a default set otherwise.
 * It falls back to the original text whenever there is no model, the call fails or the answer is
 * unusable. The default factory asks the Claude Code program directly for an agent signed in with
 * Anthropic, and otherwise uses the coordinator's completer.
 */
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

// A message needs a summary when it has more than 8 lines or more than 600 code points.
constexpr size_t kSummaryMinRunes = 600;
constexpr size_t kSummaryMaxLines = 8;
// The model the Claude Code program is asked for summaries: small and quick.
constexpr std::string_view kSummaryModel = "haiku";

// A Claude Code agent signed in with Anthropic itself (no provider of its
// own, no base URL) can only be asked through its program.
bool SignedInClaude(const AgentRuntimeInfo& info) {
  // Example: a OneShotProgram runtime with provider "anthropic" and no base URL qualifies; the
  // same runtime with a base URL set does not.
  return runtimes::TraitsOf(info.Runtime).OneShotProgram && info.BaseURL.empty() &&
         (info.ProviderID.empty() || info.ProviderID == "anthropic");
}

}  // namespace

Completers::Completers() : Completers(Options{}) {}

Completers::Completers(Options opts) : opts_(std::move(opts)) {
  // Without a OneShot function, requests go to ClaudeOneShot with the default OneShotProgram.
  if (!opts_.OneShot)
    opts_.OneShot = [](const base::Context& ctx, const runtimes::ClaudeOneShotRequest& req) {
      return runtimes::ClaudeOneShot(ctx, runtimes::OneShotProgram(), req);
    };
}

base::Result<Completer> Completers::For(Daemon& d, const std::string& agent_id) const {
  // A Factory replaces the default choice entirely, including the OneShot function.
  if (opts_.Factory) return opts_.Factory(d, agent_id);
  return defaultCompleterFactory(d, agent_id, opts_.OneShot);
}

base::Result<Completer> CompleterFor(Daemon& d, const std::string& agent_id) {
  // Without daemon-level Completers, a default-constructed set is used for this call only.
  if (d.Completers()) return d.Completers()->For(d, agent_id);
  return Completers().For(d, agent_id);
}

bool needsSummary(std::string_view text) {
  text = trimUnicodeSpace(text);
  // Text starting with '[', such as an "[agent error] ..." post, and text that already carries
  // chat markup are left as they are.
  if (text.empty() || text.front() == '[') return false;
  if (text.find("<zt_") != std::string_view::npos || text.find("<actions") != std::string_view::npos) return false;
  size_t lines = 1;
  // The line count is one more than the number of newlines in the trimmed text: 8 newlines make 9
  // lines, which is enough on its own, while 8 lines of 500 code points in all are not.
  for (char c : text) lines += c == '\n';
  return lines > kSummaryMaxLines || base::Utf8Length(text) > kSummaryMinRunes;
}

base::Result<Completer> defaultCompleterFactory(Daemon& d, const std::string& agent_id, const OneShotFunc& one_shot) {
  if (d.Agents) {
    auto [info, source] = d.Agents->ResolveAgentRuntime(agent_id);
    // kSourceNone means no runtime is known for the agent, which then takes the coordinator path.
    if (source != corund::daemon::kSourceNone && SignedInClaude(info)) {
      // The state directory and launcher are fixed when the completer is made, not on each call.
      std::string state_dir = global::DaemonStateDir(d.Host, d.Server);
      return Completer([info, state_dir, launcher = d.Launcher, one_shot](
                           const base::Context& ctx, const std::string& system,
                           const std::string& user) -> base::Result<std::string> {
        runtimes::ClaudeOneShotRequest req;
        req.Model = std::string(kSummaryModel);
        req.Provider = info.ProviderID;
        req.SystemPrompt = system;
        req.Prompt = user;
        req.Launcher = launcher;
        req.Kind = runtimes::StartKind::kSummary;
        req.StateDir = state_dir;
        return one_shot(ctx, req);
      });
    }
  }
  return coordinatorCompleter(d, agent_id, one_shot);
}

std::string SummarizeForChat(Daemon& d, const std::string& agent_id, const std::string& text) {
  if (!needsSummary(text)) return text;
  auto completer = CompleterFor(d, agent_id);
  if (!completer.ok()) {
    d.Log()->Warn("chat summary skipped: no model to ask", {{"agent", agent_id}, {"err", completer.error()}});
    return text;
  }
  if (!*completer) {
    d.Log()->Warn("chat summary skipped: no model to ask", {{"agent", agent_id}});
    return text;
  }

  // The model input and the details block both use the trimmed text; every fallback returns the
  // untrimmed original.
  const std::string full(trimUnicodeSpace(text));
  // The daemon's task context: a shut-down does not wait for the model.
  auto [ctx, cancel] = base::WithTimeout(d.tasks.Context(), kSummaryTimeout);
  auto answer = (*completer)(ctx, std::string(kSummaryPrompt), full);
  cancel();
  if (!answer.ok()) {
    d.Log()->Warn("chat summary skipped: the model call failed", {{"agent", agent_id}, {"err", answer.error()}});
    return text;
  }
  const std::string summary(trimUnicodeSpace(*answer));
  // An answer with the chat's own markup would nest blocks the chat cannot show.
  if (summary.empty() || summary.find("<zt_") != std::string::npos) return text;
  // The result is the summary, a blank line, then the full text inside a zt_details block.
  return summary + "\n\n<zt_details>\n" + full + "\n</zt_details>";
}

}  // namespace global
