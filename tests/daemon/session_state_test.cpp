/*
 * Tests the state folder under $HOME/.kelvane/corunds that is named from host and server id, and
 * the session.json written there. Each test points HOME at a fresh temporary folder through
 * ScopedHome, so every path is built under it. WriteSessionState checks its required fields before
 * touching disk. It writes keys in a fixed order with two-space indentation, times in local zone
 * and owner-only permissions. IndentJSON is checked on its own.
 */
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "daemon/session_state.h"
#include "session_state_testutil.h"

namespace corund::daemon {
namespace {

struct FolderCase {
  std::string host, server, folder;
};

TEST(SessionStateDir, FolderNameFromHostAndServer) {
  testutil::TempDir home;
  testutil::ScopedHome scoped(home.path());
  // From these cases, letters, digits, '.' and '-' are kept, while ':', '/', '?' and '=' each
  // become "_". Each multibyte character, and the stray 0xff byte, also becomes a single "_". The
  // server id follows after one "_", unchanged.
  const FolderCase cases[] = {
      {"wss://chat.example-1.io:8443/api/internal/corund/connect", "srv-1",
       "wss___chat.example-1.io_8443_api_internal_corund_connect_srv-1"},
      {"ws://127.0.0.1:4317/x?y=z", "s", "ws___127.0.0.1_4317_x_y_z_s"},
      {"h\xc3\xa9t\xe2\x82\xac", "s", "h_t__s"},  // one "_" per character, not per byte
      {"a\xff" "b", "s/../x", "a_b_s/../x"},       // the server id is appended as given
  };
  for (const auto& c : cases) {
    auto dir = SessionStateDir(c.host, c.server);
    ASSERT_TRUE(dir.ok()) << c.host;
    EXPECT_EQ(*dir, home.path() + "/.kelvane/corunds/" + c.folder) << c.host;
  }
}

TEST(WriteSessionState, KeyOrderIndentationAndLocalTime) {
  testutil::TempDir home;
  testutil::ScopedHome scoped(home.path());
  SessionState s;
  s.Label = "laptop";
  s.Host = "wss://h.example/api/internal/corund/connect";
  s.ServerID = "srv";
  s.ProjectRoot = "/home/u/p<&>";
  s.StartedAt = base::Time::FromUnix(1700000000, 500000000).InZone(3600);
  ASSERT_FALSE(WriteSessionState(s));

  std::string path = *SessionStateDir(s.Host, s.ServerID) + "/session.json";
  auto data = base::ReadFile(path);
  ASSERT_TRUE(data.ok());
  // The instant is shown in the machine's zone.
  std::string started = s.StartedAt.Local().Format();
  EXPECT_EQ(*data, "{\n"
                   "  \"label\": \"laptop\",\n"
                   "  \"host\": \"wss://h.example/api/internal/corund/connect\",\n"
                   "  \"serverId\": \"srv\",\n"
                   "  \"projectRoot\": \"/home/u/p\\u003c\\u0026\\u003e\",\n"
                   "  \"startedAt\": \"" + started + "\"\n"
                   "}");

  // The optional fields were empty in the first write and absent from the file. Once set, they
  // appear, the file reads back to an equal SessionState, and every key sits in the fixed order
  // checked below.
  s.ServerName = "Team";
  s.WorkspaceAlias = "box";
  s.SessionID = "sess-1";
  s.Version = "1.2.3";
  ASSERT_FALSE(WriteSessionState(s));
  data = base::ReadFile(path);
  SessionState back;
  ASSERT_FALSE(base::json::Unmarshal(*data, back));
  EXPECT_EQ(back, s);
  auto order = [&](const char* key) { return data->find(std::string("\"") + key + "\""); };
  const char* keys[] = {"label", "host", "serverId", "serverName", "projectRoot",
                        "workspaceAlias", "sessionId", "startedAt", "version"};
  for (size_t i = 1; i < std::size(keys); ++i) EXPECT_LT(order(keys[i - 1]), order(keys[i])) << keys[i];
  EXPECT_NE(data->back(), '\n');

  // The file is readable by its owner only (0600) and its folder by its owner only (0700).
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(base::DirName(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(WriteSessionState, RequiresHostAndServerBeforeTouchingDisk) {
  testutil::TempDir home;
  testutil::ScopedHome scoped(home.path());
  SessionState s;
  s.Host = "wss://h";
  // The check fails before any folder is made, so not even .kelvane exists afterwards.
  EXPECT_EQ(WriteSessionState(s).Message(), "session state: host and serverId are required");
  EXPECT_FALSE(base::FileExists(home.path() + "/.kelvane"));
}

TEST(IndentJSON, NestedValuesAndStrings) {
  // Brackets, braces, commas, colons and an escaped quote inside a string are not treated as
  // structure. Empty [] and {} stay on one line, and a bare scalar passes through unchanged.
  EXPECT_EQ(IndentJSON(R"({"a":[1,{"b":"x,{}:\"]"}],"c":[],"d":{}})"),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"x,{}:\\\"]\"\n    }\n  ],\n"
            "  \"c\": [],\n  \"d\": {}\n}");
  EXPECT_EQ(IndentJSON("null"), "null");
}

}  // namespace
}  // namespace corund::daemon
