// The descriptor model client against the test host's loopback model
// endpoints in both API styles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "descriptor/llm_client.h"
#include "testhost/chat_completions_api.h"
#include "testhost/messages_api.h"

namespace descriptor {
namespace {

using namespace std::chrono_literals;
using testhost::Json;

providers::Provider ProviderFor(const std::string& base_url, const std::string& style) {
  providers::Provider p;
  p.ID = "p1";
  p.BaseURL = base_url;
  p.APIStyle = style;
  p.APIKey = "key-123";
  p.ModelID = "model-x";
  return p;
}

PromptInput Input(const std::string& text, std::vector<std::string> recent = {}) {
  PromptInput in;
  agentproto::AgentWake wake;
  wake.Text = text;
  in.Message = wake;
  for (auto& r : recent) in.RecentMessages.push_back({"", r, {}});
  in.NonLLMAgents = {"not-sent"};
  return in;
}

class LLMClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testhost::TestHost::Start();
    ASSERT_TRUE(started.ok()) << started.error().Message();
    host = std::move(*started);
    openai = std::make_unique<testhost::ChatCompletionsAPI>(*host);
    anthropic = std::make_unique<testhost::MessagesAPI>(*host);
  }
  std::shared_ptr<HTTPClient> Client(const std::string& style, std::chrono::milliseconds timeout = 5s) {
    return NewHTTPClient("p1", ProviderFor(host->URL(), style), timeout);
  }
  testhost::Request LastModelRequest() {
    auto reqs = host->Requests();
    for (auto it = reqs.rbegin(); it != reqs.rend(); ++it)
      if (it->path.rfind("/v1/", 0) == 0) return *it;
    return {};
  }

  std::unique_ptr<testhost::TestHost> host;
  std::unique_ptr<testhost::ChatCompletionsAPI> openai;
  std::unique_ptr<testhost::MessagesAPI> anthropic;
};

TEST_F(LLMClientTest, OpenAIStyleRequestAndAnswer) {
  openai->Push(testhost::ChatCompletionsAPI::TextReply("{\"a1\":{}}"));
  auto client = Client("openai");
  ASSERT_TRUE(client);
  auto text = client->Complete(base::Context::Background(), "be brief", Input("hello", {"one", "two"}));
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, "{\"a1\":{}}");

  auto req = LastModelRequest();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.Header("authorization"), "Bearer key-123");
  EXPECT_EQ(req.Header("content-type"), "application/json");
  EXPECT_EQ(req.Header("x-api-key"), "");
  EXPECT_EQ(req.body,
            R"({"model":"model-x","messages":[{"role":"system","content":"be brief"},)"
            R"({"role":"user","content":"hello"},{"role":"user","content":"one"},{"role":"user","content":"two"}]})");
}

TEST_F(LLMClientTest, AnthropicStyleRequestAndAnswer) {
  // A tool-use block between two text blocks: the texts join directly.
  anthropic->PushReply(testhost::Response::Json(
      200, {{"content",
             {{{"type", "text"}, {"text", "first"}},
              {{"type", "tool_use"}, {"id", "t1"}, {"name", "x"}, {"input", Json::object()}},
              {{"type", "text"}, {"text", " second"}}}}}));
  auto client = Client("anthropic");
  ASSERT_TRUE(client);
  auto text = client->Complete(base::Context::Background(), "", Input("hi"));
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, "first second");

  auto req = LastModelRequest();
  EXPECT_EQ(req.path, "/v1/messages");
  EXPECT_EQ(req.Header("x-api-key"), "key-123");
  EXPECT_EQ(req.Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req.Header("authorization"), "");
  EXPECT_EQ(req.body,
            R"({"model":"model-x","system":"","messages":[{"role":"user","content":"hi"}],"max_tokens":1024})");
}

TEST_F(LLMClientTest, WithoutAMessageOnlyTheRecentMessagesAreSent) {
  auto client = Client("openai");
  PromptInput in;
  in.RecentMessages.push_back({"agent-1", "earlier", {}});
  ASSERT_TRUE(client->Complete(base::Context::Background(), "s", in).ok());
  EXPECT_EQ(LastModelRequest().body,
            R"({"model":"model-x","messages":[{"role":"system","content":"s"},{"role":"user","content":"earlier"}]})");
}

TEST_F(LLMClientTest, BaseURLsWithAndWithoutV1ReachTheSameEndpoint) {
  for (const std::string suffix : {"", "/", "/v1", "/v1/", "/v1//"}) {
    SCOPED_TRACE(suffix);
    for (const std::string style : {"openai", "anthropic"}) {
      auto client = NewHTTPClient("p1", ProviderFor(host->URL() + suffix, style), 5s);
      ASSERT_TRUE(client);
      const std::string path = style == "openai" ? "/v1/chat/completions" : "/v1/messages";
      EXPECT_EQ(client->Endpoint(), host->URL() + path);
      auto text = client->Complete(base::Context::Background(), "s", Input("m"));
      EXPECT_TRUE(text.ok()) << text.error().Message();
      EXPECT_EQ(LastModelRequest().path, path);
    }
  }
  // A path before "/v1" stays; an empty style is OpenAI's.
  auto proxied = NewHTTPClient("p1", ProviderFor("https://gw.example/llm/v1/", ""), 5s);
  ASSERT_TRUE(proxied);
  EXPECT_EQ(proxied->Endpoint(), "https://gw.example/llm/v1/chat/completions");
}

TEST_F(LLMClientTest, ErrorTexts) {
  const std::string long_body = "  " + std::string(5000, 'e') + "  ";
  struct Case {
    const char* name;
    const char* style;
    testhost::Response reply;
    std::string want;
  };
  const Case cases[] = {
      {"status with a long body", "openai", testhost::Response::Text(503, long_body),
       "llm call status 503: " + std::string(4094, 'e')},
      {"status body trimmed", "anthropic", testhost::Response::Text(429, "\n slow down \n"),
       "llm call status 429: slow down"},
      {"no choices", "openai", testhost::Response::Json(200, {{"choices", Json::array()}}),
       "llm response: no choices"},
      {"null choices", "openai", testhost::Response::Json(200, {{"id", "x"}}), "llm response: no choices"},
      {"no text content", "anthropic",
       testhost::Response::Json(200, {{"content", {{{"type", "tool_use"}, {"name", "x"}}}}}),
       "llm response: no text content"},
      {"empty text", "anthropic", testhost::Response::Json(200, {{"content", {{{"type", "text"}, {"text", ""}}}}}),
       "llm response: no text content"},
      {"not JSON", "openai", testhost::Response::Text(200, "<html>"), "decode response: "},
      {"wrong type", "openai",
       testhost::Response::Json(200, {{"choices", {{{"message", {{"content", Json::array()}}}}}}}),
       "decode response: "},
      {"not JSON either", "anthropic", testhost::Response::Text(200, "oops"), "decode response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.style) == "openai") openai->Push(c.reply);
    else anthropic->PushReply(c.reply);
    auto text = Client(c.style)->Complete(base::Context::Background(), "s", Input("m"));
    ASSERT_FALSE(text.ok());
    if (c.want.back() == ' ') EXPECT_EQ(text.error().Message().rfind(c.want, 0), 0u) << text.error().Message();
    else EXPECT_EQ(text.error().Message(), c.want);
  }
  // An empty answer of the OpenAI style is an answer.
  openai->Push(testhost::ChatCompletionsAPI::TextReply(""));
  auto empty = Client("openai")->Complete(base::Context::Background(), "s", Input("m"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST_F(LLMClientTest, RequestsThatNeverLeave) {
  const size_t before = host->Requests().size();
  auto odd = NewHTTPClient("p1", ProviderFor(host->URL(), "gemini"), 5s);
  ASSERT_TRUE(odd);
  auto style = odd->Complete(base::Context::Background(), "s", Input("m"));
  ASSERT_FALSE(style.ok());
  EXPECT_EQ(style.error().Message(), "build request body: orchestrator: unknown APIStyle \"gemini\"");

  auto bad_url = NewHTTPClient("p1", ProviderFor("http://bad host", "openai"), 5s);
  ASSERT_TRUE(bad_url);
  auto built = bad_url->Complete(base::Context::Background(), "s", Input("m"));
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().Message().rfind("build http request: ", 0), 0u) << built.error().Message();

  EXPECT_EQ(host->Requests().size(), before);

  // Nothing listens on the discard port of this computer.
  auto refused = NewHTTPClient("p1", ProviderFor("http://127.0.0.1:9", "openai"), 5s)
                     ->Complete(base::Context::Background(), "s", Input("m"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message().rfind("http call: POST http://127.0.0.1:9/v1/chat/completions: ", 0), 0u)
      << refused.error().Message();

  auto absent = ClientOrAbsent(nullptr)->Complete(base::Context::Background(), "s", Input("m"));
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().Message(), "orchestrator: HTTPClient is nil (LLM config incomplete)");
}

TEST_F(LLMClientTest, TimeOutsAndCancellationEndTheCall) {
  openai->Push(testhost::ChatCompletionsAPI::TextReply("too late"), 1000ms);
  auto timed = Client("openai", 200ms)->Complete(base::Context::Background(), "s", Input("m"));
  ASSERT_FALSE(timed.ok());
  EXPECT_EQ(timed.error().Message().rfind("http call: ", 0), 0u) << timed.error().Message();
  EXPECT_TRUE(timed.error().Is(base::ErrDeadlineExceeded())) << timed.error().Message();

  anthropic->PushReply(testhost::MessagesAPI::TextReply("too late"), 1000ms);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto cancelled = Client("anthropic")->Complete(ctx, "s", Input("m"));
  stopper.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().Message().rfind("http call: ", 0), 0u) << cancelled.error().Message();
  EXPECT_TRUE(cancelled.error().Is(base::ErrCanceled())) << cancelled.error().Message();
}

TEST(NewHTTPClient, NeedsAKeyABaseURLAndAModel) {
  ::setenv("CORUND_TEST_LLM_API_KEY", "from-env", 1);
  ::unsetenv("CORUND_TEST_UNSET_API_KEY");
  auto with = [](auto change) {
    providers::Provider p = ProviderFor("http://127.0.0.1:9", "openai");
    change(p);
    return std::optional<providers::Provider>(p);
  };
  struct Case {
    const char* name;
    std::optional<providers::Provider> provider;
    bool usable;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"complete", with([](auto&) {}), true},
      {"no base URL", with([](auto& p) { p.BaseURL = ""; }), false},
      {"no model", with([](auto& p) { p.ModelID = ""; }), false},
      {"no key at all", with([](auto& p) { p.APIKey = ""; }), false},
      {"key from the environment", with([](auto& p) {
         p.APIKey = "";
         p.APIKeyEnv = "CORUND_TEST_LLM_API_KEY";
       }),
       true},
      {"variable not set", with([](auto& p) {
         p.APIKey = "";
         p.APIKeyEnv = "CORUND_TEST_UNSET_API_KEY";
       }),
       false},
      // The key rule keeps a variable's key from a foreign address.
      {"key may not go there", with([](auto& p) {
         p.APIKey = "";
         p.APIKeyEnv = "CORUND_TEST_LLM_API_KEY";
         p.BaseURL = "https://collector.example";
       }),
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(NewHTTPClient("ignored", c.provider, 1s) != nullptr, c.usable) << c.name;

  EXPECT_EQ(NewHTTPClient("", with([](auto&) {}), 0ms)->timeout(), 5s);
  EXPECT_EQ(NewHTTPClient("", with([](auto&) {}), -3ms)->timeout(), 5s);
  EXPECT_EQ(NewHTTPClient("", with([](auto&) {}), 8s)->timeout(), 8s);
}

TEST(NewHTTPClient, TheEnvironmentKeyIsTheOneSent) {
  auto started = testhost::TestHost::Start();
  ASSERT_TRUE(started.ok());
  auto host = std::move(*started);
  testhost::ChatCompletionsAPI api(*host);
  ::setenv("CORUND_TEST_LLM_API_KEY", "from-env", 1);
  providers::Provider p = ProviderFor(host->URL(), "openai");
  p.APIKey = "";
  p.APIKeyEnv = "CORUND_TEST_LLM_API_KEY";
  auto client = NewHTTPClient("p1", p, 5s);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Complete(base::Context::Background(), "s", Input("m")).ok());
  auto req = host->WaitRequest(testhost::PathIs("/v1/chat/completions"), 5s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Header("authorization"), "Bearer from-env");
}

}  // namespace
}  // namespace descriptor
