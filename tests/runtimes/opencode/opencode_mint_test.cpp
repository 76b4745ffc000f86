// Minting an OpenCode session: a short-lived stand-in child answers
// POST /session as scripted; the real OpenCode when it is installed.
#include "runtimes/opencode/opencode_mint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "platform/process.h"
#include "runtimes/test_util.h"

namespace runtimes {
namespace {

using namespace std::chrono_literals;

const std::string kMintFake = std::string(CORUND_OPENCODE_FAKE) + "/opencode";

// A program that sets the stand-in's script (the mint passes the child
// only the allow-listed environment) and runs it, or runs body instead.
std::string MintStandIn(const TempDir& dir, const std::string& replies, const std::string& body = "") {
  const std::string path = dir.path() + "/opencode";
  std::ofstream(path) << "#!/bin/sh\necho $$ >> '" << dir.path() << "/pids'\n"
                      << (body.empty() ? "FAKE_RECORD_DIR='" + dir.path() + "' FAKE_SESSION_REPLIES='" + replies +
                                             "' exec " + kMintFake + " \"$@\"\n"
                                       : body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

std::vector<int> MintPids(const TempDir& dir) {
  std::vector<int> out;
  std::ifstream in(dir.path() + "/pids");
  for (int pid; in >> pid;) out.push_back(pid);
  return out;
}

TEST(OpencodeMint, AnswersOfTheSessionRequest) {
  struct Case {
    std::string name, replies, want_id, want_err;
  } cases[] = {
      {"201 with an id", R"(0|201|{"id":"ses_1","title":"t"})", "ses_1", ""},
      {"200 with an empty id", R"(0|200|{"id":""})", "", "opencode session store: /session returned empty id"},
      {"another status", R"(0|500|{"id":"ses_x"})", "", "opencode session store: POST /session status 500"},
      {"not JSON", "0|200|nope", "", "opencode session store: decode /session: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, project;
    SessionMintContext mctx;
    mctx.BinPath = MintStandIn(dir, c.replies);
    auto id = DefaultMintOpencodeSession(mctx, project.path(), "Title", "writer");
    if (c.want_err.empty()) {
      ASSERT_TRUE(id.ok()) << id.error().Message();
      EXPECT_EQ(*id, c.want_id);
    } else {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error().Message().rfind(c.want_err, 0), 0u) << id.error().Message();
    }
    auto bodies = base::ReadFile(dir.path() + "/session-bodies");
    ASSERT_TRUE(bodies.ok());
    EXPECT_EQ(*bodies, R"({"id":"","directory":")" + project.path() + R"(","title":"Title","agent":"writer"})" "\n");
    for (int pid : MintPids(dir)) EXPECT_FALSE(platform::ProcessAlive(pid)) << "the mint's child outlived it";
  }
}

TEST(OpencodeMint, RetriesOnceAfterATimeOut) {
  TempDir dir, project;
  SessionMintContext mctx;
  mctx.BinPath = MintStandIn(dir, R"(900|201|{"id":"slow"};0|201|{"id":"ses_2"})");
  MintLimits limits;
  limits.request = 400ms;
  limits.retry_delay = 50ms;
  auto id = DefaultMintOpencodeSession(mctx, project.path(), "", "", limits);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, "ses_2");
  auto bodies = base::ReadFile(dir.path() + "/session-bodies");
  ASSERT_TRUE(bodies.ok());
  EXPECT_EQ(*bodies, R"({"id":"","directory":")" + project.path() + R"(","title":""})" "\n" R"({"id":"","directory":")" +
                         project.path() + R"(","title":""})" "\n");
}

// OpenCode 1.19.5 takes connections a moment before it answers and never
// answers what it got in that moment: the session request waits until the
// child answers, so it goes out once and is answered at once instead of
// waiting out its time limit and going again.
TEST(OpencodeMint, TheSessionRequestWaitsUntilTheChildAnswers) {
  TempDir dir, project;
  SessionMintContext mctx;
  mctx.BinPath = MintStandIn(dir, "", "FAKE_RECORD_DIR='" + dir.path() + "' FAKE_BOOT_MS=1500 FAKE_SESSION_REPLIES='" +
                                          R"(0|201|{"id":"ses_3"})" + "' exec " + kMintFake + " \"$@\"");
  MintLimits limits;
  limits.request = 3s;
  limits.retry_delay = 50ms;
  auto id = DefaultMintOpencodeSession(mctx, project.path(), "", "", limits);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, "ses_3");
  auto requests = base::ReadFile(dir.path() + "/requests");
  ASSERT_TRUE(requests.ok());
  size_t posts = 0;
  for (size_t at = requests->find("POST /session\n"); at != std::string::npos;
       at = requests->find("POST /session\n", at + 1))
    ++posts;
  EXPECT_EQ(posts, 1u) << *requests;
  for (int pid : MintPids(dir)) EXPECT_FALSE(platform::ProcessAlive(pid));
}

TEST(OpencodeMint, AChildThatNeverListensIsKilled) {
  TempDir dir, project;
  SessionMintContext mctx;
  mctx.BinPath = MintStandIn(dir, "", "exec sleep 60");
  MintLimits limits;
  limits.ready = 500ms;
  auto id = DefaultMintOpencodeSession(mctx, project.path(), "", "", limits);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Message(), "opencode session store: server not ready: server not ready after 500ms");
  ASSERT_EQ(MintPids(dir).size(), 1u);
  EXPECT_FALSE(platform::ProcessAlive(MintPids(dir)[0]));

  // A context that ends stops the wait with its error.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  mctx.Context = ctx;
  id = DefaultMintOpencodeSession(mctx, project.path(), "", "");
  cancel();
  ASSERT_FALSE(id.ok());
  EXPECT_NE(id.error().Message().find("deadline exceeded"), std::string::npos) << id.error().Message();
  for (int pid : MintPids(dir)) EXPECT_FALSE(platform::ProcessAlive(pid));
}

// The mint's child and the serve child start together on a daemon's first
// OpenCode run; on a data folder where OpenCode never ran one of them loses
// the race to create its database and ends at once.
TEST(OpencodeMint, AChildThatEndsBeforeItAnswersIsStartedOnceMore) {
  struct Case {
    std::string name, locked_starts, want_err;
  } cases[] = {
      {"ends once", "1", ""},
      {"ends twice", "2", "opencode session store: server not ready: the child ended before it answered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, project;
    SessionMintContext mctx;
    mctx.BinPath = MintStandIn(dir, "", "FAKE_RECORD_DIR='" + dir.path() + "' FAKE_LOCKED_STARTS=" + c.locked_starts +
                                            " FAKE_SESSION_REPLIES='" + R"(0|201|{"id":"ses_4"})" + "' exec " +
                                            kMintFake + " \"$@\"");
    MintLimits limits;
    limits.ready = 20s;
    const auto began = std::chrono::steady_clock::now();
    auto id = DefaultMintOpencodeSession(mctx, project.path(), "", "", limits);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s) << "the ended child's wait ran out its limit";
    if (c.want_err.empty()) {
      ASSERT_TRUE(id.ok()) << id.error().Message();
      EXPECT_EQ(*id, "ses_4");
    } else {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error().Message(), c.want_err);
    }
    EXPECT_EQ(MintPids(dir).size(), 2u);
    for (int pid : MintPids(dir)) EXPECT_FALSE(platform::ProcessAlive(pid));
  }
}

TEST(OpencodeMint, AMissingProgram) {
  SessionMintContext mctx;
  mctx.BinPath = "/nonexistent/opencode";
  auto id = DefaultMintOpencodeSession(mctx, "", "", "");
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Message().rfind("opencode session store: \"/nonexistent/opencode\" not on PATH: ", 0), 0u)
      << id.error().Message();
}

}  // namespace
}  // namespace runtimes
