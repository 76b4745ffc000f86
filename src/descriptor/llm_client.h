// One chat-completion call to a language-model provider, in either API
// style: OpenAI chat completions (Bearer key) or Anthropic messages
// (x-api-key). The descriptor service, the coordinator and the round
// manager give a system prompt and one user text and read the answer.
//
//   auto client = descriptor::NewHTTPClient(id, provider, 8s);   // nullptr: not usable
//   auto text = client->Complete(ctx, system, input);
//
// A client holds no state between calls and never retries, so several
// tasks may share one.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "descriptor/types.h"
#include "providers/provider.h"

namespace descriptor {

class LLMClient {
 public:
  virtual ~LLMClient() = default;
  virtual base::Result<std::string> Complete(const base::Context& ctx, const std::string& system_prompt,
                                             const PromptInput& input) = 0;
};

inline constexpr std::chrono::milliseconds kDefaultLLMTimeout{5000};
// Anthropic's messages API needs a cap on the answer.
inline constexpr int kAnthropicMaxTokens = 1024;
// The most of an error answer's body an error carries.
inline constexpr size_t kErrorBodyLimit = 4096;

class HTTPClient final : public LLMClient {
 public:
  base::Result<std::string> Complete(const base::Context& ctx, const std::string& system_prompt,
                                     const PromptInput& input) override;

  const providers::Provider& provider() const { return provider_; }
  const std::string& model() const { return model_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  // Where Complete posts: the base URL without trailing "/" and one
  // trailing "/v1", then "/v1/messages" or "/v1/chat/completions".
  std::string Endpoint() const;

 private:
  friend std::shared_ptr<HTTPClient> NewHTTPClient(const std::string&, const std::optional<providers::Provider>&,
                                                   std::chrono::milliseconds);
  HTTPClient(providers::Provider provider, std::string api_key, std::chrono::milliseconds timeout);

  providers::Provider provider_;
  std::string api_key_;
  std::string model_;
  std::chrono::milliseconds timeout_;
};

// A client for the provider, or nullptr when it is absent or lacks a key,
// a base URL or a model. The key is the record's own, else the value of its
// key variable where the key rule lets that key go to the base URL. A
// time-out of 0 or below is 5 s. The provider id is not used.
std::shared_ptr<HTTPClient> NewHTTPClient(const std::string& provider_id,
                                          const std::optional<providers::Provider>& provider,
                                          std::chrono::milliseconds timeout);

// The client to hold when NewHTTPClient gave none: every call fails with
// "orchestrator: HTTPClient is nil (LLM config incomplete)".
std::shared_ptr<LLMClient> AbsentLLMClient();
// `client`, or the absent client for nullptr.
std::shared_ptr<LLMClient> ClientOrAbsent(std::shared_ptr<HTTPClient> client);

}  // namespace descriptor
