// Answers and typing against the test host: what the host receives, how a
// failure reads, round holding and publishing, and what the log keeps.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <mutex>

#include "agentproto/global_agent.h"
#include "base/files.h"
#include "base/json.h"
#include "chatbridge/run_records.h"
#include "daemon/daemon.h"
#include "global/reply.h"
#include "observability/logger.h"
#include "runtimes/edited_files.h"
#include "testhost/testhost.h"

namespace global {
namespace {

// A fresh folder, removed with everything in it at the end of the test.
class ScratchDir {
 public:
  // mkdtemp fills in the trailing XXXXXX of the buffer and creates the folder; it returns that
  // same stack buffer, so the name is copied into path_ before t goes out of scope.
  ScratchDir() {
    char t[] = "/tmp/reply-test-XXXXXX";
    path_ = ::mkdtemp(t);
  }
  ~ScratchDir() {
    // The error_code overload of remove_all keeps a failed removal from throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using namespace std::chrono_literals;
using corund::daemon::Daemon;
using testhost::Json;

// The longest a test waits for the host to see one request.
constexpr auto kWait = std::chrono::milliseconds(10000);

class ReplyTest : public ::testing::Test {
 protected:
  // Each test starts with a host whose agent-message route answers 201, a daemon pointed at its
  // websocket with bearer "bearer-1", and every log line captured in log_.
  void SetUp() override {
    auto h = testhost::TestHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    host_ = std::move(*h);
    // This is only the default answer; tests that need failures script or route the same path
    // again.
    host_->Script("POST", "/api/chat/channels/{channel}/messages/agent", testhost::Response::Json(201, {{"id", "m"}}));
    d_.Host = "ws://127.0.0.1:" + std::to_string(host_->Port()) + "/api/internal/corund/connect";
    d_.Bearer.Store("bearer-1");
    // HostSettings reads the bearer each time it is called, so storing a new bearer later, as the
    // typing test does with an empty one, changes what the following calls see.
    d_.HostSettings = [this] {
      corund::daemon::HostView v;
      v.RestBase = host_->URL();
      v.Bearer = d_.Bearer.Load();
      v.SessionCookie = "cookie-1";
      return v;
    };
    observability::Logger::Options o;
    // Log lines can arrive from other threads, so appends and Log() share log_mu_.
    o.sinks.push_back([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_.append(line);
    });
    d_.Logger = std::make_shared<observability::Logger>(o);
  }

  // Agent and channel are fixed, so every reply lands on the ch-1 path that Posts() filters on;
  // the thread is set only when one is given, otherwise Context.Thread stays at its default.
  std::shared_ptr<agentproto::GlobalAgentInvoke> Invoke(const std::string& run, int64_t round = 0,
                                                        const std::string& thread = "") {
    auto inv = std::make_shared<agentproto::GlobalAgentInvoke>();
    inv->RunID = run;
    inv->GlobalAgentID = "agent-1";
    inv->ChannelID = "ch-1";
    inv->RoundID = round;
    if (!thread.empty()) inv->Context.Thread = agentproto::ThreadRef{thread, ""};
    return inv;
  }
  // Keeps only the agent-message posts for ch-1, leaving out typing calls and anything else the
  // host saw.
  std::vector<testhost::Request> Posts() {
    std::vector<testhost::Request> out;
    for (auto& r : host_->Requests())
      if (r.path == "/api/chat/channels/ch-1/messages/agent") out.push_back(r);
    return out;
  }
  std::string Log() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return log_;
  }

  std::unique_ptr<testhost::TestHost> host_;
  Daemon d_;
  std::mutex log_mu_;
  std::string log_;
};

// Two cases: with no thread and no tracker the body has edited_files null and no thread_id; with
// thread "th-9" and a tracker that recorded nothing it has an empty array and the thread id.
TEST_F(ReplyTest, PostCarriesTheRunTheAgentAndItsHeaders) {
  ScratchDir dir;
  auto empty_tracker = std::make_shared<runtimes::EditedFilesTracker>(dir.path());
  struct Case {
    std::string thread;
    std::shared_ptr<runtimes::EditedFilesTracker> tracker;
    Json want_files;
  };
  std::vector<Case> cases;
  cases.push_back({"", nullptr, Json(nullptr)});
  cases.push_back({"th-9", empty_tracker, Json::array()});
  int n = 0;
  for (const auto& c : cases) {
    auto inv = Invoke("run-" + std::to_string(++n), 0, c.thread);
    // PostReply returns a base::Error that tests false on success.
    ASSERT_FALSE(PostReply(d_, *inv, "hello there", c.tracker));
    // Both cases post to the same path, so the request is matched by its run id in the body.
    auto req = host_->WaitRequest(
        [&](const testhost::Request& r) { return r.body.find(inv->RunID) != std::string::npos; }, kWait);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->method, "POST");
    EXPECT_EQ(req->Header("authorization"), "Bearer bearer-1");
    EXPECT_EQ(req->Header("x-session-cookie"), "cookie-1");
    EXPECT_EQ(req->Header("content-type"), "application/json");
    auto body = Json::parse(req->body);
    Json want = {{"agent_run_id", inv->RunID},
                 {"content", "hello there"},
                 {"edited_files", c.want_files},
                 {"global_agent_id", "agent-1"}};
    if (!c.thread.empty()) want["thread_id"] = c.thread;
    // Whole-body equality, so any extra field the reply adds fails the case.
    EXPECT_EQ(body, want);
  }
}

TEST_F(ReplyTest, EditedFilesGoToTheHostButTheirContentsNeverToTheLog) {
  ScratchDir dir;
  const std::string secret_file = dir.path() + "/.env";
  ASSERT_FALSE(base::WriteFileAtomic(secret_file, "SECRET=hunter2\n"));
  auto tracker = std::make_shared<runtimes::EditedFilesTracker>(dir.path());
  runtimes::KnownImages images;
  images.before = "";
  images.after = "SECRET=hunter2\n";
  // The tracker records a write call with its arguments, result "ok" and the known before and
  // after images, so the post carries the whole after_content.
  tracker->RecordCall("write", Json({{"file_path", secret_file}, {"content", "SECRET=hunter2\n"}}).dump(), "ok",
                      images);
  auto inv = Invoke("run-files");
  ASSERT_FALSE(PostReply(d_, *inv, "done", tracker));
  auto req = host_->WaitRequest(testhost::PathIs("/api/chat/channels/ch-1/messages/agent"), kWait);
  ASSERT_TRUE(req);
  auto files = Json::parse(req->body)["edited_files"];
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["after_content"], "SECRET=hunter2\n");

  // The log has to mention the edited file, the body and a hash of the contents, but never the
  // contents themselves.
  std::string log = Log();
  EXPECT_NE(log.find("postReply edited_file"), std::string::npos) << log;
  EXPECT_NE(log.find("postReply body"), std::string::npos) << log;
  EXPECT_NE(log.find("after_sha256"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
}

// The host answers 500 with three spaces and 3000 x's; the error keeps the status prefix and only
// 1021 x's, so the leading blanks are dropped and the rest is cut.
TEST_F(ReplyTest, HostErrorIsOneTrimmedKilobyte) {
  host_->Script("POST", "/api/chat/channels/{channel}/messages/agent",
                testhost::Response::Text(500, "   " + std::string(3000, 'x')));
  base::Error err = PostReply(d_, *Invoke("run-500"), "hi", nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "postReply 500: " + std::string(1021, 'x'));
}

TEST_F(ReplyTest, CreatedTaskBlocksAreAddedOnce) {
  chatbridge::CreatedTask t;
  t.ID = "task-1";
  t.Title = "Fix <login>";
  d_.Runs().ChatRuns = std::make_shared<chatbridge::RunRecords>();
  d_.Runs().ChatRuns->RecordCreatedTask("run-tasks", t);
  auto inv = Invoke("run-tasks");
  ASSERT_FALSE(PostReply(d_, *inv, "On it.  \n", nullptr));
  ASSERT_FALSE(PostReply(d_, *inv, "Again.", nullptr));
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(Json::parse(posts[0].body)["content"],
            "On it.\n\n<zt_task_created>{\"task_id\":\"task-1\",\"title\":\"Fix \\u003clogin\\u003e\"}"
            "</zt_task_created>");
  EXPECT_EQ(Json::parse(posts[1].body)["content"], "Again.");
}

TEST_F(ReplyTest, RoundRepliesAreHeldUntilTheRoundEnds) {
  // Outside rounds: posted at once; a worker record posts its public text.
  ASSERT_FALSE(PostOrHoldReply(&d_, Invoke("r0"), "thinking...\n{\"s_q\":\"q\",\"m_pub\":\"Public.\"}", nullptr, -1));
  // The text is a preamble followed by a JSON record with s_q and m_pub; only m_pub, "Public.",
  // was posted.
  ASSERT_EQ(Posts().size(), 1u);
  EXPECT_EQ(Json::parse(Posts()[0].body)["content"], "Public.");

  // In round 5 at generation 2: held under the current generation.
  d_.Runs().RoundReplies.ObserveGeneration(5, 2);
  // m_pub is empty here, so the whole raw text is what gets held and later published unchanged.
  ASSERT_FALSE(PostOrHoldReply(&d_, Invoke("r1", 5), "{\"s_q\":\"q\",\"m_pub\":\"\"} whole", nullptr, -1));
  // Held, not posted: round 5 holds one reply and the post count is still 1.
  EXPECT_EQ(d_.Runs().RoundReplies.Count(5), 1);
  EXPECT_EQ(Posts().size(), 1u);
  EXPECT_NE(Log().find("global_agent.reply_held"), std::string::npos);

  agentproto::GlobalAgentRoundDone done;
  done.RoundID = 5;
  done.Reason = "converged";
  // Publishing round 5 posts the held reply under its own run id r1, and logs it.
  PublishRoundReplies(&d_, &done);
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(Json::parse(posts[1].body)["content"], "{\"s_q\":\"q\",\"m_pub\":\"\"} whole");
  EXPECT_EQ(Json::parse(posts[1].body)["agent_run_id"], "r1");
  EXPECT_NE(Log().find("global_agent.reply_published"), std::string::npos);

  // After the round ended a late reply goes out at once.
  ASSERT_FALSE(PostOrHoldReply(&d_, Invoke("r2", 5), "late", nullptr, 1));
  // The late reply was posted at once, bringing the count to 3.
  EXPECT_EQ(Posts().size(), 3u);
  // Nothing at all without a daemon or a record.
  EXPECT_FALSE(PostOrHoldReply(nullptr, Invoke("r3"), "x", nullptr, -1));
  EXPECT_FALSE(PostOrHoldReply(&d_, nullptr, "x", nullptr, -1));
  EXPECT_EQ(Posts().size(), 3u);
}

TEST_F(ReplyTest, PublishGoesOnAfterAFailedPost) {
  // Bodies containing "bad" get 502 and all others 200, so one held reply fails while the other
  // succeeds.
  host_->Route("POST", "/api/chat/channels/{channel}/messages/agent", [](const testhost::Request& r) {
    return r.body.find("bad") != std::string::npos ? testhost::Response::Text(502, "down")
                                                   : testhost::Response::Json(200, {});
  });
  ASSERT_FALSE(PostOrHoldReply(&d_, Invoke("bad", 6), "bad", nullptr, 0));
  auto other = Invoke("good", 6);
  other->GlobalAgentID = "agent-2";
  ASSERT_FALSE(PostOrHoldReply(&d_, other, "good", nullptr, 0));
  agentproto::GlobalAgentRoundDone done;
  done.RoundID = 6;
  PublishRoundReplies(&d_, &done);
  // Both posts reach the host; the failed one does not stop the good one from going out after it.
  EXPECT_EQ(Posts().size(), 2u);
  EXPECT_NE(Log().find("global_agent.reply_publish_failed"), std::string::npos);
  // The failure is logged together with the host's status and its text.
  EXPECT_NE(Log().find("postReply 502: down"), std::string::npos);
}

// Showing posts to typing/agent and hiding sends DELETE. The DELETE is scripted to fail, and
// NotifyTypingIn returns nothing, so the failure reaches no caller.
TEST_F(ReplyTest, TypingShowsAndHidesTheIndicator) {
  host_->Script("POST", "/api/chat/channels/{channel}/typing/agent", testhost::Response::Json(200, {}));
  host_->Script("DELETE", "/api/chat/channels/{channel}/typing/agent", testhost::Response::Text(500, "ignored"));
  NotifyTypingIn(d_, "ch-1", "th-1", "agent-1", true);
  // An empty thread leaves thread_id out of the body, as the DELETE check below shows.
  NotifyTypingIn(d_, "ch-1", "", "agent-1", false);
  NotifyTypingIn(d_, "", "", "agent-1", true);  // no channel: nothing
  std::vector<testhost::Request> typing;
  for (auto& r : host_->Requests())
    if (r.path == "/api/chat/channels/ch-1/typing/agent") typing.push_back(r);
  ASSERT_EQ(typing.size(), 2u);
  EXPECT_EQ(typing[0].method, "POST");
  EXPECT_EQ(Json::parse(typing[0].body), Json({{"global_agent_id", "agent-1"}, {"thread_id", "th-1"}}));
  EXPECT_EQ(typing[0].Header("x-session-cookie"), "cookie-1");
  EXPECT_EQ(typing[1].method, "DELETE");
  EXPECT_EQ(Json::parse(typing[1].body), Json({{"global_agent_id", "agent-1"}}));

  // These two typing calls were the only requests so far, so a total of 2 shows that nothing was
  // sent with an empty bearer.
  d_.Bearer.Store("");  // no bearer: nothing
  NotifyTypingIn(d_, "ch-1", "", "agent-1", true);
  EXPECT_EQ(host_->Requests().size(), 2u);
}

// Text added under each part id is collected. Reply is the text of the part started last: B starts
// after A, so A's later text does not count, and the unnamed part never competes. Reply keeps the
// blanks; Len counts the trimmed 17 characters.
TEST(ReplyText, TheLastPartStartedIsTheAnswer) {
  replyText r;
  r.add("loose ", "");
  r.add("Let me look.", "A");
  r.add("  The answer", "B");
  r.add(" More of A.", "A");
  r.add(" is 42.  ", "B");
  EXPECT_EQ(r.Reply(), "  The answer is 42.  ");
  EXPECT_EQ(r.Len(), std::string("The answer is 42.").size());
  auto s = r.Stats();
  // Only the named parts A and B count. totalBytes adds up every piece, loose text included:
  // 6+12+12+11+9 = 50.
  EXPECT_EQ(s.parts, 2u);
  EXPECT_EQ(s.totalBytes, std::string("loose Let me look. More of A.  The answer is 42.  ").size());
  EXPECT_EQ(s.replyBytes, r.Reply().size());

  // With only unnamed text, Reply returns it untouched, while Len trims it to 0 and totalBytes
  // still counts its 3 bytes.
  replyText blank;
  blank.add(" \n\t", "");
  EXPECT_EQ(blank.Reply(), " \n\t");
  EXPECT_EQ(blank.Len(), 0u);
  EXPECT_EQ(blank.Stats().totalBytes, 3u);
}

TEST(WorkerSystemPrompt, RoundFillsAndOutsideRoundsKeeps) {
  // Every {round_id} is filled in. A non-empty base prompt goes first with a blank line before the
  // round text; with round 0 or an empty template the base prompt is returned alone.
  EXPECT_EQ(workerSystemPrompt("", "Round {round_id}: emit. ({round_id})", 7), "Round 7: emit. (7)");
  EXPECT_EQ(workerSystemPrompt("Be brief.", "Round {round_id}", 7), "Be brief.\n\nRound 7");
  EXPECT_EQ(workerSystemPrompt("Be brief.", "Round {round_id}", 0), "Be brief.");
  EXPECT_EQ(workerSystemPrompt("Be brief.", "", 7), "Be brief.");
}

}  // namespace
}  // namespace global
