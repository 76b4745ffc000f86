// The six provider frames through HandleProvider, on a store in a private
// data folder and with the test host's model listing as the provider API:
// what each answer carries, what a replace keeps or refuses, where a key
// may go, and how the listing is read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "agentproto/codec.h"
#include "providers/frames.h"
#include "providers/models.h"
#include "providers/store.h"
#include "testhost/model_api.h"
#include "testhost/testhost.h"

// Passed to posix_spawnp so the flock child gets this process's environment.
extern char** environ;

namespace providers {
namespace {

using testhost::Json;

class ProviderFramesTest : public ::testing::Test {
 protected:
  // XDG_CONFIG_HOME points at a fresh temp folder, so the store opens there; the test host serves
  // a listing of m-1 and m-2 until a test changes it.
  void SetUp() override {
    char t[] = "/tmp/provider-frames-XXXXXX";
    dir_ = ::mkdtemp(t);
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    auto h = testhost::TestHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    host_ = std::move(*h);
    models_ = std::make_unique<testhost::ModelAPI>(*host_);
    models_->SetModels(testhost::ModelAPI::ModelList({"m-1", "m-2"}));
  }
  void TearDown() override {
    ::unsetenv("OPENAI_API_KEY");
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<Store> Open() {
    // On failure the expectation is recorded and null is returned, which callers check.
    auto s = OpenStore();
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : nullptr;
  }

  // Sends one frame's payload through HandleProvider; the answer's type
  // and payload as the host would read them.
  std::pair<std::string, Json> Ask(const std::string& type, const Json& payload) {
    // The payload is encoded as the host sends it and decoded by agentproto, so HandleProvider
    // sees the frame it would see from the wire.
    auto req = agentproto::UnmarshalFrame(testhost::TestHost::EncodeFrame(type, payload));
    EXPECT_TRUE(req.ok()) << req.error().Message();
    if (!req.ok()) return {};
    auto answer = HandleProvider(base::Context::Background(), **req);
    // An empty answer counts as a failure, and the call returns an empty pair.
    EXPECT_TRUE(answer);
    if (!answer) return {};
    auto frame = agentproto::MarshalFrame(*answer);
    EXPECT_TRUE(frame.ok());
    auto j = Json::parse(frame->substr(1));  // after the 0x00 that marks the JSON form
    return {j["type"], j["payload"]};
  }

  std::string dir_;
  std::unique_ptr<testhost::TestHost> host_;
  std::unique_ptr<testhost::ModelAPI> models_;
};

// Replaces "{host}" in text with the test host's URL.
std::string WithHost(std::string text, const std::string& host) {
  // 6 is the length of "{host}"; each search starts again from the beginning until none is left.
  for (size_t at; (at = text.find("{host}")) != std::string::npos;) text.replace(at, 6, host);
  return text;
}

TEST_F(ProviderFramesTest, AnswersAsTheFramesSay) {
  const std::string h = host_->URL();
  struct Case {
    const char* name;
    std::vector<Provider> rows;  // seeded; a row with a template slug goes in under it
    const char* type;
    const char* payload;
    const char* answer_type;
    const char* answer;  // the whole answer payload (latencyMs left out)
    std::function<void(Store&)> check = nullptr;  // the store afterwards
  };
  // Values go in field order: id, name, base URL, API style, key variable, key, a seventh value
  // ("env" in envMode) and the model id.
  const Provider withKey{"p", "P", h + "/v1", "openai", "", "sk-12345", "", "m-7"};
  // "abcd" is 4 bytes, so it gets no preview; "sk-12345" is longer and previews as its first 4
  // bytes plus an ellipsis, "sk-1…".
  const Provider shortKey{"q", "Q", h, "openai", "", "abcd"};
  const Provider keyAndVar{"r", "R", "https://llm.example.com", "openai", "OPENAI_API_KEY", "sk-abcdef"};
  // Only a key variable, on a host it may not be sent to: the list shows hasKey false even though
  // the loop sets OPENAI_API_KEY.
  const Provider varNotSent{"s", "S", "https://llm.example.com", "openai", "OPENAI_API_KEY"};
  // Shares the id "p" with withKey but is stored under the template slug, so a list without a slug
  // leaves it out.
  Provider tpl{"p", "P of tpl", h, "anthropic", "", "sk-tpl-key"};
  tpl.TemplateSlug = "tpl";
  const Provider envMode{"e", "E", h, "openai", "MY_API_KEY", "", "env"};
  // Builds a check that reads the row by id and compares its saved key and key variable.
  auto keyOf = [](const char* id, std::string key, std::string env = "") {
    return [=](Store& s) {
      auto row = s.Get(id);
      ASSERT_TRUE(row.ok()) << row.error().Message();
      EXPECT_EQ(row->APIKey, key);
      EXPECT_EQ(row->APIKeyEnv, env);
    };
  };
  // The rows are seeded fresh for each case, and the whole answer payload, apart from latencyMs,
  // is compared with the expected JSON after "{host}" is filled in.
  const std::vector<Case> cases = {
      {"list without a slug: plain rows, previews only for saved keys over 4 bytes, hasKey only for a key that "
       "may go there",
       {withKey, shortKey, keyAndVar, varNotSent, tpl},
       "provider.list",
       R"({"computerLabel":"pc","requestId":"r1"})",
       "provider.list_resp",
       R"({"providers":[
           {"id":"p","name":"P","baseUrl":"{host}/v1","apiStyle":"openai","hasKey":true,"apiKeyPreview":"sk-1…","modelId":"m-7"},
           {"id":"q","name":"Q","baseUrl":"{host}","apiStyle":"openai","hasKey":true},
           {"id":"r","name":"R","baseUrl":"https://llm.example.com","apiStyle":"openai","hasKey":true},
           {"id":"s","name":"S","baseUrl":"https://llm.example.com","apiStyle":"openai","hasKey":false}],
           "requestId":"r1"})"},
      {"list with a slug: that template's rows",
       {withKey, tpl},
       "provider.list",
       R"({"computerLabel":"pc","templateSlug":"tpl","requestId":"r2"})",
       "provider.list_resp",
       R"({"providers":[{"id":"p","name":"P of tpl","baseUrl":"{host}","apiStyle":"anthropic","hasKey":true,
           "apiKeyPreview":"sk-t…"}],"requestId":"r2"})"},
      {"get never carries the model id",
       {withKey},
       "provider.get",
       R"({"computerLabel":"pc","providerId":"p","requestId":"r3"})",
       "provider.get_resp",
       R"({"id":"p","name":"P","baseUrl":"{host}/v1","apiStyle":"openai","apiKeyEnv":"","hasKey":true,"requestId":"r3"})"},
      {"get with a slug finds the template's row",
       {withKey, tpl},
       "provider.get",
       R"({"computerLabel":"pc","providerId":"p","templateSlug":"tpl","requestId":"r4"})",
       "provider.get_resp",
       R"({"id":"p","name":"P of tpl","baseUrl":"{host}","apiStyle":"anthropic","apiKeyEnv":"","hasKey":true,"requestId":"r4"})"},
      {"get with a slug that has no such row",
       {withKey},
       "provider.get",
       R"({"computerLabel":"pc","providerId":"p","templateSlug":"tpl","requestId":"r5"})",
       "provider.get_resp",
       R"({"id":"","name":"","baseUrl":"","apiStyle":"","apiKeyEnv":"","hasKey":false,"requestId":"r5",
           "error":"provider not found"})"},
      {"remove of an unknown id is done",
       {},
       "provider.remove",
       R"({"providerId":"nope","requestId":"r6"})",
       "provider.remove_resp",
       R"({"ok":true,"requestId":"r6"})"},
      {"remove with a slug leaves the plain row",
       {withKey, tpl},
       "provider.remove",
       R"({"providerId":"p","templateSlug":"tpl","requestId":"r7"})",
       "provider.remove_resp",
       R"({"ok":true,"requestId":"r7"})",
       [](Store& s) { EXPECT_EQ(s.List()->size(), 1u); }},
      {"add without a name",
       {},
       "provider.add",
       R"({"id":"x","name":"","baseUrl":"{host}","apiStyle":"openai","apiKey":"k","apiKeyEnv":"","requestId":"r8"})",
       "provider.add_resp",
       R"({"ok":false,"error":"invalid provider","requestId":"r8"})"},
      {"add without replace of an existing id",
       {withKey},
       "provider.add",
       R"({"id":"p","name":"P2","baseUrl":"{host}","apiStyle":"openai","apiKey":"k2","apiKeyEnv":"","requestId":"r9"})",
       "provider.add_resp",
       R"({"ok":false,"error":"provider already exists","requestId":"r9"})"},
      {"replace on the same origin with another path keeps the saved key and runtime",
       {[&] { auto p = withKey; p.Runtime = "opencode"; return p; }()},
       "provider.add",
       R"({"id":"p","name":"P2","baseUrl":"{host}/other","apiStyle":"openai","apiKey":"","apiKeyEnv":"",
           "replace":true,"requestId":"r10"})",
       "provider.add_resp",
       R"({"ok":true,"requestId":"r10"})",
       [&](Store& s) {
         // The base URL keeps its origin and only the path changes, so the empty apiKey in the
         // frame keeps the saved key; Runtime is kept as well.
         auto row = s.Get("p");
         ASSERT_TRUE(row.ok());
         EXPECT_EQ(row->APIKey, "sk-12345");
         EXPECT_EQ(row->Runtime, "opencode");
         EXPECT_EQ(row->Name, "P2");
         EXPECT_EQ(row->ModelID, "");  // the frame's, even when empty
       }},
      {"replace to a new host without a key is refused",
       {withKey},
       "provider.add",
       R"({"id":"p","name":"P","baseUrl":"https://elsewhere.example.com","apiStyle":"openai","apiKey":"","apiKeyEnv":"",
           "replace":true,"requestId":"r11"})",
       "provider.add_resp",
       R"({"ok":false,"error":"provider: the saved API key is not moved to a new address; enter the key for the new address",
           "requestId":"r11"})",
       keyOf("p", "sk-12345")},
      {"replace to a new host in mode env drops the saved key",
       {withKey},
       "provider.add",
       R"({"id":"p","name":"P","baseUrl":"https://elsewhere.example.com","apiStyle":"openai","apiKey":"","apiKeyEnv":"",
           "apiKeyMode":"env","replace":true,"requestId":"r12"})",
       "provider.add_resp",
       R"({"ok":true,"requestId":"r12"})",
       keyOf("p", "")},
      {"replace to a new host in mode none drops the saved key",
       {withKey},
       "provider.add",
       R"({"id":"p","name":"P","baseUrl":"https://elsewhere.example.com","apiStyle":"openai","apiKey":"","apiKeyEnv":"",
           "apiKeyMode":"none","replace":true,"requestId":"r13"})",
       "provider.add_resp",
       R"({"ok":true,"requestId":"r13"})",
       keyOf("p", "")},
      {"replace with an empty mode keeps the stored key variable, not the frame's",
       {envMode},
       "provider.add",
       R"({"id":"e","name":"E","baseUrl":"{host}","apiStyle":"openai","apiKey":"","apiKeyEnv":"OTHER_API_KEY",
           "replace":true,"requestId":"r14"})",
       "provider.add_resp",
       R"({"ok":true,"requestId":"r14"})",
       keyOf("e", "", "MY_API_KEY")},
      {"replace of a template row keeps its saved key",
       {withKey, tpl},
       "provider.add",
       R"({"id":"p","name":"P3","baseUrl":"{host}/v1","apiStyle":"anthropic","apiKey":"","apiKeyEnv":"",
           "templateSlug":"tpl","replace":true,"requestId":"r15"})",
       "provider.add_resp",
       R"({"ok":true,"requestId":"r15"})",
       [](Store& s) {
         // The replace named the template, so it touches only that template's row.
         auto rows = s.ListByTemplate("tpl");
         ASSERT_EQ(rows->size(), 1u);
         EXPECT_EQ((*rows)[0].APIKey, "sk-tpl-key");
         EXPECT_EQ(s.Get("p")->APIKey, "sk-12345");  // the plain row is untouched
       }},
      {"a key variable that may not reach the base URL is refused",
       {},
       "provider.add",
       R"({"id":"o","name":"O","baseUrl":"https://llm.example.com","apiStyle":"openai","apiKey":"",
           "apiKeyEnv":"OPENAI_API_KEY","requestId":"r16"})",
       "provider.add_resp",
       R"({"ok":false,"error":"provider: this API key may not be sent to that address: OPENAI_API_KEY may only be sent to api.openai.com",
           "requestId":"r16"})"},
      {"the same frame in mode none is accepted",
       {},
       "provider.add",
       R"({"id":"o","name":"O","baseUrl":"https://llm.example.com","apiStyle":"openai","apiKey":"",
           "apiKeyEnv":"OPENAI_API_KEY","apiKeyMode":"none","requestId":"r17"})",
       "provider.add_resp",
       R"({"ok":true,"requestId":"r17"})"},
      {"test of a stored provider lists its models",
       {withKey},
       "provider.test",
       R"({"computerLabel":"pc","providerId":"p","requestId":"r18"})",
       "provider.test_resp",
       R"({"ok":true,"statusCode":200,"models":["m-1","m-2"],"requestId":"r18"})"},
      {"test of an unknown provider",
       {},
       "provider.test",
       R"({"computerLabel":"pc","providerId":"nope","requestId":"r20"})",
       "provider.test_resp",
       R"({"ok":false,"statusCode":0,"requestId":"r20","error":"provider not found"})"},
      {"test of an inline provider whose key is refused",
       {},
       "provider.test",
       R"({"computerLabel":"pc","providerId":"","inline":{"id":"i","name":"I","baseUrl":"{host}","apiStyle":"openai",
           "apiKey":"wrong","apiKeyEnv":""},"requestId":"r21"})",
       "provider.test_resp",
       R"({"ok":false,"statusCode":401,"requestId":"r21",
           "error":"provider: HTTP 401 from {host}/v1/models: {\"error\":\"unauthorized\"}"})"},
      {"models of a stored provider, from its API",
       {{"n", "N", h, "openai", "", "sk-12345", "", "m-own"}},
       "provider.models_list",
       R"({"computerLabel":"pc","providerId":"n","requestId":"r22"})",
       "provider.models_list_resp",
       R"({"models":["m-1","m-2"],"requestId":"r22"})"},
      {"models of an unknown provider",
       {},
       "provider.models_list",
       R"({"computerLabel":"pc","providerId":"nope","requestId":"r23"})",
       "provider.models_list_resp",
       R"({"models":null,"requestId":"r23","error":"provider not found"})"},
      {"any other payload",
       {},
       "provider.add_resp",
       R"({"ok":true,"requestId":"r24"})",
       "provider.list_resp",
       R"({"providers":[],"requestId":"","error":"unsupported provider request type ProviderAddResp"})"},
  };
  // The test host lists models only for this key, so the inline provider with "wrong" gets 401.
  models_->RequireKey("sk-12345");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty store folder and from the same value of OPENAI_API_KEY.
    std::filesystem::remove_all(dir_ + "/kelvane");
    ::setenv("OPENAI_API_KEY", "sk-from-env", 1);
    auto store = Open();
    ASSERT_TRUE(store);
    for (const auto& row : c.rows)
      ASSERT_FALSE(row.TemplateSlug.empty() ? store->Add(row) : store->UpsertForTemplate(row.TemplateSlug, row));
    auto [type, answer] = Ask(c.type, Json::parse(WithHost(c.payload, h)));
    EXPECT_EQ(type, c.answer_type);
    // latencyMs changes from run to run, so it is checked for being non-negative and removed
    // before the whole payload is compared.
    if (answer.contains("latencyMs")) {
      EXPECT_GE(answer["latencyMs"].get<int64_t>(), 0);
      answer.erase("latencyMs");
    }
    EXPECT_EQ(answer, Json::parse(WithHost(c.answer, h))) << answer.dump();
    if (c.check) c.check(*store);
  }
}

// Every base URL form reaches the same listing path, with the key in the
// header its API style names; an element with only a name is listed by it.
TEST_F(ProviderFramesTest, ModelListingPathsKeysAndElements) {
  const std::string h = host_->URL();
  models_->RequireKey("sk-listing");
  struct Case {
    std::string base_url;
    std::string style;
    std::string path;
  };
  // A base URL ending in /v1, with or without a trailing slash, gets "/models" appended; a bare
  // host gets "/v1/models"; another path such as /api/v1 keeps its prefix. An empty style still
  // reaches the listing.
  for (const auto& c : std::vector<Case>{{h + "/v1", "openai", "/v1/models"},
                                         {h + "/v1/", "anthropic", "/v1/models"},
                                         {h, "", "/v1/models"},
                                         {h + "/api/v1", "openai", "/api/v1/models"}}) {
    SCOPED_TRACE(c.base_url);
    Provider p{"x", "X", c.base_url, c.style, "", "sk-listing"};
    auto got = ModelsFor(p);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, (std::vector<std::string>{"m-1", "m-2"}));
    auto reqs = host_->Requests();
    ASSERT_FALSE(reqs.empty());
    // The last request the host recorded is the listing just made.
    EXPECT_EQ(reqs.back().path, c.path);
  }
  models_->SetModels(testhost::Response::Json(200, Json::parse(R"({"data":[{"id":"a"},{"name":"b"},{}]})")));
  auto named = ModelsFor({"x", "X", h, "openai", "", "sk-listing"});
  ASSERT_TRUE(named.ok()) << named.error().Message();
  // An element with an id gives its id, one with only a name gives the name, and one with neither
  // gives "".
  EXPECT_EQ(*named, (std::vector<std::string>{"a", "b", ""}));

  models_->SetModels(testhost::Response::Text(200, "not json"));
  auto bad = ModelsFor({"x", "X", h, "openai", "", "sk-listing"});
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 tests only for a match at the start, so the message must begin with the
  // decode prefix.
  EXPECT_EQ(bad.error().Message().rfind("provider: decode " + h + "/v1/models: ", 0), 0u) << bad.error().Message();
  // A record with a model id turns the failure into that model.
  auto fallback = ModelsFor({"x", "X", h, "openai", "", "sk-listing", "", "m-own"});
  ASSERT_TRUE(fallback.ok());
  // The record names the model m-own, so the failed listing gives just that model.
  EXPECT_EQ(*fallback, std::vector<std::string>{"m-own"});
}

// A test passes only on the API's own listing: a saved default model never
// stands in for one that failed, and the answer carries the API's status
// and the start of its text.
TEST_F(ProviderFramesTest, TestFailsWheneverTheListingFails) {
  const std::string h = host_->URL();
  models_->RequireKey("sk-right");
  // The page is 13 characters plus 400 x's; the expected error joins the lines with a space,
  // "<html> <body>", and keeps 287 x's, 300 characters in all, before the ellipsis.
  std::string long_page = "<html>\n<body>" + std::string(400, 'x') + "</body>";
  struct Case {
    const char* name;
    std::string base_url, key;
    testhost::Response listing;
    bool ok;
    int status;
    std::string error;  // the whole error, or its start when it ends in "*"
  };
  const Case cases[] = {
      {"API unreachable", "http://127.0.0.1:1", "sk-right", testhost::ModelAPI::ModelList({"m-1"}), false, 0,
       "GET http://127.0.0.1:1/v1/models: *"},
      {"key refused", h, "sk-wrong", testhost::ModelAPI::ModelList({"m-1"}), false, 401,
       "provider: HTTP 401 from " + h + "/v1/models: {\"error\":\"unauthorized\"}"},
      {"server error with a long page, cut and on one line", h, "sk-right", testhost::Response::Text(502, long_page),
       false, 502, "provider: HTTP 502 from " + h + "/v1/models: <html> <body>" + std::string(287, 'x') + "…"},
      {"an error status with no text", h, "sk-right", testhost::Response::Text(404, " \n"), false, 404,
       "provider: HTTP 404 from " + h + "/v1/models"},
      {"200 with a page that is not JSON", h, "sk-right", testhost::Response::Text(200, "<html>portal</html>"), false,
       200, "provider: decode " + h + "/v1/models: *"},
      {"200 with JSON that is no model list", h, "sk-right",
       testhost::Response::Json(200, {{"error", {{"message", "no such route"}}}}), false, 200,
       "provider: decode " + h + "/v1/models: not a model list (no \"data\" list)"},
      {"200 with a data member that is no list", h, "sk-right", testhost::Response::Json(200, {{"data", "m-1"}}),
       false, 200, "provider: decode " + h + "/v1/models: not a model list (no \"data\" list)"},
      {"an empty listing is a listing", h, "sk-right", testhost::ModelAPI::ModelList({}), true, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ + "/kelvane");
    // The record has a default model, m-default, and no answer may carry it.
    ASSERT_FALSE(Open()->Add({"d", "D", c.base_url, "openai", "", c.key, "", "m-default"}));
    models_->SetModels(c.listing);
    auto [type, answer] = Ask("provider.test", {{"computerLabel", "pc"}, {"providerId", "d"}, {"requestId", "t"}});
    EXPECT_EQ(answer["ok"], c.ok) << answer.dump();
    EXPECT_EQ(answer["statusCode"], c.status) << answer.dump();
    EXPECT_FALSE(answer.contains("models")) << answer.dump();  // never the saved default model
    const std::string error = answer.value("error", "");
    // A trailing "*" asks for a prefix match on the rest; otherwise the whole error, possibly
    // empty, must match.
    if (!c.error.empty() && c.error.back() == '*')
      EXPECT_EQ(error.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << error;
    else
      EXPECT_EQ(error, c.error);
  }
}

// A replace racing another process for the store's lock is done or
// refused whole: after every one the provider and its key are there.
TEST_F(ProviderFramesTest, ReplaceRacingAnotherLockHolderNeverLosesTheProvider) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->Add({"p", "P", host_->URL(), "openai", "", "sk-old-key"}));
  // The store's lock file is its path with ".lock" added.
  const std::string lock_path = store->Path() + ".lock";
  // Another holder that waits whenever the store is locked and takes the
  // lock the moment it is let go: between a removal and an add it would win.
  std::atomic<bool> stop{false};
  // Loops: opens the lock file, blocks in flock while the store holds it, keeps it for 2 ms, lets
  // it go by closing, then waits 3 ms. If the open fails it tries again at once.
  std::thread other([&] {
    while (!stop) {
      int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) continue;
      ::flock(fd, LOCK_EX);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  int done = 0, refused = 0;
  // Up to 300 rounds, ending early once at least 20 replaces were done and 20 refused.
  for (int i = 0; i < 300 && (done < 20 || refused < 20); ++i) {
    auto [type, answer] = Ask("provider.add", {{"id", "p"},
                                               {"name", "P" + std::to_string(i)},
                                               {"baseUrl", host_->URL()},
                                               {"apiStyle", "openai"},
                                               {"apiKey", ""},
                                               {"apiKeyEnv", ""},
                                               {"replace", true},
                                               {"requestId", "r"}});
    // A missing or false "ok" counts as refused.
    answer.value("ok", false) ? ++done : ++refused;
    base::Result<std::vector<Provider>> rows = std::vector<Provider>{};
    // List can fail while the other thread holds the lock, so it is retried up to 1000 times, 1 ms
    // apart.
    for (int tries = 0; tries < 1000; ++tries) {
      rows = store->List();
      if (rows.ok()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    // Whether the replace was done or refused, exactly one row remains, and it still has the old
    // key, because the frame's empty key on the same host keeps the saved one.
    ASSERT_EQ(rows->size(), 1u) << "after replace " << i << ": " << answer.dump();
    EXPECT_EQ((*rows)[0].APIKey, "sk-old-key");
  }
  stop = true;
  other.join();
  // Both outcomes must have happened, so the race really ran both ways.
  EXPECT_GT(done, 0);
  EXPECT_GT(refused, 0);
}

// A provider API that holds its answer is given up after 10 s, and the
// test frame says so with the time it took.
TEST_F(ProviderFramesTest, HeldListingIsCutAtTenSeconds) {
  // The host holds its answer for 11 s, longer than the 10 s limit.
  models_->Hold(std::chrono::milliseconds(11000));
  auto [type, answer] = Ask("provider.test", Json::parse(WithHost(
                                                  R"({"computerLabel":"pc","providerId":"","inline":{"id":"i","name":"I",
      "baseUrl":"{host}","apiStyle":"openai","apiKey":"k","apiKeyEnv":""},"requestId":"held"})",
                                                  host_->URL())));
  EXPECT_EQ(type, "provider.test_resp");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["statusCode"], 0);
  EXPECT_FALSE(answer.value("error", "").empty()) << answer.dump();
  // The bounds 9900 and 10900 ms bracket the 10 s cut with some slack either way.
  EXPECT_GE(answer["latencyMs"].get<int64_t>(), 9900) << answer.dump();
  EXPECT_LT(answer["latencyMs"].get<int64_t>(), 10900) << answer.dump();
}

// While another process holds the store's lock, Lookup answers from the
// daemon's own provider set, and a provider frame is refused at once.
TEST_F(ProviderFramesTest, LockedStoreFallsBackToTheDaemonSet) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->Add({"p", "Local", host_->URL(), "openai", "", "sk-local"}));
  std::string lock_path = store->Path() + ".lock";
  // -o: the lock is flock's own, not the sleeping child's.
  std::vector<std::string> args = {"flock", "-o", lock_path, "sleep", "60"};
  std::vector<char*> argv;
  // The pointers point into the strings in args, so args must stay alive until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Its own process group, so that ending it ends its sleeping child too.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group whose id is its pid, so kill(-pid) also
  // reaches the sleep.
  posix_spawnattr_setpgroup(&attr, 0);
  ASSERT_EQ(::posix_spawnp(&pid, "flock", nullptr, &attr, argv.data(), environ), 0);
  posix_spawnattr_destroy(&attr);
  // Wait until the other process has the lock.
  bool held = false;
  // Probes with a non-blocking exclusive flock: failure means the child has the lock; a success is
  // undone and tried again, up to 500 times at 10 ms.
  for (int i = 0; i < 500 && !held; ++i) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      if (!held) ::flock(fd, LOCK_UN);
      ::close(fd);
    }
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(held);
  // While the store is locked, Lookup answers from the set it is given, so the daemon's row with
  // this id is returned.
  auto found = Lookup("p", {{"p", "Daemon's", "https://api.openai.com", "openai", "OPENAI_API_KEY"}});
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(found->Name, "Daemon's");
  auto started = std::chrono::steady_clock::now();
  auto [type, answer] = Ask("provider.list", {{"computerLabel", "pc"}, {"requestId", "locked"}});
  // The provider frame must be refused within 5 s instead of waiting for the lock, with an error
  // that starts with "lock ".
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(answer["error"].get<std::string>().rfind("lock ", 0), 0u) << answer.dump();
  ::kill(-pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Once it is free the local row wins.
  auto local = Lookup("p", {{"p", "Daemon's", "https://api.openai.com", "openai", "OPENAI_API_KEY"}});
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->Name, "Local");
}

}  // namespace
}  // namespace providers
