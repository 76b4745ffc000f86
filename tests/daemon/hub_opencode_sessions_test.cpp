// The project's OpenCode session map that the hub opens at start-up:
// legacy files are migrated, unreadable entries dropped, mints shared.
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

TEST(OpencodeSessions, LegacyFileIsMigratedAndRewritten) {
  Dir dir;
  std::string path = base::JoinPath(dir.path, kOpencodeSessionsFile);
  ASSERT_FALSE(base::WriteFileAtomic(path, R"({"agent1|srv1":"ses_a","color:x":"ses_b","dev@Acme":"ses_c","junk":"ses_d"})"));
  auto store = OpencodeSessionStore::NewWithResolvers(dir.path, nullptr, nullptr);
  auto entries = store->Entries();
  ASSERT_EQ(entries.size(), 1u);  // without resolvers only the current key survives
  EXPECT_EQ(entries["dev@Acme"].SessionID, "ses_c");
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.ok());
  auto v = base::json::Parse(*text);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["dev@Acme"]["opencodeSessionId"], "ses_c");

  ASSERT_FALSE(base::WriteFileAtomic(path, R"({"agent1|srv1":"ses_a"})"));
  auto resolved = OpencodeSessionStore::NewWithResolvers(
      dir.path, [](const std::string&) { return std::string("dev"); },
      [](const std::string&) { return std::string("Acme"); });
  EXPECT_EQ(resolved->Entries()["dev@Acme"].SessionID, "ses_a");
}

TEST(OpencodeSessions, CurrentFormKeepsReadableEntries) {
  Dir dir;
  std::string path = base::JoinPath(dir.path, kOpencodeSessionsFile);
  ASSERT_FALSE(base::WriteFileAtomic(
      path, R"({"a@s":{"opencodeSessionId":"x","meta":{"messageCount":0}},"b@s":"y","c@s":42})"));
  auto store = OpencodeSessionStore::NewWithResolvers(dir.path, nullptr, nullptr);
  auto e = store->Entries();
  EXPECT_EQ(e.size(), 2u);
  EXPECT_EQ(e["a@s"].SessionID, "x");
  EXPECT_EQ(e["b@s"].SessionID, "y");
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
