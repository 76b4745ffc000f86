/*
 * Tests TunnelsState, which keeps a list of tunnel rows in a JSON file in a folder derived from
 * host and server id under a temporary HOME. The fixture's clock advances one second per call, so
 * createdAt and cachedAt can be predicted. Its warning sink collects the messages for refused
 * writes. Load, Upsert, Remove and Edit all go through the file. A missing file reads as empty, a
 * corrupt or unreadable one is reported and left untouched, and each write replaces the file
 * through a temporary one. Concurrent callers must not lose each other's rows.
 */
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "daemon/tunnels.h"
#include "session_state_testutil.h"

namespace corund::daemon {
namespace {

class TunnelsStateTest : public ::testing::Test {
 protected:
  // Members are built in declaration order. home_ and scoped_ come before state_, so HOME already
  // points at the temporary folder when state_ is built, and it is restored only after state_ is
  // gone.
  testutil::TempDir home_;
  testutil::ScopedHome scoped_{home_.path()};
  int64_t tick_ = 0;
  std::vector<std::string> warnings_;
  // tick_++ makes the first clock read return 1700000000, the second 1700000001, and so on.
  TunnelsState state_{"wss://h.example/connect", "srv", [this] { return base::Time::FromUnix(1700000000 + tick_++); },
                      [this](std::string_view msg, const base::Error& e) {
                        warnings_.push_back(std::string(msg) + ": " + e.Message());
                      }};

  // Dereferenced unchecked; this is valid here because host and server are both set.
  std::string Path() { return *state_.Path(); }
  std::string Read() { return base::ReadFile(Path()).value_or("<missing>"); }
  PersistedTunnelState Row(std::string id, int64_t port) {
    PersistedTunnelState r;
    r.TunnelID = std::move(id);
    r.PublicURL = "https://" + r.TunnelID + ".example";
    r.Port = port;
    r.CreatedAt = base::Time::FromUnix(1700000000);
    return r;
  }
  std::vector<std::string> Ids() {
    std::vector<std::string> ids;
    auto rows = state_.Load();
    // A failed Load yields an empty id list, not an exception.
    for (const auto& r : rows.value_or({})) ids.push_back(r.TunnelID);
    return ids;
  }
};

// Before any write, Load is empty and not even the folder exists. PersistFromSpawn creates both,
// sets status "active" and takes createdAt from the first clock tick.
TEST_F(TunnelsStateTest, FirstUpsertCreatesFolderAndFile) {
  auto rows = state_.Load();
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
  EXPECT_FALSE(base::FileExists(base::DirName(Path())));

  ASSERT_FALSE(state_.PersistFromSpawn("t1", "https://x.trycloudflare.com", 3000, "web", "sess", "2026-12-15T00:00:00Z"));
  rows = state_.Load();
  ASSERT_EQ(rows->size(), 1u);
  const auto& r = (*rows)[0];
  EXPECT_EQ(r.PublicURL, "https://x.trycloudflare.com");
  EXPECT_EQ(r.Port, 3000);
  EXPECT_EQ(r.Label, "web");
  EXPECT_EQ(r.ExpiresAt, "2026-12-15T00:00:00Z");
  EXPECT_EQ(r.SessionID, "sess");
  EXPECT_EQ(r.Status, "active");
  EXPECT_EQ(r.CreatedAt, base::Time::FromUnix(1700000000));

  // createdAt took tick 0 and cachedAt tick 1. Both are written in the machine's local zone.
  std::string local = base::Time::FromUnix(1700000000).Local().Format();
  EXPECT_EQ(Read(), "{\n  \"tunnels\": [\n    {\n"
                    "      \"tunnelId\": \"t1\",\n"
                    "      \"publicUrl\": \"https://x.trycloudflare.com\",\n"
                    "      \"port\": 3000,\n"
                    "      \"label\": \"web\",\n"
                    "      \"expiresAt\": \"2026-12-15T00:00:00Z\",\n"
                    "      \"sessionId\": \"sess\",\n"
                    "      \"status\": \"active\",\n"
                    "      \"createdAt\": \"" + local + "\"\n"
                    "    }\n  ],\n"
                    "  \"cachedAt\": \"" + base::Time::FromUnix(1700000001).Local().Format() + "\"\n}");
  struct stat st;
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(base::DirName(Path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Upserting an existing id replaces the whole row in its old position. b's label is lost because
// b2 has none, and b2's createdAt overrides the stored one.
TEST_F(TunnelsStateTest, UpsertKeepsPositionAndReplacesEveryField) {
  ASSERT_FALSE(state_.Upsert(Row("a", 1)));
  auto b = Row("b", 2);
  b.Label = "old";
  ASSERT_FALSE(state_.Upsert(b));
  ASSERT_FALSE(state_.Upsert(Row("c", 3)));
  auto b2 = Row("b", 20);
  b2.CreatedAt = base::Time::FromUnix(1800000000);
  ASSERT_FALSE(state_.Upsert(b2));
  auto rows = *state_.Load();
  EXPECT_EQ(Ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(rows[1], b2);  // label dropped, createdAt replaced
  EXPECT_EQ(state_.Upsert(Row("", 1)).Message(), "upsert tunnel: TunnelID is required");
}

// Removing from a missing file writes a file whose tunnels is null. Removing the last row leaves
// an empty list, []. Removing an unknown id still rewrites the file, with only cachedAt changed.
TEST_F(TunnelsStateTest, RemoveEmptyListVersusNull) {
  ASSERT_FALSE(state_.Remove("nothing"));  // from a missing file: null
  EXPECT_NE(Read().find("\"tunnels\": null"), std::string::npos);
  ASSERT_FALSE(state_.Upsert(Row("a", 1)));
  std::string before = Read();
  ASSERT_FALSE(state_.Remove("unknown"));  // only cachedAt changes
  std::string after = Read();
  EXPECT_NE(before, after);
  EXPECT_EQ(before.substr(0, before.find("cachedAt")), after.substr(0, after.find("cachedAt")));
  ASSERT_FALSE(state_.Remove("a"));
  EXPECT_NE(Read().find("\"tunnels\": []"), std::string::npos);
  EXPECT_TRUE(state_.Load()->empty());
  EXPECT_EQ(state_.Remove("").Message(), "remove tunnel: tunnelID is required");
}

// Once the file no longer decodes, Load reports "decode <path>: ...", and Upsert and Remove return
// that same error. Edit also returns an error. Each of the three logs one warning saying
// tunnels.json was kept unchanged, and the torn bytes stay on disk.
TEST_F(TunnelsStateTest, CorruptFileIsReportedAndKept) {
  ASSERT_FALSE(state_.Upsert(Row("a", 1)));
  const std::string corrupt = "{\"tunnels\": [{\"tunnelId\": \"a\", \"port\": 1}";  // torn
  ASSERT_FALSE(base::WriteFileInPlace(Path(), corrupt));

  auto loaded = state_.Load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().Message().rfind("decode " + Path() + ": ", 0), 0u) << loaded.error().Message();
  // Neither an upsert nor a remove nor an edit replaces the file.
  EXPECT_EQ(state_.Upsert(Row("b", 2)).Message(), loaded.error().Message());
  EXPECT_EQ(state_.Remove("a").Message(), loaded.error().Message());
  EXPECT_TRUE(state_.Edit([](TunnelRows& rows) { rows.clear(); }));
  EXPECT_EQ(Read(), corrupt);
  ASSERT_EQ(warnings_.size(), 3u);
  EXPECT_EQ(warnings_[0].rfind("upsert tunnel: tunnels.json kept unchanged: decode ", 0), 0u) << warnings_[0];

  // A wrongly typed row is a decode error too, not an empty table.
  ASSERT_FALSE(base::WriteFileInPlace(Path(), R"({"tunnels":[{"tunnelId":7}]})"));
  EXPECT_TRUE(state_.Upsert(Row("b", 2)));
  EXPECT_EQ(Read(), R"({"tunnels":[{"tunnelId":7}]})");
}

// A directory at the file's path makes the read fail with "read <path>: ...". The directory and
// its contents survive, and one warning is logged.
TEST_F(TunnelsStateTest, UnreadableFileIsReportedAndKept) {
  // A folder in the file's place cannot be read, whoever we run as.
  ASSERT_FALSE(base::MkdirAll(base::JoinPath(Path(), "keep")));
  base::Error err = state_.Upsert(Row("b", 2));
  EXPECT_EQ(err.Message().rfind("read " + Path() + ": ", 0), 0u) << err.Message();
  EXPECT_TRUE(base::FileExists(base::JoinPath(Path(), "keep")));
  EXPECT_EQ(warnings_.size(), 1u);
}

// The inode differs after the second write, and no .tmp file is left in the folder.
TEST_F(TunnelsStateTest, WritesThroughATemporaryFile) {
  ASSERT_FALSE(state_.Upsert(Row("a", 1)));
  struct stat before, after;
  ASSERT_EQ(::stat(Path().c_str(), &before), 0);
  ASSERT_FALSE(state_.Upsert(Row("b", 2)));
  ASSERT_EQ(::stat(Path().c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file moved over the old one
  for (const auto& e : std::filesystem::directory_iterator(base::DirName(Path())))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// Four threads each upsert ten distinct rows and, after each upsert, label their own "-0" row. All
// 40 rows must remain and exactly four must be labelled. A read-modify-write that dropped another
// thread's change would fail one of these counts.
TEST_F(TunnelsStateTest, ConcurrentUpdatesKeepEveryRow) {
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_FALSE(state_.Upsert(Row("t" + std::to_string(t) + "-" + std::to_string(i), i)));
        EXPECT_FALSE(state_.Edit([&](TunnelRows& rows) {
          for (auto& r : rows)
            if (r.TunnelID == "t" + std::to_string(t) + "-0") r.Label = "edited";
        }));
      }
    });
  for (auto& w : workers) w.join();
  auto rows = *state_.Load();
  EXPECT_EQ(rows.size(), size_t{kThreads * kEach});
  int edited = 0;
  for (const auto& r : rows) edited += r.Label == "edited";
  EXPECT_EQ(edited, kThreads);
}

// With an empty host no path can be formed, and Upsert fails with the same message before reading
// anything.
TEST(TunnelsStatePath, RequiresHostAndServer) {
  TunnelsState state("", "srv");
  EXPECT_EQ(state.Path().error().Message(), "tunnels state: host and server are required");
  EXPECT_EQ(state.Upsert(PersistedTunnelState{.TunnelID = "a"}).Message(),
            "tunnels state: host and server are required");
}

}  // namespace
}  // namespace corund::daemon
