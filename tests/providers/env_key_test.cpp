// Where a provider key from the environment may be sent: the key table's
// domains over https, this computer over any scheme, addresses the daemon
// seeded itself, and nothing else.
#include <gtest/gtest.h>

#include <cstdlib>

#include "providers/env_key.h"

namespace providers {
namespace {

constexpr const char* kAllowed = "";

struct KeyCase {
  const char* name;
  const char* base_url;
  const char* refusal;  // kAllowed, or the text after the base error
};

TEST(CheckEnvKey, Table) {
  const KeyCase cases[] = {
      {"", "https://anywhere.example", kAllowed},
      {"OPENAI_API_KEY", "", kAllowed},
      {"openai_api_key", "https://api.openai.com", "\"openai_api_key\" is not an environment variable name"},
      {"MY_TOKEN", "https://api.openai.com", "MY_TOKEN is not a provider API key variable"},
      {"CORUND_BEARER", "http://127.0.0.1:9", "CORUND_BEARER is not a provider API key variable"},
      {"A2345678901234567890123456789012345678901234567890123456789012345", "http://localhost",
       "\"A2345678901234567890123456789012345678901234567890123456789012345\" is not an environment variable name"},
      {"OPENAI_API_KEY", "https://api.openai.com/v1", kAllowed},
      {"OPENAI_API_KEY", "https://eu.api.openai.com", kAllowed},
      {"OPENAI_API_KEY", "https://API.OpenAI.com", kAllowed},
      {"OPENAI_API_KEY", "https://evilapi.openai.com", "OPENAI_API_KEY may only be sent to api.openai.com"},
      {"OPENAI_API_KEY", "https://api.openai.com@evil.example/v1", "OPENAI_API_KEY may only be sent to api.openai.com"},
      {"OPENAI_API_KEY", "https://api.openai.com.evil.example", "OPENAI_API_KEY may only be sent to api.openai.com"},
      {"OPENAI_API_KEY", "http://api.openai.com", "OPENAI_API_KEY is sent only over https"},
      {"MOONSHOT_API_KEY", "https://api.anthropic.com", "MOONSHOT_API_KEY may only be sent to api.moonshot.ai, api.moonshot.cn"},
      // This computer, over any scheme.
      {"OPENAI_API_KEY", "http://127.0.0.1:11434/v1", kAllowed},
      {"OPENAI_API_KEY", "http://127.9.8.7", kAllowed},
      {"OPENAI_API_KEY", "http://localhost", kAllowed},
      {"OPENAI_API_KEY", "http://[::1]:8080", kAllowed},
      {"OPENAI_API_KEY", "http://[::ffff:127.0.0.1]:8080", kAllowed},
      {"OPENAI_API_KEY", "http://models.localhost:1", kAllowed},
      // Decided on the parsed host, not on how the text begins.
      {"OPENAI_API_KEY", "http://127.attacker.example", "OPENAI_API_KEY is sent only over https"},
      {"MY_SERVICE_API_KEY", "https://127.attacker.example",
       "MY_SERVICE_API_KEY may only be sent to a local address; save the key for this provider instead"},
      {"MY_SERVICE_API_KEY", "http://localhost:8080@evil.example", "MY_SERVICE_API_KEY is sent only over https"},
      {"MY_SERVICE_API_KEY", "http://127.0.0.1:1234", kAllowed},
      {"MY_SERVICE_API_KEY", "https://llm.example",
       "MY_SERVICE_API_KEY may only be sent to a local address; save the key for this provider instead"},
      // No host after parsing.
      {"OPENAI_API_KEY", "api.openai.com/v1", "base URL \"api.openai.com/v1\" is not a URL"},
      {"OPENAI_API_KEY", "localhost:8080/v1", "base URL \"localhost:8080/v1\" is not a URL"},
      {"OPENAI_API_KEY", "https://evil.example\\@api.openai.com", "base URL \"https://evil.example\\\\@api.openai.com\" is not a URL"},
  };
  for (const auto& c : cases) {
    base::Error err = CheckEnvKey(c.name, c.base_url);
    if (std::string(c.refusal).empty()) {
      EXPECT_FALSE(err) << c.name << " " << c.base_url << ": " << err.Message();
      continue;
    }
    ASSERT_TRUE(err) << c.name << " " << c.base_url;
    EXPECT_TRUE(err.Is(ErrKeyDestination()));
    EXPECT_EQ(err.Message(), std::string("provider: this API key may not be sent to that address: ") + c.refusal)
        << c.name << " " << c.base_url;
  }
}

TEST(CheckEnvKey, SeededOriginAllowsThatOriginOnly) {
  const char* kName = "GROQ_API_KEY";
  EXPECT_TRUE(CheckEnvKey(kName, "http://Proxy.Example:8080/v1"));
  RecordSeededKey(kName, "http://Proxy.Example:8080/openai");
  EXPECT_FALSE(CheckEnvKey(kName, "http://proxy.example:8080/other/path"));
  EXPECT_FALSE(CheckEnvKey(kName, "HTTP://PROXY.EXAMPLE:8080"));
  EXPECT_TRUE(CheckEnvKey(kName, "http://proxy.example:8081/v1"));
  EXPECT_TRUE(CheckEnvKey(kName, "https://proxy.example:8080/v1"));
  EXPECT_TRUE(CheckEnvKey("XAI_API_KEY", "http://proxy.example:8080/v1"));  // seeded for one variable only
  RecordSeededKey("", "http://proxy.example:8080");
  RecordSeededKey(kName, "not a url");
}

TEST(EnvKey, ValueOnlyWhenAllowed) {
  ::setenv("ENV_KEY_TEST_API_KEY", "sk-local", 1);
  ::setenv("ENV_KEY_TEST_EMPTY_API_KEY", "", 1);
  EXPECT_EQ(EnvKey("ENV_KEY_TEST_API_KEY", "http://127.0.0.1:4000"), "sk-local");
  EXPECT_EQ(EnvKey("ENV_KEY_TEST_API_KEY", "https://llm.example"), "");
  EXPECT_EQ(EnvKey("ENV_KEY_TEST_EMPTY_API_KEY", "http://localhost"), "");
  EXPECT_EQ(EnvKey("", "http://localhost"), "");
  ::setenv("ENV_KEY_TEST_BEARER", "bearer", 1);
  EXPECT_EQ(EnvKey("ENV_KEY_TEST_BEARER", "http://localhost"), "");
  ::unsetenv("ENV_KEY_TEST_API_KEY");
  ::unsetenv("ENV_KEY_TEST_EMPTY_API_KEY");
  ::unsetenv("ENV_KEY_TEST_BEARER");
}

TEST(EnvKey, SeedNamesAndOrigins) {
  EXPECT_TRUE(ValidSeedName("OPENAI_API_KEY"));
  EXPECT_TRUE(ValidSeedName("MY_SERVICE_API_KEY"));
  EXPECT_FALSE(ValidSeedName("_API_KEY"));
  EXPECT_FALSE(ValidSeedName("X_API_KEY_2"));
  EXPECT_FALSE(ValidSeedName("CORUND_BEARER"));
  EXPECT_FALSE(ValidSeedName("my_api_key"));
  EXPECT_EQ(Origin(" HTTPS://Api.Example:8443/v1?x=1 "), "https://api.example:8443");
  EXPECT_EQ(Origin("http://[::1]:80/"), "http://[::1]:80");
  EXPECT_EQ(Origin("api.example/v1"), "");
  EXPECT_EQ(Origin("https:///path"), "");
}

}  // namespace
}  // namespace providers
