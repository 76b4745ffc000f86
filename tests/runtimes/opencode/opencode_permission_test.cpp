// OpenCode's permission requests: the project's ask rules and the daemon's
// policy decide, and the answer goes back once per request id, over the
// stand-in serve child's permission endpoint.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "runtimes/opencode/jsonc.h"
#include "runtimes/opencode/opencode_runtime.h"
#include "runtimes/opencode/opencode_serve.h"
#include "runtimes/opencode/permission_rules.h"
#include "runtimes/test_util.h"

namespace runtimes {
namespace {

using namespace std::chrono_literals;

// Polls up to 200 times, 100ms apart, which is about 20s. It then checks once more so that a
// condition that became true during the last sleep still counts.
template <class F>
bool AnswersWithin20s(F cond) {
  for (int i = 0; i < 200 && !cond(); ++i) std::this_thread::sleep_for(100ms);
  return cond();
}

// Shapes a bash request the way the events carry it: the command is both the only pattern and the
// metadata command.
OpenCodePermissionAsk Bash(const std::string& command) {
  OpenCodePermissionAsk ask;
  ask.Permission = "bash";
  ask.Patterns = {command};
  ask.Metadata.Command = command;
  return ask;
}

// Any other kind, with optional patterns and no metadata command.
OpenCodePermissionAsk Kind(const std::string& kind, std::vector<std::string> patterns = {}) {
  OpenCodePermissionAsk ask;
  ask.Permission = kind;
  ask.Patterns = std::move(patterns);
  return ask;
}

// Decision order: a project ask pattern that matches rejects without asking the policy. Otherwise
// the policy decides, and "once" is the answer when it allows. Kinds the policy has no mapping
// for, edits without a path, and a null policy all give "once" without asking anything.
TEST(OpencodePermissionDecision, ProjectAskRulesFirstThenThePolicyThenOnce) {
  const std::string git_push_asks = R"({"permission":{"bash":{"git push":"ask","*":"allow"}}})";
  // The policy records a request with no command as "search" or "paths" by its Search flag, so
  // want_asked shows which shape reached it.
  std::vector<std::string> asked;  // what reached the policy
  const PermissionFunc allow_all = [&](const base::Context&, const permissions::Request& r) {
    asked.push_back(r.Command.empty() ? (r.Search ? "search" : "paths") : r.Command);
    return PermissionAnswer{true, ""};
  };
  const PermissionFunc refuse_all = [&](const base::Context&, const permissions::Request& r) {
    asked.push_back(r.Command.empty() ? (r.Search ? "search" : "paths") : r.Command);
    return PermissionAnswer{false, "no"};
  };
  struct Case {
    std::string name, jsonc, json;
    OpenCodePermissionAsk ask;
    PermissionFunc policy;
    std::string want;
    std::vector<std::string> want_asked;
  };
  // The trailing-comma case shows that a file that fails to parse adds no patterns, so the rm
  // command falls through to the policy and is allowed.
  const std::vector<Case> cases = {
      {"an ask pattern matching the command rejects without the policy", git_push_asks, "",
       Bash("git push origin main"), allow_all, "reject", {}},
      {"a command no ask pattern covers goes to the policy", git_push_asks, "", Bash("ls"), allow_all, "once", {"ls"}},
      {"the policy's refusal rejects", git_push_asks, "", Bash("ls"), refuse_all, "reject", {"ls"}},
      {"edit as the string ask covers every edit", "", R"({"permission":{"edit":"ask"}})",
       Kind("edit", {"src/a.cc"}), allow_all, "reject", {}},
      {"comments are removed, a // inside a string stays",
       "// project settings\n{\"$schema\":\"https://opencode.ai/config.json\", /* why */\n"
       "\"permission\":{\"bash\":{\"rm\":\"ask\"}}} // end",
       "", Bash("rm -rf build"), allow_all, "reject", {}},
      {"a file with a trailing comma gives no patterns", R"({"permission":{"bash":{"rm":"ask"},},})", "",
       Bash("rm -rf build"), allow_all, "once", {"rm -rf build"}},
      {"both files count", R"({"permission":{"bash":{"curl":"ask"}}})", R"({"permission":{"bash":{"rm":"ask"}}})",
       Bash("rm x"), allow_all, "reject", {}},
      {"deny and allow values are no ask patterns", R"({"permission":{"bash":{"rm":"deny","ls":"allow"}}})", "",
       Bash("rm x"), allow_all, "once", {"rm x"}},
      {"a wildcard pattern matches the request's patterns", R"({"permission":{"read":{"*.env":"ask"}}})", "",
       Kind("read", {"prod.env"}), allow_all, "reject", {}},
      {"a blank pattern matches nothing", R"({"permission":{"bash":{"  ":"ask"}}})", "", Bash("ls"), allow_all, "once",
       {"ls"}},
      {"websearch refused by the policy", "", "", Kind("websearch"), refuse_all, "reject", {"search"}},
      {"a kind the policy does not map is allowed once", "", "", Kind("todowrite", {"*"}), refuse_all, "once", {}},
      {"an edit without a path is allowed once", "", "", Kind("edit"), refuse_all, "once", {}},
      {"no permission function allows", "", "", Bash("rm -rf /"), nullptr, "once", {}},
  };
  // Each case gets a fresh directory with either, both or neither of opencode.jsonc and
  // opencode.json.
  for (const auto& c : cases) {
    TempDir dir;
    if (!c.jsonc.empty()) std::ofstream(dir.path() + "/opencode.jsonc") << c.jsonc;
    if (!c.json.empty()) std::ofstream(dir.path() + "/opencode.json") << c.json;
    // Cleared per case so a case's want_asked holds only its own calls.
    asked.clear();
    EXPECT_EQ(DecidePermission(base::Context::Background(), dir.path(), c.policy, c.ask), c.want) << c.name;
    EXPECT_EQ(asked, c.want_asked) << c.name;
  }
}

// ProjectAskPatterns merges both files' ask keys for one kind, sorted with duplicates removed.
// "rm" is in both files and appears once. An empty directory string or no files gives none.
TEST(OpencodePermissionDecision, ProjectPatternsAreReadAgainSortedAndUnique) {
  TempDir dir;
  EXPECT_TRUE(ProjectAskPatterns("", "bash").empty());
  EXPECT_TRUE(ProjectAskPatterns(dir.path(), "bash").empty());
  std::ofstream(dir.path() + "/opencode.jsonc") << R"({"permission":{"bash":{"rm":"ask","git push":"ask"}}})";
  std::ofstream(dir.path() + "/opencode.json") << R"({"permission":{"bash":{"rm":"ask","curl":"ask"}}})";
  EXPECT_EQ(ProjectAskPatterns(dir.path(), "bash"), (std::vector<std::string>{"curl", "git push", "rm"}));
  EXPECT_TRUE(ProjectAskPatterns(dir.path(), "edit").empty());
  // An edit of the project's file applies to the next request.
  std::ofstream(dir.path() + "/opencode.json") << R"({"permission":"ask"})";
  EXPECT_EQ(ProjectAskPatterns(dir.path(), "bash"), (std::vector<std::string>{"git push", "rm"}));
}

TEST(OpencodeGlobMatch, OneBackTrackPoint) {
  struct Case {
    const char *pattern, *text;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"a*c", "abc", true},
                                         {"a*c", "ac", true},
                                         {"a*c", "a*c", true},
                                         {"a*c", "abd", false},
                                         {"a?c", "abc", true},
                                         {"a?c", "ac", false},
                                         {"*b", "ab", true},
                                         {"*b", "a*b", true},
                                         // The pattern's star takes the text's star as a plain
                                         // byte, and no star is left to go back to.
                                         {"*b", "*ab", false},
                                         {"src/**", "src/a/b.cc", true},
                                         {"*", "", true},
                                         {"", "", true},
                                         {"", "a", false}})
    EXPECT_EQ(GlobMatch(c.pattern, c.text), c.want) << c.pattern << " vs " << c.text;
}

// Line comments are removed up to the newline, which stays. Block comments are removed whole, and
// an unclosed one runs to the end. Comment markers inside strings stay, even after an escaped
// quote. Trailing commas are left for the JSON parser.
TEST(OpencodeJSONC, CommentsGoStringsStay) {
  struct Case {
    const char *in, *want;
  };
  for (const Case& c : std::vector<Case>{
           {"{\"a\":1} // x", "{\"a\":1} \n"},
           {"// x\n{}", "\n{}"},
           {"{/* a */\"b\":\"c\"}", "{\"b\":\"c\"}"},
           {"{\"u\":\"http://x/*y*/\"}", "{\"u\":\"http://x/*y*/\"}"},
           {"{\"q\":\"a\\\"//b\"}", "{\"q\":\"a\\\"//b\"}"},
           {"[1,]", "[1,]"},
           {"{} /* open", "{} "},
       })
    EXPECT_EQ(StripJSONC(c.in), c.want) << c.in;
}

TEST(OpencodePermissionEvent, DecodesTheAskedProperties) {
  // Parses the properties object of a permission.asked event. Metadata members other than command,
  // such as description and n, are ignored.
  auto ev = ParsePermissionEvent(
      R"({"id":"per_1","sessionID":"ses_1","permission":"bash","patterns":["git push origin main"],)"
      R"("metadata":{"command":"git push origin main","description":"Push","n":3},"time":{"created":1}})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->ID, "per_1");
  EXPECT_EQ(ev->SessionID, "ses_1");
  EXPECT_EQ(ev->Ask.Permission, "bash");
  EXPECT_EQ(ev->Ask.Patterns, std::vector<std::string>{"git push origin main"});
  EXPECT_EQ(ev->Ask.Metadata.Command, "git push origin main");
  // A non-object, a mistyped id, patterns that are not a string array, or a non-string command
  // each give no event.
  for (const char* bad : {"[]", R"({"id":1})", R"({"patterns":"x"})", R"({"patterns":[1]})",
                          R"({"metadata":{"command":["ls"]}})", "not json"})
    EXPECT_FALSE(ParsePermissionEvent(bad)) << bad;
}

// The standalone runtime's serve session reads its requests on two
// streams: the run's event consumer and the permission responder.
class PermissionAnswers : public ::testing::Test {
 protected:
  TempDir dir;
  LogCapture logs;

  std::shared_ptr<runtimes::Runtime> Standalone(const std::vector<std::string>& events, const std::string& status) {
    std::ofstream(dir.path() + "/opencode.jsonc") << R"({"permission":{"bash":{"git push":"ask"}}})";
    std::ofstream out(dir.path() + "/events");
    out << "SLEEP 600\n";
    for (const auto& e : events) out << e << "\n";
    out.close();
    Config cfg;
    cfg.BinaryPath = std::string(CORUND_OPENCODE_FAKE) + "/opencode";
    cfg.WorkingDir = dir.path();
    cfg.Env["FAKE_RECORD_DIR"] = dir.path();
    cfg.Env["FAKE_EVENTS_FILE"] = dir.path() + "/events";
    cfg.Env["FAKE_PERMISSION_STATUS"] = status;
    cfg.Permission = [](const base::Context&, const permissions::Request&) { return PermissionAnswer{true, ""}; };
    auto rt = NewOpenCodeRuntime(cfg);
    EXPECT_TRUE(rt.ok()) << rt.error().Message();
    return rt.ok() ? *rt : nullptr;
  }
  // One server-sent "data:" line of a permission.asked event. "@SID@" is replaced with the run's
  // session id, as the expected answer "per_ses_a" for "per_@SID@" shows.
  static std::string Asked(const std::string& id, const std::string& session, const std::string& command) {
    return R"(data: {"type":"permission.asked","properties":{"id":")" + id + R"(","sessionID":")" + session +
           R"(","permission":"bash","patterns":[")" + command + R"("],"metadata":{"command":")" + command + R"("}}})";
  }
  std::string Answers() { return base::ReadFile(dir.path() + "/permissions").value_or(""); }
};

TEST_F(PermissionAnswers, EachIdIsAnsweredOnceWhicheverStreamSeesIt) {
  // per_push comes twice, and the events with an empty id or an empty session are not answered.
  // That is why exactly two lines are expected.
  auto rt = Standalone({Asked("per_push", "@SID@", "git push origin main"), Asked("per_ls", "@SID@", "ls"),
                     Asked("per_push", "@SID@", "git push origin main"), Asked("", "@SID@", "ls"),
                     Asked("per_nosession", "", "ls")},
                    "200");
  ASSERT_TRUE(rt);
  RunInput in;
  in.SessionID = "ses_p";
  auto run = rt->Start(base::Context::Background(), "run-p", in);
  ASSERT_TRUE(run.ok()) << run.error().Message();
  // The cast reaches Session(), which the Runtime interface does not expose.
  auto* own = dynamic_cast<OpenCodeRuntime*>(rt.get());
  ASSERT_TRUE(own && own->Session());
  ASSERT_TRUE(AnswersWithin20s([&] { return Answers().find("per_ls") != std::string::npos; })) << logs.Joined();
  std::this_thread::sleep_for(500ms);  // a second answer would come by now
  const std::string answers = Answers();
  EXPECT_EQ(std::count(answers.begin(), answers.end(), '\n'), 2) << answers;
  EXPECT_NE(answers.find("ses_p per_push {\"response\":\"reject\"}\n"), std::string::npos) << answers;
  EXPECT_NE(answers.find("ses_p per_ls {\"response\":\"once\"}\n"), std::string::npos) << answers;
  EXPECT_TRUE(logs.Contains("opencode_serve: permission request answered")) << logs.Joined();
  EXPECT_TRUE(logs.Contains("\"decision\":\"reject\"")) << logs.Joined();
  // Both streams read the child's events: the consumer and the responder.
  const std::string streams = base::ReadFile(dir.path() + "/event-requests").value_or("");
  EXPECT_EQ(std::count(streams.begin(), streams.end(), '\n'), 2) << streams;
  (void)(*run)->Cancel();
}

// A 204 counts as answered and a 404 is logged as a failure. In both cases the repeated per_x
// after the pause is not answered again, because the id stays claimed even when its answer failed.
TEST_F(PermissionAnswers, AFailedAnswerIsLoggedAndStaysClaimed) {
  struct Case {
    std::string status;
    bool fails;
  };
  for (const Case& c : std::vector<Case>{{"204", false}, {"404", true}}) {
    auto rt = Standalone({Asked("per_x", "@SID@", "ls"), "SLEEP 300", Asked("per_x", "@SID@", "ls")}, c.status);
    ASSERT_TRUE(rt);
    RunInput in;
    in.SessionID = "ses_" + c.status;
    auto run = rt->Start(base::Context::Background(), "run-" + c.status, in);
    ASSERT_TRUE(run.ok()) << run.error().Message();
    ASSERT_TRUE(AnswersWithin20s([&] { return Answers().find("ses_" + c.status + " per_x") != std::string::npos; }));
    std::this_thread::sleep_for(800ms);
    const std::string answers = Answers();
    // find and rfind agreeing means the line appears exactly once.
    EXPECT_EQ(answers.find("ses_" + c.status + " per_x"), answers.rfind("ses_" + c.status + " per_x"))
        << "answered once: " << answers;
    EXPECT_EQ(logs.Contains("opencode_serve: permission answer: unexpected status 404"), c.fails) << logs.Joined();
    EXPECT_EQ(logs.Contains("opencode_serve: permission answer failed"), c.fails) << logs.Joined();
    (void)(*run)->Cancel();
  }
}

// The daemon's one serve session is shared by the runs of every channel:
// each request is decided by the permission function of the run whose
// OpenCode session asked, and one from a session no open run owns is
// rejected without asking anyone.
TEST_F(PermissionAnswers, TheSharedSessionAsksForTheRunThatOwnsTheSession) {
  // The @SID@ event is expected once per session, while the orphan's session belongs to no run.
  std::ofstream(dir.path() + "/events") << "SLEEP 600\n"
                                        << Asked("per_@SID@", "@SID@", "ls @SID@") << "\n"
                                        << Asked("per_orphan", "ses_orphan", "rm -rf build") << "\n";
  // Permission functions are called from the serve session's stream threads, so the mutex guards
  // asked.
  std::mutex mu;
  std::vector<std::string> asked;  // "run-id command", as the run functions saw them
  Config cfg;
  cfg.BinaryPath = std::string(CORUND_OPENCODE_FAKE) + "/opencode";
  cfg.WorkingDir = dir.path();
  cfg.Env["FAKE_RECORD_DIR"] = dir.path();
  cfg.Env["FAKE_EVENTS_FILE"] = dir.path() + "/events";
  // Hands each run its own function that captures the run id. The answer then shows whose function
  // decided: run-a allows and run-b refuses.
  cfg.PermissionForRun = [&](const std::string& run_id) -> PermissionFunc {
    return [&, run_id](const base::Context&, const permissions::Request& r) {
      std::lock_guard lock(mu);
      asked.push_back(run_id + " " + r.Command);
      // The second channel's run refuses, so its answer shows whose
      // function decided.
      return PermissionAnswer{run_id == "run-a", run_id == "run-a" ? "" : "no"};
    };
  };
  auto serve = NewOpenCodeServeSession(base::Context::Background(), cfg);
  ASSERT_TRUE(serve.ok()) << serve.error().Message();
  std::vector<std::shared_ptr<RunHandle>> runs;
  for (const auto& [run_id, channel, session] : std::vector<std::array<std::string, 3>>{
           {"run-a", "chan-a", "ses_a"}, {"run-b", "chan-b", "ses_b"}}) {
    RunInput in;
    in.ChannelID = channel;
    in.SessionID = session;
    auto run = (*serve)->Start(base::Context::Background(), run_id, in);
    ASSERT_TRUE(run.ok()) << run.error().Message();
    runs.push_back(*run);
  }
  auto count = [&] {
    const std::string answers = Answers();
    return std::count(answers.begin(), answers.end(), '\n');
  };
  // Three answers are expected: one for each run's session and one for the orphan.
  ASSERT_TRUE(AnswersWithin20s([&] { return count() >= 3; })) << Answers() << logs.Joined();
  std::this_thread::sleep_for(500ms);  // a second answer to the orphan would come by now
  const std::string answers = Answers();
  EXPECT_EQ(count(), 3) << answers;
  EXPECT_NE(answers.find("ses_a per_ses_a {\"response\":\"once\"}\n"), std::string::npos) << answers;
  EXPECT_NE(answers.find("ses_b per_ses_b {\"response\":\"reject\"}\n"), std::string::npos) << answers;
  EXPECT_NE(answers.find("ses_orphan per_orphan {\"response\":\"reject\"}\n"), std::string::npos) << answers;
  {
    std::lock_guard lock(mu);
    // Sorted because the two runs' requests may be decided in either order. The orphan never
    // reaches any function.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"run-a ls ses_a", "run-b ls ses_b"}));
  }
  EXPECT_TRUE(logs.Contains("opencode_serve: permission request from a session no open run owns; rejected"))
      << logs.Joined();
  for (auto& run : runs) (void)run->Cancel();
  EXPECT_FALSE((*serve)->Shutdown(base::Context::Background()));
}

}  // namespace
}  // namespace runtimes
