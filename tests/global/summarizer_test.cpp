// The reply summariser with a scripted model: which texts are summarised,
// the summarised form, every way it falls back to the full text, and which
// model the completer factory picks for an agent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "daemon/agent_directory.h"
#include "daemon/daemon.h"
#include "global/coordinator.h"
#include "global/summarizer.h"
#include "observability/logger.h"
#include "providers/provider.h"
#include "testhost/chat_completions_api.h"
#include "testhost/testhost.h"

namespace global {
namespace {

using corund::daemon::AgentRuntimeInfo;
using corund::daemon::Daemon;

// Joins n copies of "line" with newlines and no trailing newline, so Lines(3) is
// "line\nline\nline": 3 lines, 2 newlines.
std::string Lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? "\n" : "") + std::string("line");
  return s;
}

// Trace of the rule: once surrounding blanks are trimmed, a text needs a summary when it has more
// than 600 characters or more than 8 lines. Texts starting with "[" after blanks, or containing
// chat markup or an actions tag, never do, and neither does an empty text.
TEST(Summarizer, WhichTextsNeedASummary) {
  std::string accented_600, accented_601;
  // Length is counted in code points, not bytes: 1200 bytes here still count as 600.
  for (int i = 0; i < 600; ++i) accented_600 += "é";  // 1200 bytes, 600 code points
  accented_601 = accented_600 + "é";
  struct Case {
    const char* name;
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"600 characters", std::string(600, 'a'), false},
      {"601 characters", std::string(601, 'a'), true},
      {"600 two-byte characters", accented_600, false},
      {"601 two-byte characters", accented_601, true},
      {"600 characters in blanks", "\n\n  " + std::string(600, 'a') + "  \n", false},
      {"8 lines", Lines(8), false},
      {"9 lines", Lines(9), true},
      {"9 lines once trimmed are 8", "\n" + Lines(8) + "\n\n", false},
      {"an error note", "[agent error] " + std::string(700, 'x'), false},
      {"a bracket after blanks", "  [" + std::string(700, 'x'), false},
      {"chat markup", std::string(700, 'x') + "<zt_open_files>", false},
      {"actions", Lines(12) + "<actions>", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(needsSummary(c.text), c.want) << c.name;
}

// A hub whose completers are the test's.
class SummarizeForChatTest : public ::testing::Test {
 protected:
  // Replaces the daemon's completer hub with one built from this factory, so later summaries go
  // through it.
  void Factory(CompleterFactory factory) {
    Completers::Options opts;
    opts.Factory = std::move(factory);
    d_.SetCompleters(std::make_shared<Completers>(opts));
  }

  // Every completer made here records the agent it was made for, the prompts and deadline of each
  // call and a call count, then returns the fixed answer, which is either text or an error.
  void Model(base::Result<std::string> answer) {
    Factory([this, answer](Daemon&, const std::string& agent) -> base::Result<Completer> {
      factory_agent_ = agent;
      return Completer([this, answer](const base::Context& ctx, const std::string& system, const std::string& user) {
        ++calls_;
        system_ = system;
        user_ = user;
        deadline_ = ctx.Deadline();
        return answer;
      });
    });
  }

  Daemon d_;
  int calls_ = 0;
  std::string factory_agent_, system_, user_;
  std::optional<base::Clock::time_point> deadline_;
};

TEST_F(SummarizeForChatTest, LongTextBecomesSummaryAndDetails) {
  Model(std::string("  Done: the tests pass now.\n"));
  const std::string body = Lines(10);
  const auto before = base::Clock::now();
  // Both the input and the model answer are trimmed. The result is the answer, a blank line, then
  // the trimmed original inside a details block, and the model is sent the trimmed text as the
  // user prompt.
  EXPECT_EQ(SummarizeForChat(d_, "agent-1", "\n\n" + body + "  \n"),
            "Done: the tests pass now.\n\n<zt_details>\n" + body + "\n</zt_details>");
  const auto after = base::Clock::now();
  EXPECT_EQ(factory_agent_, "agent-1");
  EXPECT_EQ(user_, body);
  EXPECT_EQ(system_, kSummaryPrompt);
  // Pins the prompt at 384 bytes and 2 newlines, so any edit to its wording fails here.
  EXPECT_EQ(kSummaryPrompt.size(), 384u);
  EXPECT_EQ(std::count(kSummaryPrompt.begin(), kSummaryPrompt.end(), '\n'), 2);
  ASSERT_TRUE(deadline_);
  // The bounds show the deadline is set to the call time plus kSummaryTimeout.
  EXPECT_GE(*deadline_, before + kSummaryTimeout);
  EXPECT_LE(*deadline_, after + kSummaryTimeout);

  // Short texts never reach the model.
  calls_ = 0;
  EXPECT_EQ(SummarizeForChat(d_, "agent-1", "short"), "short");
  EXPECT_EQ(calls_, 0);
}

TEST_F(SummarizeForChatTest, EveryFailureKeepsTheFullText) {
  const std::string text = std::string(601, 'x');
  struct Case {
    const char* name;
    base::Result<std::string> answer;
  };
  const Case cases[] = {
      {"model error", base::Error::New("llm call status 500: down")},
      {"blank answer", std::string(" \n ")},
      {"answer with chat markup", std::string("Summary <zt_details>x</zt_details>")},
  };
  // Each failure returns the input unchanged. That includes an answer that itself contains details
  // markup, which would otherwise nest inside the wrapper.
  for (const Case& c : cases) {
    Model(c.answer);
    EXPECT_EQ(SummarizeForChat(d_, "agent-1", text), text) << c.name;
  }
  // No completer, or a factory error: no call at all.
  Factory([](Daemon&, const std::string&) -> base::Result<Completer> { return Completer(); });
  EXPECT_EQ(SummarizeForChat(d_, "agent-1", text), text);
  Factory([](Daemon&, const std::string&) -> base::Result<Completer> {
    return base::Error::New("coordinator model not callable for runtime \"x\"");
  });
  EXPECT_EQ(SummarizeForChat(d_, "agent-1", text), text);
}

// The default factory over the agent directory's cached records: which
// model each agent's summary (and coordinator pick) goes to.
TEST(CompleterFactory, PicksTheProgramOrTheProvider) {
  Daemon d;
  // No host to ask, and a provider store of the test's own (empty).
  d.Agents = std::make_unique<corund::daemon::AgentDirectory>([] { return corund::daemon::HostView{}; },
                                                               corund::daemon::HostGetFunc());
  char store[] = "/tmp/summarizer-providers-XXXXXX";
  ASSERT_NE(::mkdtemp(store), nullptr);
  ::setenv("XDG_CONFIG_HOME", store, 1);
  providers::Provider p;
  p.ID = "loop";
  p.Name = "Loop";
  p.BaseURL = "http://127.0.0.1:9";
  p.APIStyle = "openai";
  p.APIKey = "sk-1";
  d.Providers.push_back(p);
  d.Agents->CacheAgentRuntime("claude-signed-in", {"claude_code", "sonnet", "", "", "", "", ""});
  d.Agents->CacheAgentRuntime("claude-anthropic", {"claude_code", "sonnet", "anthropic", "", "", "", ""});
  d.Agents->CacheAgentRuntime("claude-gateway", {"claude_code", "sonnet", "anthropic", "http://gw", "", "", ""});
  d.Agents->CacheAgentRuntime("opencode-loop", {"opencode", "m", "loop", "", "", "", ""});
  d.Agents->CacheAgentRuntime("opencode-none", {"opencode", "m", "", "", "", "", ""});

  std::vector<runtimes::ClaudeOneShotRequest> asked;
  OneShotFunc one_shot = [&asked](const base::Context&,
                                  const runtimes::ClaudeOneShotRequest& req) -> base::Result<std::string> {
    asked.push_back(req);
    return std::string("summary");
  };
  struct Case {
    const char* agent;
    std::string want_error;  // empty: a completer
    std::string want_model;  // of the one-shot; empty: no one-shot call
  };
  const Case cases[] = {
      {"claude-signed-in", "", "haiku"},
      {"claude-anthropic", "", "haiku"},
      {"claude-gateway", "coordinator model not callable for runtime \"claude_code\"", ""},
      {"opencode-loop", "", ""},
      {"opencode-none", "coordinator model not callable for runtime \"opencode\"", ""},
      {"unknown", "coordinator agent is unknown to this corund", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    asked.clear();
    auto completer = defaultCompleterFactory(d, c.agent, one_shot);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(completer.ok());
      EXPECT_EQ(completer.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(completer.ok()) << completer.error().Message();
    ASSERT_TRUE(*completer);
    // A provider completer is only checked to exist here, since its base URL points at port 9; the
    // call is tried below against the test host.
    if (c.want_model.empty()) continue;  // a provider client: below
    auto out = (*completer)(base::Context(), "sys", "text");
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].Model, c.want_model);
    EXPECT_EQ(asked[0].SystemPrompt, "sys");
    EXPECT_EQ(asked[0].Prompt, "text");
  }

  // An OpenCode agent's summary goes to its provider's API with the agent's
  // own model and the summary instruction.
  auto host = testhost::TestHost::Start();
  ASSERT_TRUE(host.ok());
  testhost::ChatCompletionsAPI api(**host);
  api.Push(testhost::ChatCompletionsAPI::TextReply("Short summary."));
  d.Providers[0].BaseURL = (*host)->URL();
  d.Providers[0].ModelID = "provider-default";
  const std::string long_text = Lines(9);
  EXPECT_EQ(SummarizeForChat(d, "opencode-loop", long_text),
            "Short summary.\n\n<zt_details>\n" + long_text + "\n</zt_details>");
  auto reqs = (*host)->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = testhost::Json::parse(reqs[0].body);
  EXPECT_EQ(body["model"], "m");
  EXPECT_EQ(body["messages"][0]["content"], std::string(kSummaryPrompt));
  EXPECT_EQ(body["messages"][1]["content"], long_text);
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer sk-1");
  // Removes the temporary store; XDG_CONFIG_HOME is left pointing at the removed path.
  std::filesystem::remove_all(store);
}

}  // namespace
}  // namespace global
