/*
 * Turns a failed run's raw error message into the sentence the chat shows. agentErrorText drives
 * it: it reads provider, model, runtime and key variable from the invoke record when there is one,
 * then tests the trimmed message in a fixed order: the exact OpenCode stall text, a usage limit,
 * an unknown model, and an API key or auth failure. Any other message is passed through trimmed.
 * The order matters, because the first branch that matches returns; a usage-limit message that
 * also mentions a model or a key still gets the limit text. providerName, claudeLimitReset and
 * containsAny supply the wording and the phrase tests.
 */
#include "global/run_errors.h"

#include <time.h>

#include <charconv>
#include <cstdio>
#include <map>

#include "agentproto/global_agent.h"
#include "base/format.h"
#include "base/strings.h"
#include "runtimes/acp/acp_catalogue.h"
#include "runtimes/reply_parse.h"
#include "runtimes/registry.h"

namespace global {
namespace {

// The OpenCode runtime's own stall message, matched exactly.
constexpr std::string_view kOpencodeStall = "opencode stopped answering: no events for 5 minutes, so the run was stopped";

// An empty or all-space label, or the label "corund", reads as "this computer"; any other label is
// shown as given, trimmed.
std::string computerName(std::string_view label) {
  std::string name(base::TrimSpace(label));
  if (name.empty() || name == "corund") return "this computer";
  return name;
}

// Hours and minutes of t on a 24-hour clock in the daemon's local zone.
std::string LocalClock(const base::Time& t) {
  // localtime_r fills the caller's own struct, so concurrent calls don't share the static buffer
  // that localtime uses.
  time_t secs = static_cast<time_t>(t.Unix());
  struct tm local {};
  localtime_r(&secs, &local);
  // "HH:MM" and its terminator need six bytes, so eight is enough.
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", local.tm_hour, local.tm_min);
  return buf;
}

}  // namespace

// A plain substring search with the case as given: callers lowercase the text first and pass
// lowercase phrases. An empty phrase matches any text.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (auto p : phrases)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

// The lookup uses the lowercased id, so "OpenAI" and "openai" both give "OpenAI"; an unknown id is
// returned unchanged, in its original casing.
std::string providerName(std::string_view provider_id) {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"anthropic", "Anthropic"}, {"openai", "OpenAI"},     {"google", "Google"},   {"openrouter", "OpenRouter"},
      {"groq", "Groq"},           {"mistral", "Mistral AI"}, {"xai", "xAI"},         {"deepseek", "DeepSeek"},
      {"moonshot", "Moonshot AI"}, {"zai", "Z.ai"},          {"ollama", "Ollama"},   {"minimax", "MiniMax"},
  };
  if (provider_id.empty()) return "The model provider";
  if (auto it = names.find(base::Lower(provider_id)); it != names.end()) return it->second;
  return std::string(provider_id);
}

// Only the digits right after the marker count: "...usage limit reached|42abc" gives 42 seconds
// past the epoch.
std::optional<base::Time> claudeLimitReset(std::string_view message) {
  constexpr std::string_view kMarker = "usage limit reached|";
  size_t at = message.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = message.substr(at + kMarker.size());
  size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + n, secs);
  // No digits, zero, or a digit run too long for int64 (from_chars reports it out of range) all
  // give none.
  if (n == 0 || ec != std::errc() || end != rest.data() + n || secs <= 0) return std::nullopt;
  return base::Time::FromUnix(secs);
}

std::string agentErrorText(std::string_view label, const agentproto::GlobalAgentInvoke* invoke,
                           std::string_view message) {
  // The message is trimmed once, and every branch quotes this trimmed text; the lowercase copy is
  // used only for phrase matching.
  std::string msg(base::TrimSpace(message));
  std::string lower = base::Lower(msg);
  std::string computer = computerName(label);
  std::string key_env, provider_id, model_id, runtime;
  if (invoke) {
    key_env = invoke->APIKeyEnv;
    provider_id = invoke->ProviderID;
    model_id = invoke->ModelID;
    runtime = invoke->Runtime;
  }
  // When the invoke has no key variable of its own, or there is no invoke, the advice names the
  // runtime's default key variable.
  if (key_env.empty()) key_env = runtimes::TraitsOf(runtime).DefaultAPIKeyEnv;
  std::string provider = providerName(provider_id);

  // An exact match after trimming, so any extra text makes this branch miss; the runtime's display
  // name is used, or "the model".
  if (msg == kOpencodeStall) {
    auto req = runtimes::RequirementFor(runtime);
    return base::Sprintf(
        "I stopped: %s sent nothing for 5 minutes. Try again — if it keeps happening, quit Kelvane on %s and open it "
        "again.",
        req ? req->Display : std::string("the model"), computer);
  }
  // A Claude reset time is shown on the daemon's local clock. Without one, the provider's name and
  // the raw message are quoted.
  if (runtimes::UsageLimitText(msg)) {
    if (auto reset = claudeLimitReset(msg))
      return base::Sprintf(
          "Your Claude usage limit is reached. It resets at %s. Try again then, or switch me to another model.",
          LocalClock(*reset));
    return base::Sprintf("%s says the usage limit is reached (%s). Try again later, or switch me to another model.",
                         provider, msg);
  }
  // This is checked before the key phrases, so a message such as "401: model does not exist" is
  // reported as an unavailable model.
  if (containsAny(lower, {"model not found", "modelnotfound", "providermodelnotfound", "unknown model",
                          "model_not_found", "does not exist", "not a valid model"}))
    return base::Sprintf("%s isn't available from %s. Pick another model in my settings. (%s)",
                         model_id.empty() ? std::string("This model") : model_id, provider, msg);
  // A message that matches none of the earlier cases and is not a key or auth error goes back
  // unchanged, apart from the trim.
  if (!containsAny(lower, {"providerautherror", "api key is missing", "api_key", "apikey", "api key", "unauthorized",
                           "authentication", "invalid x-api-key", "401"}))
    return msg;
  // Among auth errors, "missing", "not set" or "no api key" mean there is no key; anything else,
  // such as "401 unauthorized", reads as a rejected key.
  if (containsAny(lower, {"missing", "not set", "no api key"}))
    return base::Sprintf(
        "I can't answer: there's no %s API key on %s. Add one in my settings (Add key), or set %s on that computer.",
        provider, computer, key_env);
  return base::Sprintf(
      "I can't answer: %s turned down the API key on %s. Check it in my settings (Add key), or fix %s on that "
      "computer. (%s)",
      provider, computer, key_env, msg);
}

}  // namespace global
