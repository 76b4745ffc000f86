// The chat texts of failed runs, over the phrases and labels they react to.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "agentproto/global_agent.h"
#include "global/run_errors.h"

namespace global {
namespace {

// Only the fields the error texts read are set: runtime, provider, model and key variable.
agentproto::GlobalAgentInvoke Invoke(std::string runtime, std::string provider, std::string model,
                                     std::string key_env) {
  agentproto::GlobalAgentInvoke inv;
  inv.Runtime = std::move(runtime);
  inv.ProviderID = std::move(provider);
  inv.ModelID = std::move(model);
  inv.APIKeyEnv = std::move(key_env);
  return inv;
}

TEST(AgentErrorText, PhrasesAndLabels) {
  const auto claude = Invoke("claude_code", "anthropic", "claude-sonnet-4", "");
  const auto opencode = Invoke("opencode", "openrouter", "", "OPENROUTER_API_KEY");
  const auto gemini = Invoke("gemini_cli", "google", "", "");
  struct Case {
    std::string label;
    const agentproto::GlobalAgentInvoke* invoke;
    std::string message;
    std::string want;
  };
  // The label is trimmed, and an empty label or "corund" reads as "this computer". Without a
  // record the provider is "The model provider" and the key is OPENAI_API_KEY; without a key
  // variable the runtime gives one, as GEMINI_API_KEY for gemini_cli. Known phrases are matched
  // regardless of case, and the trimmed message is quoted in parentheses. A usage-limit reset of 0
  // or none falls back to the general text. The stall text names OpenCode only for that runtime.
  const std::vector<Case> cases = {
      // Key missing, without an invoke record: every default.
      {"", nullptr, "Error: API key is missing",
       "I can't answer: there's no The model provider API key on this computer. Add one in my settings (Add key), "
       "or set OPENAI_API_KEY on that computer."},
      {"corund", &claude, "ANTHROPIC_API_KEY not set",
       "I can't answer: there's no Anthropic API key on this computer. Add one in my settings (Add key), or set "
       "ANTHROPIC_API_KEY on that computer."},
      {"  ann-laptop ", &gemini, "no API key configured",
       "I can't answer: there's no Google API key on ann-laptop. Add one in my settings (Add key), or set "
       "GEMINI_API_KEY on that computer."},
      // Key refused.
      {"desk", &opencode, " 401 Unauthorized ",
       "I can't answer: OpenRouter turned down the API key on desk. Check it in my settings (Add key), or fix "
       "OPENROUTER_API_KEY on that computer. (401 Unauthorized)"},
      {"desk", &claude, "invalid x-api-key",
       "I can't answer: Anthropic turned down the API key on desk. Check it in my settings (Add key), or fix "
       "ANTHROPIC_API_KEY on that computer. (invalid x-api-key)"},
      // A model phrase wins over a key phrase.
      {"desk", &claude, "model_not_found: bad api_key?",
       "claude-sonnet-4 isn't available from Anthropic. Pick another model in my settings. (model_not_found: bad "
       "api_key?)"},
      {"", nullptr, "Unknown model foo",
       "This model isn't available from The model provider. Pick another model in my settings. (Unknown model foo)"},
      // Usage limits: with a reset time in the past epoch only when positive.
      {"", &claude, "Claude AI usage limit reached|0",
       "Anthropic says the usage limit is reached (Claude AI usage limit reached|0). Try again later, or switch me "
       "to another model."},
      {"", &claude, "Claude AI usage limit reached|",
       "Anthropic says the usage limit is reached (Claude AI usage limit reached|). Try again later, or switch me to "
       "another model."},
      {"", &opencode, "429 Too Many Requests",
       "OpenRouter says the usage limit is reached (429 Too Many Requests). Try again later, or switch me to another "
       "model."},
      // OpenCode's stall message names the runtime.
      {"corund", &opencode, "opencode stopped answering: no events for 5 minutes, so the run was stopped",
       "I stopped: OpenCode sent nothing for 5 minutes. Try again — if it keeps happening, quit Kelvane on this "
       "computer and open it again."},
      {"box", nullptr, "opencode stopped answering: no events for 5 minutes, so the run was stopped",
       "I stopped: the model sent nothing for 5 minutes. Try again — if it keeps happening, quit Kelvane on box and "
       "open it again."},
      // Nothing recognised: trimmed, case kept.
      {"", &claude, "  Something Odd Happened\n", "Something Odd Happened"},
  };
  // The message is streamed on failure so the case that broke can be told apart.
  for (const auto& c : cases) EXPECT_EQ(agentErrorText(c.label, c.invoke, c.message), c.want) << c.message;
}

TEST(AgentErrorText, UsageLimitResetInLocalTime) {
  ::setenv("TZ", "UTC-2", 1);  // two hours east of UTC
  ::tzset();
  // 1700000000 is 2023-11-14 22:13:20 UTC.
  EXPECT_EQ(agentErrorText("", nullptr, "Claude AI usage limit reached|1700000000"),
            "Your Claude usage limit is reached. It resets at 00:13. Try again then, or switch me to another model.");
  // The reset time is read from the digits right after "usage limit reached|", even in the middle
  // of other text.
  auto reset = claudeLimitReset("x usage limit reached|1700000000 y");
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->Unix(), 1700000000);
  // Non-digits, a number too large to fit, and text missing "usage limit reached" all give no
  // reset time.
  EXPECT_FALSE(claudeLimitReset("usage limit reached|abc"));
  EXPECT_FALSE(claudeLimitReset("usage limit reached|99999999999999999999999"));
  EXPECT_FALSE(claudeLimitReset("limit reached|5"));
}

TEST(ProviderName, TableUnknownAndEmpty) {
  // Known ids map to display names, an unknown id such as custom_anthropic comes back as is, and
  // an empty id gives the general wording.
  EXPECT_EQ(providerName("OpenAI"), "OpenAI");
  EXPECT_EQ(providerName("zai"), "Z.ai");
  EXPECT_EQ(providerName("MiniMax"), "MiniMax");
  EXPECT_EQ(providerName("custom_anthropic"), "custom_anthropic");
  EXPECT_EQ(providerName(""), "The model provider");
}

}  // namespace
}  // namespace global
