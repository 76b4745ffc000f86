/*
 * Sends one prompt to a chat-completion provider over HTTP and returns the text of its answer.
 * NewHTTPClient builds an HTTPClient only when a key, base URL and model are all known, and
 * ClientOrAbsent puts a client that always fails in its place otherwise. Complete builds the body
 * for the provider's style with BuildBody, posts it to Endpoint with style-specific auth headers
 * under a deadline, and reads the answer with ParseAnswer. OpenAI and Anthropic styles differ in
 * body layout, endpoint path, headers and answer shape.
 */
#include "descriptor/llm_client.h"

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "httpclient/httpclient.h"
#include "providers/env_key.h"

namespace descriptor {

namespace {

// The parts of the answers that are read; other members are ignored.
struct ChatMessage {
  std::string Content;
  static constexpr std::string_view kJsonName = "chatMessage";
  static constexpr auto JsonFields() { return std::tuple{base::json::F("content", &ChatMessage::Content)}; }
};
struct ChatChoice {
  ChatMessage Message;
  static constexpr std::string_view kJsonName = "chatChoice";
  static constexpr auto JsonFields() { return std::tuple{base::json::F("message", &ChatChoice::Message)}; }
};
struct ChatResponse {
  std::vector<ChatChoice> Choices;
  static constexpr std::string_view kJsonName = "chatResponse";
  static constexpr auto JsonFields() { return std::tuple{base::json::F("choices", &ChatResponse::Choices)}; }
};
struct AnthropicBlock {
  std::string Type;
  std::string Text;
  static constexpr std::string_view kJsonName = "anthropicBlock";
  static constexpr auto JsonFields() {
    return std::tuple{base::json::F("type", &AnthropicBlock::Type), base::json::F("text", &AnthropicBlock::Text)};
  }
};
struct AnthropicResponse {
  std::vector<AnthropicBlock> Content;
  static constexpr std::string_view kJsonName = "anthropicResponse";
  static constexpr auto JsonFields() { return std::tuple{base::json::F("content", &AnthropicResponse::Content)}; }
};

bool IsAnthropic(const providers::Provider& p) { return providers::EffectiveStyle(p) == providers::kStyleAnthropic; }

// One user message for the current message when there is one, then one per recent message in list
// order; no other roles come from here.
void UserMessages(base::json::Writer& w, const PromptInput& in) {
  auto user = [&w](const std::string& content) {
    w.BeginObject();
    w.Key("role");
    w.String("user");
    w.Key("content");
    w.String(content);
    w.EndObject();
  };
  if (in.Message) user(in.Message->Text);
  for (const auto& m : in.RecentMessages) user(m.Content);
}

base::Result<std::string> BuildBody(const providers::Provider& p, const std::string& model, const std::string& system,
                                    const PromptInput& in) {
  // An empty style is OpenAI's, as everywhere provider records are read.
  const std::string_view style = providers::EffectiveStyle(p);
  base::json::Writer w;
  w.BeginObject();
  w.Key("model");
  w.String(model);
  // OpenAI style carries the system prompt as the first message; Anthropic style puts it in a
  // top-level system field and needs max_tokens.
  if (style == providers::kStyleOpenAI) {
    w.Key("messages");
    w.BeginArray();
    w.BeginObject();
    w.Key("role");
    w.String("system");
    w.Key("content");
    w.String(system);
    w.EndObject();
    UserMessages(w, in);
    w.EndArray();
  } else if (style == providers::kStyleAnthropic) {
    w.Key("system");
    w.String(system);
    w.Key("messages");
    w.BeginArray();
    UserMessages(w, in);
    w.EndArray();
    w.Key("max_tokens");
    w.Int(kAnthropicMaxTokens);
  } else {
    // Any other style fails before a request is built, naming the raw APIStyle.
    return base::Errorf("orchestrator: unknown APIStyle %q", p.APIStyle);
  }
  w.EndObject();
  return w.Take();
}

// What an HTTP request line can carry: a scheme and no blanks or control
// characters. Anything else is refused before it reaches the transport.
base::Error CheckURL(const std::string& url) {
  if (url.find("://") == std::string::npos) return base::Errorf("parse %q: missing protocol scheme", url);
  // Bytes at or below space and DEL are refused; bytes from 0x80 up pass.
  for (unsigned char c : url)
    if (c <= ' ' || c == 0x7f) return base::Errorf("parse %q: invalid character in URL", url);
  return {};
}

base::Result<std::string> ParseAnswer(bool anthropic, const std::string& body) {
  if (anthropic) {
    AnthropicResponse resp;
    if (base::Error err = base::json::Unmarshal(body, resp)) return base::Errorf("decode response: %w", err);
    std::string text;
    // The text of every text block is joined in order and other types skipped, e.g. text "a", a
    // non-text block, text "b" give "ab".
    for (const auto& block : resp.Content)
      if (block.Type == "text") text += block.Text;
    if (text.empty()) return base::Error::New("llm response: no text content");
    return text;
  }
  ChatResponse resp;
  if (base::Error err = base::json::Unmarshal(body, resp)) return base::Errorf("decode response: %w", err);
  if (resp.Choices.empty()) return base::Error::New("llm response: no choices");
  // Only the first choice is read, and an empty content is returned without error, unlike the
  // Anthropic branch.
  return resp.Choices.front().Message.Content;
}

// Returned by AbsentLLMClient when no HTTP client could be built; each Complete fails with the
// same error.
class AbsentClient final : public LLMClient {
 public:
  base::Result<std::string> Complete(const base::Context&, const std::string&, const PromptInput&) override {
    return base::Error::New("orchestrator: HTTPClient is nil (LLM config incomplete)");
  }
};

}  // namespace

HTTPClient::HTTPClient(providers::Provider provider, std::string api_key, std::chrono::milliseconds timeout)
    : provider_(std::move(provider)), api_key_(std::move(api_key)), model_(provider_.ModelID), timeout_(timeout) {}

std::shared_ptr<HTTPClient> NewHTTPClient(const std::string& provider_id,
                                          const std::optional<providers::Provider>& provider,
                                          std::chrono::milliseconds timeout) {
  if (!provider) return nullptr;
  // The inline key wins; the variable named by APIKeyEnv is looked up only when it is empty.
  std::string key = provider->APIKey;
  if (key.empty() && !provider->APIKeyEnv.empty()) key = providers::EnvKey(provider->APIKeyEnv, provider->BaseURL);
  // Any missing piece gives null, which ClientOrAbsent turns into the failing client.
  if (key.empty() || provider->BaseURL.empty() || provider->ModelID.empty()) return nullptr;
  // A zero or negative timeout falls back to kDefaultLLMTimeout.
  if (timeout <= std::chrono::milliseconds::zero()) timeout = kDefaultLLMTimeout;
  return std::shared_ptr<HTTPClient>(new HTTPClient(*provider, std::move(key), timeout));
}

std::shared_ptr<LLMClient> AbsentLLMClient() { return std::make_shared<AbsentClient>(); }

std::shared_ptr<LLMClient> ClientOrAbsent(std::shared_ptr<HTTPClient> client) {
  if (client) return client;
  return AbsentLLMClient();
}

std::string HTTPClient::Endpoint() const {
  std::string base = provider_.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base::HasSuffix(base, "/v1")) base.resize(base.size() - 3);
  return base + (IsAnthropic(provider_) ? "/v1/messages" : "/v1/chat/completions");
}

base::Result<std::string> HTTPClient::Complete(const base::Context& parent, const std::string& system_prompt,
                                               const PromptInput& input) {
  auto body = BuildBody(provider_, model_, system_prompt, input);
  if (!body.ok()) return base::Errorf("build request body: %w", body.error());
  // The deadline bounds the whole call; Release runs cancel on every return below, early errors
  // included.
  auto [ctx, cancel] = base::WithTimeout(parent, timeout_);
  struct Release {
    base::CancelFunc& fn;
    ~Release() { fn(); }
  } release{cancel};

  httpclient::Request req;
  req.method = "POST";
  req.url = Endpoint();
  req.body = std::move(*body);
  // Checked after the body is built, so a malformed BaseURL is reported before any connection is
  // made.
  if (base::Error err = CheckURL(req.url)) return base::Errorf("build http request: %w", err);
  req.headers = {{"Content-Type", "application/json"}};
  const bool anthropic = IsAnthropic(provider_);
  // Anthropic takes the key in x-api-key with a version header; other styles get a Bearer
  // Authorization header.
  if (anthropic) {
    req.headers.push_back({"x-api-key", api_key_});
    req.headers.push_back({"anthropic-version", "2023-06-01"});
  } else {
    req.headers.push_back({"Authorization", "Bearer " + api_key_});
  }
  req.timeout = timeout_;
  auto resp = httpclient::Do(ctx, req);
  if (!resp.ok()) return base::Errorf("http call: %w", resp.error());
  if (!resp->OK()) {
    std::string_view text(resp->body);
    // Error bodies are cut to kErrorBodyLimit bytes and trimmed of surrounding blanks before going
    // into the message.
    text = text.substr(0, kErrorBodyLimit);
    return base::Errorf("llm call status %d: %s", resp->status, base::TrimSpace(text));
  }
  // A successful status still fails when the body cannot be decoded or holds no answer of the
  // expected shape.
  return ParseAnswer(anthropic, resp->body);
}

}  // namespace descriptor
