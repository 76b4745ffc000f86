// Runs and the event stream against a stand-in serve child that plays
// scripted event lines when prompted: the stream's hygiene, how a run
// ends, aborts, the agent fallback and the stale watch.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "agentproto/run.h"
#include "base/files.h"
#include "runtimes/opencode/opencode_serve.h"
#include "runtimes/opencode/serve_channel.h"
#include "runtimes/test_util.h"

namespace runtimes {
namespace {

using namespace std::chrono_literals;

// Line builds one SSE data line by splicing the type and the raw props text into the JSON
// unescaped, so props must already be valid JSON text for the line to decode as an event.
std::string Line(const std::string& type, const std::string& props) {
  return R"(data: {"type":")" + type + R"(","properties":)" + props + "}";
}
// The text is spliced in unescaped, so a caller that wants quotes in the delta must escape them
// itself, as the finish-then-error test does with \" to carry a small JSON object.
std::string Delta(const std::string& text) {
  return Line("message.part.delta", R"({"sessionID":"@SID@","field":"text","delta":")" + text + R"("})");
}
// A step-finish part with reason "stop", which the translation maps to an idle notice plus
// run.finish ok, so every script ends its turn with this line.
const std::string kStop = Line("message.part.updated", R"({"sessionID":"@SID@","part":{"type":"step-finish","reason":"stop"}})");

// What Run collected: one summary line per event other than a token, every token delta joined into
// text, and the error Wait returned.
struct Drained {
  std::vector<std::string> events;
  std::string text;
  base::Error wait_err;
};

class StreamFixture : public ::testing::Test {
 protected:
  // Holds the events files and whatever the child records there; Aborts reads its "aborts" file.
  TempDir dir;
  LogCapture logs;
  // Atomic because the hook may still be called for a late event while the test body reads the
  // count.
  std::atomic<int> emits{0};
  // Only the SQText of the latest emit is kept; each call overwrites it.
  std::string emitted_sq;

  // Writes one events file per prompt and starts a session whose stand-in
  // plays them.
  std::shared_ptr<OpenCodeServeSession> Serve(const std::vector<std::vector<std::string>>& prompts,
                                              std::map<std::string, std::string> env = {}) {
    Config cfg;
    cfg.BinaryPath = std::string(CORUND_OPENCODE_FAKE) + "/opencode";
    cfg.WorkingDir = dir.path();
    // env comes by value, so the two keys set below replace any caller value under the same names.
    cfg.Env = std::move(env);
    cfg.Env["FAKE_RECORD_DIR"] = dir.path();
    std::string files;
    // Prompt i gets the file events-i, and the paths are joined with ';' into FAKE_EVENTS_FILE;
    // with two prompts the value reads "<dir>/events-0;<dir>/events-1", and the tests rely on each
    // Start playing the next file in that order.
    for (size_t i = 0; i < prompts.size(); ++i) {
      std::string path = dir.path() + "/events-" + std::to_string(i);
      std::ofstream out(path);
      // The consumer connects a moment after the child is ready.
      out << "SLEEP 600\n";
      for (auto& l : prompts[i]) out << l << "\n";
      files += (i ? ";" : "") + path;
    }
    cfg.Env["FAKE_EVENTS_FILE"] = files;
    // The hook returns an empty Error, so every emit it sees counts as succeeding.
    cfg.WorkerEmitHook = [this](const base::Context&, WorkerEmitData& data, const WorkerEmitContext&) {
      ++emits;
      emitted_sq = data.SQText;
      return base::Error();
    };
    auto serve = NewOpenCodeServeSession(base::Context::Background(), cfg);
    // EXPECT rather than ASSERT because this helper returns a value; a failed start gives nullptr,
    // which each test then stops on with ASSERT_TRUE(serve).
    EXPECT_TRUE(serve.ok()) << serve.error().Message();
    return serve.ok() ? *serve : nullptr;
  }

  // Starts one run, drains it, then waits for it; SessionID defaults to "ses_t", the id the abort
  // checks look for, and RoundID is always 7.
  Drained Run(OpenCodeServeSession& serve, RunInput in = {}) {
    if (in.SessionID.empty()) in.SessionID = "ses_t";
    in.RoundID = 7;
    Drained d;
    auto run = serve.Start(base::Context::Background(), "run-1", in);
    EXPECT_TRUE(run.ok()) << run.error().Message();
    if (!run.ok()) return d;
    // The loop ends when ReceiveFor yields nothing, either because the queue closed or because 30s
    // passed without an event.
    while (auto ev = (*run)->Events().ReceiveFor(30s)) {
      std::string line = (**ev).Type();
      // A summary line is the type followed by phase and detail, status, or message, which is why
      // tests can match prefixes like "run.finish ok" or "run.lifecycle idle Run completed".
      if (auto* lc = dynamic_cast<agentproto::RunLifecycle*>(ev->get())) line += " " + lc->Phase + " " + lc->Detail;
      if (auto* tok = dynamic_cast<agentproto::RunToken*>(ev->get())) d.text += tok->Delta;
      if (auto* fin = dynamic_cast<agentproto::RunFinish*>(ev->get())) line += " " + fin->Status;
      if (auto* err = dynamic_cast<agentproto::RunError*>(ev->get())) line += " " + err->Message;
      // Tokens only feed text; leaving them out of events keeps Count and events.back() about the
      // run's other events.
      if (!dynamic_cast<agentproto::RunToken*>(ev->get())) d.events.push_back(line);
    }
    d.wait_err = (*run)->Wait();
    return d;
  }

  // Gives the aborts file as recorded, one session id per line going by the "ses_t\n" checks;
  // empty while nothing has been written.
  std::string Aborts() {
    auto text = base::ReadFile(dir.path() + "/aborts");
    return text.ok() ? *text : "";
  }
  // Matches by prefix through rfind(prefix, 0) == 0, so "run.finish" counts a finish of any status
  // and "run.error" any error message.
  int Count(const Drained& d, const std::string& prefix) {
    return static_cast<int>(
        std::count_if(d.events.begin(), d.events.end(), [&](auto& e) { return e.rfind(prefix, 0) == 0; }));
  }
};

TEST_F(StreamFixture, SkipsWhatIsNotAnEventAndReadsOnPastAnOverLongLine) {
  // Each non-event line must be skipped: a [DONE] marker, blank data, a comment, an event: field
  // and broken JSON; the long line holds (1 << 20) + 100 = 1048676 characters after "data: ", over
  // the 1048576-byte limit the log names. FAKE_EVENT_FAIL_FIRST makes the first connection fail
  // with status 500.
  auto serve = Serve({{"data: [DONE]", "data:    ", ": a comment", "event: message", "data: {not json",
                       Delta("one "), "data: " + std::string((1 << 20) + 100, 'x'), Delta("two"), kStop}},
                     {{"FAKE_EVENT_FAIL_FIRST", "1"}});
  ASSERT_TRUE(serve);
  auto d = Run(*serve);
  EXPECT_EQ(d.text, "one two") << logs.Joined();
  EXPECT_EQ(Count(d, "run.finish ok"), 1);
  // The stream's last event is an idle notice after the finish, not the finish itself.
  EXPECT_EQ(d.events.back(), "run.lifecycle idle Run completed");
  EXPECT_TRUE(logs.Contains("opencode_serve: SSE consumer disconnected (unexpected status 500); reconnecting in 200ms"));
  EXPECT_TRUE(logs.Contains("opencode_serve: malformed SSE payload ("));
  EXPECT_TRUE(logs.Contains("opencode_serve: SSE line over 1048576 bytes; skipping it"));
  // The over-long line cost no reconnection.
  EXPECT_EQ(logs.Joined().find("SSE consumer disconnected (", logs.Joined().find("unexpected status 500") + 30),
            std::string::npos)
      << logs.Joined();
  // A run that ends with an ordinary finish posts no abort.
  EXPECT_EQ(Aborts(), "");
}

TEST_F(StreamFixture, AFinishThenAnErrorEndsTheRunOnceWithOneWorkerEmit) {
  // The delta's text is the JSON object {"s_q":"x"}, and the emit hook must see "x" as SQText, so
  // the worker emit reads the run's collected text.
  auto serve = Serve({{Delta(R"({\"s_q\":\"x\"})"), kStop,
                       Line("session.error", R"({"sessionID":"@SID@","error":{"name":"APIError","message":"late"}})")}});
  ASSERT_TRUE(serve);
  auto d = Run(*serve);
  EXPECT_EQ(Count(d, "run.finish"), 1) << ::testing::PrintToString(d.events);
  EXPECT_EQ(Count(d, "run.error"), 0) << ::testing::PrintToString(d.events);
  std::this_thread::sleep_for(300ms);  // the error line arrives after the finish
  // After the pause the late error has been read too; a count of 1 shows the error neither
  // re-ended the run nor emitted again.
  EXPECT_EQ(emits.load(), 1);
  EXPECT_EQ(emitted_sq, "x");
  EXPECT_FALSE(d.wait_err);
}

TEST_F(StreamFixture, AStatusThatGivesUpPostsOneAbortAndASessionErrorNone) {
  // The first prompt's status is a retry at attempt 5, which the translation turns into a give-up
  // error; the second prompt's session.error is a plain error.
  auto serve = Serve(
      {{Line("session.status", R"({"sessionID":"@SID@","status":{"type":"retry","attempt":5,"message":"Overloaded"}})")},
       {Line("session.error", R"({"sessionID":"@SID@","error":{"name":"APIError","message":"boom"}})")}});
  ASSERT_TRUE(serve);
  auto d = Run(*serve);
  EXPECT_EQ(Count(d, "run.error Overloaded (gave up after 5 attempts)"), 1) << ::testing::PrintToString(d.events);
  // Polls for up to 50 × 100ms = 5s, since the abort is posted apart from the event stream.
  for (int i = 0; i < 50 && Aborts().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Aborts(), "ses_t\n");
  // A second run on the same session; its plain session error must not post another abort, checked
  // after a pause below.
  auto second = Run(*serve);
  EXPECT_EQ(Count(second, "run.error APIError: boom"), 1) << ::testing::PrintToString(second.events);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Aborts(), "ses_t\n");
}

// A permission question is the daemon's to answer: a call let through by
// anyone else ends the run and its turn; a rejection (OpenCode rejects a
// session's other open questions with the first) does not.
TEST_F(StreamFixture, APermissionLetThroughByAnyoneButTheDaemonEndsTheRun) {
  // The first prompt carries a "reject" reply followed by a normal turn; the second carries a
  // "once" reply, which lets a call through.
  auto serve = Serve(
      {{Line("permission.replied", R"({"sessionID":"@SID@","requestID":"per_1","reply":"reject"})"), Delta("fine"),
        kStop},
       {Line("permission.replied", R"({"sessionID":"@SID@","requestID":"per_2","reply":"once"})"), Delta("late"),
        kStop}});
  ASSERT_TRUE(serve);
  auto rejected = Run(*serve);
  EXPECT_EQ(Count(rejected, "run.finish ok"), 1) << ::testing::PrintToString(rejected.events);
  EXPECT_EQ(Count(rejected, "run.error"), 0) << ::testing::PrintToString(rejected.events);
  auto foreign = Run(*serve);
  EXPECT_EQ(Count(foreign, "run.error opencode_serve: permission request \"per_2\" of this run was answered \"once\" "
                           "by someone other than the daemon; the run is stopped"),
            1)
      << ::testing::PrintToString(foreign.events);
  // No finish follows: the foreign reply ends the run with the error alone, though its script goes
  // on to a delta and a stop.
  EXPECT_EQ(Count(foreign, "run.finish"), 0) << ::testing::PrintToString(foreign.events);
  for (int i = 0; i < 50 && Aborts().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Aborts(), "ses_t\n");
}

TEST_F(StreamFixture, AnErrorNamingTheAgentIsLeftToTheFallback) {
  const std::string rejected =
      Line("session.error", R"({"sessionID":"@SID@","error":{"name":"UnknownError","data":{"message":"Agent not found: \"ghost\""}}})");
  // FAKE_PROMPT_STATUS and FAKE_PROMPT_BODY hold one entry per prompt, split on ';' like the
  // events files: the first prompt gets 500 with an UnknownError body while its stream names the
  // rejected agent, the second gets 200 with {} and plays a normal reply, all within one Run.
  auto serve = Serve({{rejected}, {Delta("fine"), kStop}},
                     {{"FAKE_PROMPT_STATUS", "500;200"},
                      {"FAKE_PROMPT_BODY", R"({"name":"UnknownError","data":{"message":"boom"}};{})"}});
  ASSERT_TRUE(serve);
  RunInput in;
  in.AgentSlug = "ghost";
  auto d = Run(*serve, in);
  EXPECT_EQ(d.text, "fine");
  EXPECT_EQ(Count(d, "run.error"), 0) << ::testing::PrintToString(d.events);
  EXPECT_EQ(Count(d, "run.lifecycle working agent ghost was rejected by the model runtime — this run continued as the "
                     "default agent"),
            1)
      << ::testing::PrintToString(d.events);
  EXPECT_EQ(Count(d, "run.finish ok"), 1);
  // The expected text escapes its quotes as \\\" because log records carry their lines as JSON
  // strings.
  EXPECT_TRUE(logs.Contains("deferring to the prompt degradation path (runID=run-1 agent=\\\"ghost\\\")"));
}

TEST_F(StreamFixture, ACancelBeforeTheEndAbortsTheTurnAndOneAfterItDoesNot) {
  // The first script sleeps 5000ms before anything, so the turn is still going when Cancel is
  // called.
  auto serve = Serve({{"SLEEP 5000"}, {Delta("done"), kStop}});
  ASSERT_TRUE(serve);
  RunInput in;
  in.SessionID = "ses_busy";
  auto run = serve->Start(base::Context::Background(), "run-c", in);
  ASSERT_TRUE(run.ok());
  EXPECT_FALSE((*run)->Cancel());
  // A second Cancel also returns no error, and still only one abort line is written for ses_busy.
  EXPECT_FALSE((*run)->Cancel());
  EXPECT_EQ((*run)->Wait().Message(), "context canceled");
  for (int i = 0; i < 50 && Aborts().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Aborts(), "ses_busy\n");

  in.SessionID = "ses_done";
  auto done = serve->Start(base::Context::Background(), "run-d", in);
  ASSERT_TRUE(done.ok()) << done.error().Message();
  // The empty body only drains the run, so Cancel below comes after the run has ended.
  while ((*done)->Events().ReceiveFor(30s)) {
  }
  EXPECT_FALSE((*done)->Cancel());
  std::this_thread::sleep_for(300ms);
  // Still a single line: the Cancel after the end posted nothing for ses_done.
  EXPECT_EQ(Aborts(), "ses_busy\n");
}

// The daemon ends a cancelled run's context before it cancels the handle,
// which cuts the prompt request that OpenCode 1.19.5 holds open for the
// whole turn; OpenCode goes on with the turn all the same, so the cut
// request aborts it (once, whoever comes first) and the run ends without
// an error of its own.
TEST_F(StreamFixture, ACutPromptRequestAbortsTheTurnOnce) {
  auto serve = Serve({{"SLEEP 5000"}});
  ASSERT_TRUE(serve);
  RunInput in;
  in.SessionID = "ses_cut";
  // The run gets its own cancellable context; cancel() cuts the prompt request while the script is
  // still sleeping.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto run = serve->Start(ctx, "run-cut", in);
  ASSERT_TRUE(run.ok());
  std::this_thread::sleep_for(300ms);  // the prompt request is under way
  cancel();
  std::vector<std::string> seen;
  while (auto ev = (*run)->Events().ReceiveFor(10s)) {
    // A null event ends the drain as well as an empty receive does.
    if (!*ev) break;
    seen.push_back((**ev).Type());
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "run.error"), 0) << ::testing::PrintToString(seen);
  // Cancel after the cut returns no error, and the abort it could post is not added to the one the
  // cut caused.
  EXPECT_FALSE((*run)->Cancel());
  for (int i = 0; i < 50 && Aborts().empty(); ++i) std::this_thread::sleep_for(100ms);
  // The extra pause gives a second abort time to appear before the file is checked for exactly one
  // line.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Aborts(), "ses_cut\n");
}

TEST_F(StreamFixture, ASilentRunIsEndedByTheStaleWatch) {
  // One prompt with an empty script: the run gets no events at all.
  auto serve = Serve({{}});
  ASSERT_TRUE(serve);
  // Shortened so the watch fires within about half a second instead of after the default silence;
  // the expected error text stays the same.
  serve->stale_poll = 50ms;
  serve->stale_silence = 400ms;
  auto d = Run(*serve);
  EXPECT_EQ(Count(d, "run.error opencode stopped answering: no events for 5 minutes, so the run was stopped"), 1)
      << ::testing::PrintToString(d.events);
  EXPECT_TRUE(logs.Contains("opencode_serve: run for sessionID=ses_t silent for "));
}

// A run's queue: an event waits for room while the reader is behind, and
// is dropped with one line when no room comes within the limit.
TEST(ServeChannelQueue, WaitsForRoomThenDrops) {
  LogCapture logs;
  // The last argument sizes the queue; going by the checks below, one event fills it, so "b" has
  // to wait for "a" to be taken.
  ServeChannel ch("run-q", RunInput{}, "", 1);
  // 2s is well over the reader's 200ms delay, so "b" gets room before the limit runs out.
  ch.send_limit = 2s;
  auto token = [](const std::string& text) {
    auto ev = std::make_unique<agentproto::RunToken>();
    ev->Delta = text;
    return ev;
  };
  ch.Send(token("a"));
  std::thread reader([&] {
    std::this_thread::sleep_for(200ms);
    auto first = ch.Queue().ReceiveFor(1s);
    EXPECT_TRUE(first && *first);
  });
  // Blocks in Send until the reader thread takes "a", then queues "b".
  ch.Send(token("b"));  // waits until the reader took "a"
  reader.join();
  // With the limit cut to 100ms and no reader, "c" finds no room and is dropped with one log line.
  ch.send_limit = 100ms;
  ch.Send(token("c"));  // the queue holds "b": no room within the limit
  EXPECT_TRUE(logs.Contains("opencode_serve: event channel full for runID=run-q — dropping *agentproto.RunToken"))
      << logs.Joined();
  auto next = ch.Queue().ReceiveFor(1s);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(dynamic_cast<agentproto::RunToken&>(**next).Delta, "b");
  // Nothing follows "b": the dropped "c" was not queued later.
  EXPECT_FALSE(ch.Queue().TryReceive());
}

}  // namespace
}  // namespace runtimes
