// The translator over the real Claude Code program, run now against the
// capture tool's loopback model server (tests/runtimes/fixtures/capture.py),
// so a change in the program's output shows up here and not only when the
// fixtures are refreshed. Skips when the program is not installed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "agentproto/run.h"
#include "base/files.h"
#include "runtimes/claude/claude_stream.h"
#include "runtimes/test_util.h"

namespace runtimes {
namespace {

// The program path is CORUND_CLAUDE_BIN when that is set and not empty; otherwise it is
// claude-code/bin/claude under CORUND_PEERS_DIR or its default directory.
std::string ClaudeBinary() {
  if (const char* env = std::getenv("CORUND_CLAUDE_BIN"); env && *env) return env;
  const char* peers = std::getenv("CORUND_PEERS_DIR");
  return std::string(peers && *peers ? peers : "/var/cache/corund-peers") + "/claude-code/bin/claude";
}

// Uses the source tree's fixtures when CORUND_SOURCE_DIR is set, otherwise the directory compiled
// into the test.
std::string FixturesDir() {
  const char* src = std::getenv("CORUND_SOURCE_DIR");
  return src ? std::string(src) + "/tests/runtimes/fixtures" : std::string(CORUND_RUNTIMES_FIXTURES);
}

// Runs one capture scenario and returns everything it printed.
std::string Capture(const std::string& scenario) {
  // stderr is merged in with 2>&1, so the program's complaints reach the translator and appear in
  // failing checks' messages.
  std::string cmd = "/usr/bin/python3 '" + FixturesDir() + "/capture.py' --stdout --claude '" + ClaudeBinary() + "' " +
                    scenario + " 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  // A failed popen yields empty output, which the tests then see as missing events.
  if (!pipe) return {};
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

class ClaudeLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(ClaudeBinary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "Claude Code is not installed at " << ClaudeBinary()
                   << " (scripts/setup.d/20-claude-code installs it; CORUND_CLAUDE_BIN names another)";
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is not available";
  }

  // Feeds the output to the translator one line at a time without its line break. A last line
  // without a final break is still fed, and events are kept in arrival order.
  std::vector<RunEvent> Translate(ClaudeStreamTranslator& t, const std::string& output) {
    std::vector<RunEvent> events;
    size_t start = 0;
    while (start < output.size()) {
      size_t end = output.find('\n', start);
      if (end == std::string::npos) end = output.size();
      for (auto& ev : t.Translate(std::string_view(output).substr(start, end - start))) events.push_back(std::move(ev));
      start = end + 1;
    }
    return events;
  }
};

// In the plain scenario, the token deltas join to the server's whole reply, and exactly one ok
// finish with a positive input token count follows.
TEST_F(ClaudeLive, PlainTurnEndsInOneFinishWithTheWholeText) {
  std::string output = Capture("plain");
  ClaudeStreamTranslator t("live", "ag", "/tmp", nullptr);
  auto events = Translate(t, output);
  std::string text;
  int finishes = 0, errors = 0;
  for (const auto& ev : events) {
    if (auto* tok = agentproto::As<agentproto::RunToken>(*ev)) text += tok->Delta;
    if (auto* fin = agentproto::As<agentproto::RunFinish>(*ev)) {
      ++finishes;
      EXPECT_EQ(fin->Status, "ok");
      EXPECT_GT(fin->TokensIn, 0);
    }
    if (agentproto::As<agentproto::RunError>(*ev)) ++errors;
  }
  EXPECT_EQ(text, "Hello from the capture server.") << output;
  EXPECT_EQ(finishes, 1) << output;
  EXPECT_EQ(errors, 0) << output;
  EXPECT_TRUE(t.init_seen());
  EXPECT_FALSE(t.session_id().empty());
}

// Without credentials, the last event is an error carrying the program's not-logged-in message.
TEST_F(ClaudeLive, NoCredentialsIsAnError) {
  std::string output = Capture("no_credentials");
  ClaudeStreamTranslator t("live", "ag", "/tmp", nullptr);
  auto events = Translate(t, output);
  ASSERT_FALSE(events.empty()) << output;
  auto* err = agentproto::As<agentproto::RunError>(*events.back());
  ASSERT_TRUE(err) << output;
  EXPECT_NE(err->Message.find("Not logged in"), std::string::npos) << err->Message;
}

}  // namespace
}  // namespace runtimes
