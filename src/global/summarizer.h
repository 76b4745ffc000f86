// The reply summariser: before a long agent answer (or a long chat-tool
// post) goes into the chat, a small model call rewrites it into one to three
// plain sentences, and the full text follows in a details block the chat
// folds away. Short answers, error notes and structured texts pass
// untouched without any model call.
//
// The model is chosen per agent by the completer factory, which the
// coordinator shares: Claude Code agents signed in with Anthropic ask the
// Claude Code program itself ("haiku"); every other agent asks its
// provider's API.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "runtimes/claude/claude_oneshot.h"

namespace corund::daemon {
class Daemon;
}

namespace global {

// One call to a language model: (context, system text, user text) -> text.
using Completer = std::function<base::Result<std::string>(const base::Context&, const std::string& system,
                                                          const std::string& user)>;
// The completer for an agent; an empty completer with no error means none.
using CompleterFactory = std::function<base::Result<Completer>(corund::daemon::Daemon&, const std::string& agent_id)>;
// One Claude Code print-mode call.
using OneShotFunc =
    std::function<base::Result<std::string>(const base::Context&, const runtimes::ClaudeOneShotRequest&)>;

// Which model answers an agent's short questions: the chat summaries and
// the coordinator's pick. The hub holds one (Daemon::Completers); a hub
// without one uses the defaults.
class Completers {
 public:
  struct Options {
    // Empty: defaultCompleterFactory over OneShot.
    CompleterFactory Factory;
    // How the default factory asks Claude Code; empty: runtimes::ClaudeOneShot.
    OneShotFunc OneShot;
  };
  Completers();
  explicit Completers(Options opts);

  base::Result<Completer> For(corund::daemon::Daemon& d, const std::string& agent_id) const;

 private:
  Options opts_;
};

// The completer of an agent under the hub's completers.
base::Result<Completer> CompleterFor(corund::daemon::Daemon& d, const std::string& agent_id);

// The system text of the summary call.
extern const std::string_view kSummaryPrompt;
// How long a summary may take before the full text is posted instead.
inline constexpr std::chrono::seconds kSummaryTimeout{25};

// Whether the text is long (over 600 code points or 8 lines once trimmed)
// and not already structured (starting with "[", holding "<zt_" or
// "<actions").
bool needsSummary(std::string_view text);

// The text to post for the agent: the summary and the details block, or the
// text unchanged when it needs none or the model gives no usable answer.
// Never fails; blocks for the model call (25 s at most, plus the agent
// lookup).
std::string SummarizeForChat(corund::daemon::Daemon& d, const std::string& agent_id, const std::string& text);

// The default completer: Claude Code itself (asked through one_shot) for a
// Claude Code agent signed in with Anthropic, else the coordinator's
// completer.
base::Result<Completer> defaultCompleterFactory(corund::daemon::Daemon& d, const std::string& agent_id,
                                                const OneShotFunc& one_shot);

}  // namespace global
