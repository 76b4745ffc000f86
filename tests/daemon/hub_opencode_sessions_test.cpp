// The project's OpenCode session map that the hub opens at start-up:
// legacy keys wait for the resolvers, unreadable entries are dropped, mints
// are shared.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "runtimes/json_text.h"
#include "runtimes/opencode/opencode_sessions.h"

namespace runtimes {
namespace {

class Dir {
 public:
  Dir() {
    char t[] = "/tmp/oc-sessions-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~Dir() { std::filesystem::remove_all(path); }
  std::string path;
};

TEST(OpencodeSessions, KeysAndScopes) {
  EXPECT_EQ(SessionKeyScoped("dev", "Acme", ""), "dev@Acme");
  EXPECT_EQ(SessionKeyScoped("dev", "Acme", SessionScope("ws1", "3")), "dev@Acme#ws1~e3");
  EXPECT_EQ(QuotedJSON(""), "null");
  EXPECT_EQ(QuotedJSON("a\"b"), "\"a\\\"b\"");
}

// The daemon builds its store before it knows the agents and the server,
// and gives it the resolvers later: the legacy keys wait for them, in
// memory and in the file, and move once both are set.
TEST(OpencodeSessions, LegacyKeysWaitForTheResolvers) {
  Dir dir;
  std::string path = base::JoinPath(dir.path, kOpencodeSessionsFile);
  ASSERT_FALSE(base::WriteFileAtomic(
      path, R"({"a1|s1":"ses_a","a2|s1":"ses_u","color:x":"ses_b","reviewer@hq":"ses_c","junk":"ses_d","a3|":"ses_e"})"));
  auto store = OpencodeSessionStore::NewWithResolvers(dir.path, nullptr, nullptr);
  auto keys = [](const std::map<std::string, OpencodeSessionEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& [k, e] : entries) out.push_back(k + "=" + e.SessionID);
    return out;
  };
  auto file_keys = [&] {
    auto text = base::ReadFile(path);
    EXPECT_TRUE(text.ok());
    auto v = base::json::Parse(text.value_or("{}"));
    std::vector<std::string> out;
    for (auto& [k, e] : v->items()) out.push_back(k + "=" + e["opencodeSessionId"].get<std::string>());
    return out;
  };
  const std::vector<std::string> kept = {"a1|s1=ses_a", "a2|s1=ses_u", "reviewer@hq=ses_c"};
  EXPECT_EQ(keys(store->Entries()), kept);
  EXPECT_EQ(file_keys(), kept) << "the rewritten file keeps the legacy keys";

  // One resolver alone moves nothing; the second moves what resolves and
  // keeps the rest.
  store->SetResolveAgentSlug([](const std::string& id) { return id == "a1" ? std::string("writer") : std::string(); });
  EXPECT_EQ(keys(store->Entries()), kept);
  store->SetResolveServerName([](const std::string& id) { return id == "s1" ? std::string("hq") : std::string(); });
  const std::vector<std::string> moved = {"a2|s1=ses_u", "reviewer@hq=ses_c", "writer@hq=ses_a"};
  EXPECT_EQ(keys(store->Entries()), moved);
  EXPECT_EQ(file_keys(), moved);

  // A restart with the resolvers at hand moves at load; a session already
  // held under the new key wins over the legacy one.
  ASSERT_FALSE(base::WriteFileAtomic(path, R"({"a1|s1":"ses_old","writer@hq":{"opencodeSessionId":"ses_new"}})"));
  auto resolved = OpencodeSessionStore::NewWithResolvers(
      dir.path, [](const std::string&) { return std::string("writer"); },
      [](const std::string&) { return std::string("hq"); });
  EXPECT_EQ(keys(resolved->Entries()), (std::vector<std::string>{"writer@hq=ses_new"}));
  EXPECT_EQ(file_keys(), (std::vector<std::string>{"writer@hq=ses_new"}));
}

TEST(OpencodeSessions, CurrentFormKeepsReadableEntries) {
  Dir dir;
  std::string path = base::JoinPath(dir.path, kOpencodeSessionsFile);
  const std::string current = R"({"a@s":{"opencodeSessionId":"x","meta":{"messageCount":0}},"b@s":"y","c@s":42})";
  ASSERT_FALSE(base::WriteFileAtomic(path, current));
  auto store = OpencodeSessionStore::NewWithResolvers(dir.path, nullptr, nullptr);
  auto e = store->Entries();
  EXPECT_EQ(e.size(), 2u);
  EXPECT_EQ(e["a@s"].SessionID, "x");
  EXPECT_EQ(e["b@s"].SessionID, "y");
  EXPECT_EQ(base::ReadFile(path).value_or(""), current) << "a current-form file is not rewritten at load";
  ASSERT_FALSE(base::WriteFileAtomic(path, "not json"));
  EXPECT_TRUE(OpencodeSessionStore::NewWithResolvers(dir.path, nullptr, nullptr)->Entries().empty());
}

TEST(OpencodeSessions, OneMintPerKeyAndInvalidateAll) {
  Dir dir;
  std::atomic<int> mints{0};
  auto store = OpencodeSessionStore::NewWithResolvers(
      dir.path, nullptr, nullptr,
      [&](const SessionMintContext&, const std::string&, const std::string&,
          const std::string&) -> base::Result<std::string> {
        mints++;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::string("ses_new");
      });
  std::vector<std::thread> callers;
  std::vector<std::string> got(4);
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&, i] { got[i] = store->GetOrCreateInWorkspaceSession({}, "dev", "Acme", "", "t").value_or(""); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(mints.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g, "ses_new");
  EXPECT_TRUE(store->GetOrCreateInWorkspaceSession({}, "", "Acme", "", "t").error().Message().find("required") !=
              std::string::npos);
  store->InvalidateAll();
  EXPECT_TRUE(store->Entries().empty());
  auto text = base::ReadFile(base::JoinPath(dir.path, kOpencodeSessionsFile));
  EXPECT_EQ(*text, "{}");
}

}  // namespace
}  // namespace runtimes

TEST(SessionKeyFor, NeedsSlugAndServerAndAddsTheScope) {
  struct Case {
    const char *slug, *server, *scope, *want;
  } cases[] = {
      {"ada", "srv", "", "ada@srv"},
      {"ada", "srv", "ws1~e2", "ada@srv#ws1~e2"},
      {"", "srv", "ws1", ""},
      {"ada", "", "ws1", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(runtimes::SessionKeyFor(c.slug, c.server, c.scope), c.want) << c.slug << "|" << c.server << "|" << c.scope;
}
