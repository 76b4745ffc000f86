/*
 * Tests how the desktop picks the workspace to open and how it fetches this device's sessions from
 * the host. ResolveWorkspace gets tables of sessions and projects seen from one fingerprint, kMe,
 * and each row names the whole WorkspaceChoice it must produce. ListSessions runs against a
 * scripted local test host started for each test. That host lets the tests check both the decoded
 * rows and the headers the request carried, and how the call fails on a bad status, a badly shaped
 * body, an oversize body and an unreachable address.
 */
#include "desktopservices/workspace.h"

#include <gtest/gtest.h>

#include "testhost/testhost.h"

namespace desktopservices {
namespace {

const std::string kMe = "fp-me";

// Fills only the fields ResolveWorkspace reads; every other field of the session keeps its
// default.
DeviceSession Row(std::string fp, std::string project, std::string label, std::string alias, bool main = false) {
  DeviceSession s;
  s.DeviceFP = std::move(fp);
  s.ProjectID = std::move(project);
  s.DeviceLabel = std::move(label);
  s.WorkspaceAlias = std::move(alias);
  s.IsMain = main;
  return s;
}

TEST(ResolveWorkspace, Choices) {
  struct Case {
    const char* name;
    std::string want;
    std::vector<DeviceSession> sessions;
    std::vector<Project> projects;
    std::string host_name;
    WorkspaceChoice expect;
  };
  // Reading the expected choices: with no wanted ID, a session marked IsMain wins even when it is
  // listed second, and its label and alias fill the choice. An empty label falls back to the host
  // name. When nothing is known, the name becomes "My workspace" and the last field turns true.
  // Sessions of fp-other count only as other devices' rows.
  const Case cases[] = {
      {"an unknown wanted workspace", "ws-x", {Row(kMe, "ws-1", "laptop", "Team")}, {{"ws-2", "Other"}}, "box",
       {"ws-x", "", "laptop", "laptop", false}},
      {"the wanted workspace has a session", "ws-2",
       {Row(kMe, "ws-1", "laptop", "Team"), Row(kMe, "ws-2", "desk", "Side")}, {}, "box",
       {"ws-2", "Side", "desk", "Side", false}},
      {"the main session second is chosen", "",
       {Row(kMe, "ws-1", "laptop", "Team"), Row(kMe, "ws-2", "desk", "Main", true)}, {}, "box",
       {"ws-2", "Main", "desk", "Main", false}},
      {"a session without a project is ignored", "",
       {Row(kMe, "", "ghost", "Nothing", true), Row(kMe, "ws-1", "", "Team")}, {}, "box",
       {"ws-1", "Team", "box", "Team", false}},
      {"another device's main session is ignored", "",
       {Row("fp-other", "ws-9", "theirs", "Theirs", true), Row(kMe, "ws-1", "mine", "Mine")}, {}, "box",
       {"ws-1", "Mine", "mine", "Mine", false}},
      {"the project's name wins over the alias", "", {Row(kMe, "ws-1", "mine", "Alias")}, {{"ws-1", "Named"}},
       "box", {"ws-1", "Named", "mine", "Alias", false}},
      {"an empty project name keeps the alias", "", {Row(kMe, "ws-1", "mine", "Alias")}, {{"ws-1", ""}}, "box",
       {"ws-1", "Alias", "mine", "Alias", false}},
      {"an empty project name with no session", "", {}, {{"ws-1", ""}}, "box", {"ws-1", "", "box", "box", false}},
      {"projects only: the first", "", {Row("fp-other", "ws-9", "theirs", "Theirs")}, {{"p-1", "One"}, {"p-2", "Two"}},
       "box", {"p-1", "One", "box", "box", false}},
      {"nothing known", "", {}, {}, "box", {"", "My workspace", "box", "My workspace", true}},
      {"nothing known, no host name", "", {}, {}, "", {"", "My workspace", "", "My workspace", true}},
  };
  // The same fingerprint kMe is passed for every case, which is what makes rows from fp-other
  // foreign.
  for (const auto& c : cases)
    EXPECT_EQ(ResolveWorkspace(c.want, kMe, c.sessions, c.projects, c.host_name), c.expect) << c.name;
}

// With an empty fingerprint no session counts as this device's, even a row whose own fingerprint
// is also empty.
TEST(DeviceSessions, NoneWithoutAFingerprint) {
  EXPECT_TRUE(DeviceSessions({Row("", "ws-1", "a", "b")}, "").empty());
}

class ListSessionsTest : public ::testing::Test {
 protected:
  // Each test gets its own host; a failed start stops the test before host_ is used.
  void SetUp() override {
    auto h = testhost::TestHost::Start();
    ASSERT_TRUE(h.ok());
    host_ = std::move(*h);
  }
  std::unique_ptr<testhost::TestHost> host_;
};

TEST_F(ListSessionsTest, DecodesRowsAndSendsTheToken) {
  host_->Script("GET", "/api/chat/sessions",
                testhost::Response::Json(200, {{"sessions",
                                                {{{"id", "s1"},
                                                  {"deviceFp", "fp"},
                                                  {"projectId", "ws-1"},
                                                  {"isMain", true},
                                                  {"status", "online"},
                                                  {"extra", 1}},
                                                 {{"id", "s2"}}}}}));
  // The base URL here ends in a slash, while the Failures test passes it without one; both must
  // reach the scripted path.
  auto got = ListSessions(base::Context::Background(), host_->URL() + "/", "tok");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ProjectID, "ws-1");
  EXPECT_TRUE((*got)[0].IsMain);
  // Unknown keys such as extra are ignored. A row holding only an id decodes with every other
  // field empty or false.
  EXPECT_EQ((*got)[1], (DeviceSession{"s2", "", "", "", "", "", false, ""}));
  auto req = host_->WaitRequest(testhost::PathIs("/api/chat/sessions"), std::chrono::seconds(5));
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->headers["authorization"], "Bearer tok");
  EXPECT_EQ(req->headers["accept"], "application/json");
}

TEST_F(ListSessionsTest, Failures) {
  host_->Script("GET", "/api/chat/sessions", testhost::Response::Json(401, {{"error", "unauthorized"}}));
  auto got = ListSessions(base::Context::Background(), host_->URL(), "tok");
  ASSERT_FALSE(got.ok());
  // A non-2xx status fails with the status code alone, not the body's error text.
  EXPECT_EQ(got.error().Message(), "list sessions: HTTP 401");

  host_->Script("GET", "/api/chat/sessions", testhost::Response::Text(200, "{\"sessions\": 3}"));
  got = ListSessions(base::Context::Background(), host_->URL(), "tok");
  ASSERT_FALSE(got.ok());
  // A body that is JSON but has the wrong shape fails while decoding. Only the prefix is checked,
  // because the rest of the message comes from the decoder.
  EXPECT_EQ(got.error().Message().rfind("decode /api/chat/sessions: ", 0), 0u) << got.error().Message();

  // A valid list padded past 16 MiB is cut there and no longer decodes.
  std::string big = "{\"sessions\": []" + std::string((size_t{16} << 20) + 10, ' ') + "}";
  host_->Script("GET", "/api/chat/sessions", testhost::Response::Text(200, big));
  got = ListSessions(base::Context::Background(), host_->URL(), "tok");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message().rfind("decode /api/chat/sessions: ", 0), 0u) << got.error().Message();

  // Nothing is expected to listen on port 1 of loopback, so the failure comes from the request
  // itself and carries the list sessions prefix.
  got = ListSessions(base::Context::Background(), "http://127.0.0.1:1", "tok");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message().rfind("list sessions: ", 0), 0u) << got.error().Message();
}

}  // namespace
}  // namespace desktopservices
