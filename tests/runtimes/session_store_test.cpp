#include "runtimes/session_store.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "runtimes/test_util.h"

namespace runtimes {
namespace {

base::Context Bg() { return base::Context::Background(); }

TEST(SessionStore, FirstLeaseIsFreshAndUnwrittenUntilStarted) {
  TempDir dir;
  auto store = NewClaudeSessionStore(dir.path());
  std::string id;
  {
    auto lease = store->BeginWaiting(Bg(), "k");
    ASSERT_TRUE(lease.ok());
    EXPECT_FALSE((*lease)->Resume);
    id = (*lease)->ID;
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
  }
  EXPECT_FALSE(base::FileExists(store->path()));
  auto again = store->BeginWaiting(Bg(), "k");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->ID, id);
  EXPECT_FALSE((*again)->Resume);
  (*again)->MarkStarted();
  (*again)->Release();

  // A new store over the same file resumes the session.
  auto reopened = NewClaudeSessionStore(dir.path());
  auto third = reopened->BeginWaiting(Bg(), "k");
  ASSERT_TRUE(third.ok());
  EXPECT_EQ((*third)->ID, id);
  EXPECT_TRUE((*third)->Resume);
  auto doc = nlohmann::ordered_json::parse(*base::ReadFile(store->path()));
  EXPECT_EQ(doc["k"]["id"], id);
  EXPECT_EQ(doc["k"]["started"], true);
  EXPECT_EQ(doc["k"].begin().key(), "id");

  (*third)->Reset();
  EXPECT_NE((*third)->ID, id);
  EXPECT_FALSE((*third)->Resume);
  doc = nlohmann::ordered_json::parse(*base::ReadFile(store->path()));
  EXPECT_EQ(doc["k"]["lastUsed"], "0001-01-01T00:00:00Z");

  (*third)->Adopt("");
  EXPECT_FALSE((*third)->Resume);
  (*third)->Adopt("agent-made");
  EXPECT_EQ((*third)->ID, "agent-made");
  EXPECT_TRUE((*third)->Resume);
}

TEST(SessionStore, SecondRunWaitsAndSeesTheFirstRunsState) {
  auto store = NewClaudeSessionStore("");
  auto first = store->BeginWaiting(Bg(), "k");
  ASSERT_TRUE(first.ok());
  std::atomic<int> waits = 0;
  base::Result<std::shared_ptr<ClaudeSessionLease>> second = base::Error::New("unset");
  std::thread t([&] { second = store->BeginWaiting(Bg(), "k", [&] { ++waits; }); });
  // Released only once the second run is known to wait (a fixed pause lost
  // that race on a loaded machine).
  while (waits.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  (*first)->MarkStarted();
  (*first)->Release();
  t.join();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(waits, 1);
  EXPECT_EQ((*second)->ID, (*first)->ID);
  EXPECT_TRUE((*second)->Resume);
  // A second Release of the first lease leaves the new holder alone.
  (*first)->Release();
  auto [ctx, cancel] = base::WithTimeout(Bg(), std::chrono::milliseconds(100));
  auto third = store->BeginWaiting(ctx, "k");
  ASSERT_FALSE(third.ok());
  EXPECT_TRUE(base::Is(third.error(), base::ErrDeadlineExceeded()));
  cancel();
}

TEST(SessionStore, UnreadableFileIsLoggedAndReplaced) {
  TempDir dir;
  LogCapture logs;
  std::string path = base::JoinPath(dir.path(), "claude-sessions.json");
  ASSERT_FALSE(base::WriteFileAtomic(path, "[1,2]"));
  auto store = NewClaudeSessionStore(dir.path());
  EXPECT_TRUE(logs.Contains("claude_code: ignoring unreadable"));
  auto lease = store->BeginWaiting(Bg(), "k");
  ASSERT_TRUE(lease.ok());
  (*lease)->MarkStarted();
  EXPECT_TRUE(nlohmann::json::parse(*base::ReadFile(path)).is_object());
  EXPECT_FALSE(store->BeginWaiting(Bg(), "").ok());
}

}  // namespace
}  // namespace runtimes
