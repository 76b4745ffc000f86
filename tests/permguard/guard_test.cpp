/*
 * Runs Guard::Check end to end against a scripted local test host and a temporary home and data
 * folder. A request is either settled locally, allowed or blocked without any network call, or
 * needs the user's OK. For an OK, the guard posts a question to the chat host and writes an
 * open-question file into the approvals folder for the desktop to answer. It then polls the host's
 * await endpoint until an answer, the timeout, the end of the run or cancellation. Desktop answers
 * and abandoned waits are reported back through the answer endpoint, and an always answer is
 * stored in the policy file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/sync.h"
#include "permguard/guard.h"
#include "permissions/open_question.h"
#include "testhost/testhost.h"

namespace permguard {
namespace {

using namespace std::chrono_literals;
using testhost::Json;

// Route patterns with a {channel} placeholder are used to script the host, while kAnswerPath is
// the concrete path for chan-1 used to match sent requests.
const char* kAsk = "/api/chat/channels/{channel}/agent-question-ask";
const char* kAwait = "/api/chat/channels/{channel}/agent-question-await";
const char* kAnswer = "/api/chat/channels/{channel}/agent-question-answer";
const std::string kAnswerPath = "/api/chat/channels/chan-1/agent-question-answer";

class PermGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = base::TempDir() + "/permguard-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    auto host = testhost::TestHost::Start();
    ASSERT_TRUE(host.ok()) << host.error().Message();
    host_ = std::move(*host);
    // By default the ask and answer calls succeed and the await call stays pending. A Check
    // therefore waits until a test rescripts the await or answers through the approvals folder.
    host_->Script("POST", kAsk, testhost::Response::Json(200, {{"ok", true}}));
    host_->Script("POST", kAnswer, testhost::Response::Json(200, {{"ok", true}}));
    host_->Script("GET", kAwait, testhost::Response::Json(200, {{"status", "pending"}}));

    guard_.Home = root_ + "/home";
    guard_.DataDir = root_ + "/data";
    // Short pauses keep polling quick, and the 60 s ask timeout is long enough that only TimesOut
    // reaches its own shorter limit.
    guard_.Tick = 50ms;
    guard_.PollPause = 50ms;
    guard_.RetryPause = 50ms;
    guard_.AskTimeout = 60s;

    who_.RunID = "run-1";
    who_.ChannelID = "chan-1";
    who_.GlobalAgentID = "ga-1";
    who_.AgentName = "Ada";
    // Requests go to the test host's address, and the Bearer value is sent as the authorization
    // header.
    who_.HostBaseURL = host_->URL();
    who_.Bearer = "tok";
  }
  void TearDown() override {
    // The host is stopped before its folder is removed.
    host_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // A git push needs the user's OK in every test below, unlike ls.
  permissions::Request Push() {
    permissions::Request r;
    r.Dir = guard_.Home + "/proj";
    r.Command = "git push origin main";
    return r;
  }

  std::vector<std::string> Approvals() const {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload turns a missing approvals folder into an empty list instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(guard_.ApprovalsDir(), ec))
      names.push_back(e.path().filename().string());
    return names;
  }

  // Waits (generously) for the open question file and returns its id.
  std::string WaitForQuestion() const {
    // Polls for up to 2000 × 10 ms, about 20 s. It returns the first .json file name without the
    // extension, or an empty string.
    for (int i = 0; i < 2000; ++i) {
      for (const auto& n : Approvals())
        if (n.size() > 5 && n.substr(n.size() - 5) == ".json") return n.substr(0, n.size() - 5);
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }

  std::vector<testhost::Request> RequestsTo(const std::string& suffix) const {
    std::vector<testhost::Request> out;
    for (const auto& r : host_->Requests())
      if (r.path.size() >= suffix.size() && r.path.substr(r.path.size() - suffix.size()) == suffix) out.push_back(r);
    return out;
  }

  std::string root_;
  std::unique_ptr<testhost::TestHost> host_;
  Guard guard_;
  Who who_;
};

TEST_F(PermGuard, AllowAndBlockNeverReachTheHost) {
  permissions::Request ls;
  ls.Dir = guard_.Home + "/proj";
  ls.Command = "ls -la";
  // ls in the project is allowed locally with no reason, while a key file under ~/.ssh is blocked
  // with a reason naming both the file and the blocked folder.
  Verdict allowed = guard_.Check({}, who_, ls);
  EXPECT_TRUE(allowed.allowed);
  EXPECT_EQ(allowed.reason, "");

  permissions::Request key;
  key.Paths = {guard_.Home + "/.ssh/id_ed25519"};
  Verdict blocked = guard_.Check({}, who_, key);
  EXPECT_FALSE(blocked.allowed);
  EXPECT_EQ(blocked.reason, "Not allowed on this computer: " + guard_.Home +
                                "/.ssh/id_ed25519 — it is in a blocked folder (" + guard_.Home +
                                "/.ssh). The user sets this in the Kelvane app (Settings → Permissions). Don't try "
                                "another way around it; tell the user what you needed and why.");
  // Neither verdict reaches the host or creates the approvals folder.
  EXPECT_TRUE(host_->Requests().empty());
  EXPECT_FALSE(base::FileExists(guard_.ApprovalsDir()));
}

TEST_F(PermGuard, NoChatToAskIn) {
  // An empty channel, "." and ".." all count as no chat, and the push is refused without any
  // request.
  for (std::string channel : {"", ".", ".."}) {
    Who who = who_;
    who.ChannelID = channel;
    Verdict v = guard_.Check({}, who, Push());
    EXPECT_FALSE(v.allowed);
    EXPECT_EQ(v.reason,
              "This needs the user's OK (run git push origin main), but there is no chat to ask in, so it was not "
              "done. Tell the user what you needed.");
  }
  EXPECT_TRUE(host_->Requests().empty());
}

TEST_F(PermGuard, AnsweredOnTheHost) {
  // The host reports the answer once, so the push is allowed and its decision action is push.
  host_->Script("GET", kAwait, testhost::Response::Json(200, {{"status", "answered"}, {"selected", {"once"}}}));
  Verdict v = guard_.Check({}, who_, Push());
  EXPECT_TRUE(v.allowed);
  EXPECT_EQ(v.decision.Action, "push");

  auto asks = RequestsTo("/agent-question-ask");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].path, "/api/chat/channels/chan-1/agent-question-ask");
  EXPECT_EQ(asks[0].Header("authorization"), "Bearer tok");
  EXPECT_EQ(asks[0].Header("content-type"), "application/json");
  Json block = Json::parse(asks[0].body);
  const std::string qid = block["block"]["questions"][0]["id"];
  // The question id is "perm-" plus 12 more characters, 17 in all, and the block id is "block-"
  // followed by it.
  EXPECT_EQ(qid.size(), 17u);
  EXPECT_EQ(qid.rfind("perm-", 0), 0u);
  EXPECT_EQ(block["runId"], "run-1");
  EXPECT_EQ(block["globalAgentId"], "ga-1");
  EXPECT_EQ(block["async"], true);
  EXPECT_EQ(block["block"]["id"], "block-" + qid);
  EXPECT_EQ(block["block"]["title"], "🔐 Permission");
  EXPECT_EQ(block["block"]["runId"], "run-1");
  const Json& q = block["block"]["questions"][0];
  EXPECT_EQ(q["prompt"], "Ada wants to run git push origin main (it pushes code).");
  EXPECT_EQ(q["selection"], "single");
  // The always option's description names the key that would be remembered.
  EXPECT_EQ(q["options"], Json::parse(R"([{"value":"once","label":"Allow once"},
      {"value":"always","label":"Always allow","description":"Don't ask again for any git push command"},
      {"value":"deny","label":"Deny"}])"));

  auto awaits = RequestsTo("/agent-question-await");
  ASSERT_FALSE(awaits.empty());
  // The await query carries the question id, the run id and wait=45.
  EXPECT_EQ(awaits[0].target,
            "/api/chat/channels/chan-1/agent-question-await?questionId=" + qid + "&runId=run-1&wait=45");
  EXPECT_EQ(awaits[0].Header("authorization"), "Bearer tok");
  // The host already knows the answer: nothing is settled.
  EXPECT_TRUE(RequestsTo("/agent-question-answer").empty());
  EXPECT_TRUE(Approvals().empty());
}

TEST_F(PermGuard, HostDenialAndSkips) {
  // A deny, a skip and an answer with nothing selected all produce the same "said no" reason.
  const std::pair<Json, bool> replies[] = {
      {{{"status", "answered"}, {"selected", {"deny"}}}, false},
      {{{"status", "skipped"}}, false},
      {{{"status", "answered"}}, false},
  };
  for (const auto& [reply, allowed] : replies) {
    host_->Script("GET", kAwait, testhost::Response::Json(200, reply));
    Verdict v = guard_.Check({}, who_, Push());
    EXPECT_EQ(v.allowed, allowed) << reply.dump();
    EXPECT_EQ(v.reason,
              "The user said no to: run git push origin main. Don't try another way around it; carry on without it "
              "or tell the user what you needed.");
  }
}

TEST_F(PermGuard, AnsweredOnTheDesktopWithAlways) {
  const auto asked = base::Time::FromUnix(1700000000);
  // A fixed clock makes AskedAt exact and ExpiresAt exactly AskedAt plus the 60 s AskTimeout.
  guard_.Now = [asked] { return asked; };
  Verdict v;
  base::Signal done;
  // Check blocks while it waits, so it runs on its own thread and the test answers through the
  // file.
  std::thread checker([&] {
    v = guard_.Check({}, who_, Push());
    done.Raise();
  });
  const std::string id = WaitForQuestion();
  ASSERT_FALSE(id.empty());
  auto file = base::ReadFile(guard_.ApprovalsDir() + "/" + id + ".json");
  ASSERT_TRUE(file.ok());
  permissions::OpenQuestion q;
  ASSERT_FALSE(base::json::Unmarshal(*file, q));
  EXPECT_EQ(q.Agent, "Ada");
  EXPECT_EQ(q.What, "run git push origin main");
  EXPECT_EQ(q.Why, "pushes code");
  EXPECT_EQ(q.Action, "push");
  EXPECT_EQ(q.Key, "git push");
  EXPECT_EQ(q.ChannelID, "chan-1");
  EXPECT_EQ(q.AskedAt, asked);
  EXPECT_EQ(q.ExpiresAt, asked.Add(60s));
  EXPECT_EQ(q.Always, "Don't ask again for any git push command");

  // WriteAnswer is falsy on success; the guard picks the answer up on its next poll.
  ASSERT_FALSE(permissions::WriteAnswer(guard_.ApprovalsDir(), id, "always"));
  ASSERT_TRUE(done.WaitFor(30s));
  checker.join();
  EXPECT_TRUE(v.allowed);

  auto settle = host_->WaitRequest(testhost::PathIs(kAnswerPath), 10s);
  ASSERT_TRUE(settle.has_value());
  // A desktop answer is reported back to the host as answered, with the chosen option.
  EXPECT_EQ(Json::parse(settle->body),
            Json::parse(R"({"runId":"run-1","responses":[{"questionId":")" + id +
                        R"(","status":"answered","selected":["always"]}]})"));
  auto policy = permissions::Load(guard_.PolicyPath());
  ASSERT_TRUE(policy.ok());
  // The stored rule holds the action and the key "git push", not the full command.
  EXPECT_EQ(policy->Always, (std::vector<permissions::AlwaysRule>{{"push", "git push"}}));
  EXPECT_TRUE(Approvals().empty());

  // Remembered: the next push is allowed without a question.
  size_t before = host_->Requests().size();
  // With the rule stored, a second push makes no host requests at all.
  EXPECT_TRUE(guard_.Check({}, who_, Push()).allowed);
  EXPECT_EQ(host_->Requests().size(), before);
}

TEST_F(PermGuard, AlwaysFromTheHostRemembersTheExactCommandOfSeveralPrograms) {
  host_->Script("GET", kAwait, testhost::Response::Json(200, {{"status", "answered"}, {"selected", {"always"}}}));
  permissions::Request r = Push();
  // With several programs in one command, the key is the whole command with runs of spaces
  // collapsed: "npm install  && git push" becomes "npm install && git push".
  r.Command = "npm install  && git push";
  EXPECT_TRUE(guard_.Check({}, who_, r).allowed);
  auto policy = permissions::Load(guard_.PolicyPath());
  ASSERT_TRUE(policy.ok());
  EXPECT_EQ(policy->Always, (std::vector<permissions::AlwaysRule>{{"push", "npm install && git push"}}));
}

TEST_F(PermGuard, TimesOut) {
  guard_.AskTimeout = 1s;
  Verdict v = guard_.Check({}, who_, Push());
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.reason,
            "No one answered the request to run git push origin main within 10 minutes, so it was not done. Don't "
            "try another way around it; tell the user what you needed.");
  auto settle = host_->WaitRequest(testhost::PathIs(kAnswerPath), 10s);
  ASSERT_TRUE(settle.has_value());
  Json body = Json::parse(settle->body);
  // A timed-out question is cancelled with reason timeout and carries no selected field.
  EXPECT_EQ(body["responses"][0]["status"], "cancelled");
  EXPECT_EQ(body["responses"][0]["reason"], "timeout");
  EXPECT_FALSE(body["responses"][0].contains("selected"));
  EXPECT_TRUE(Approvals().empty());
}

TEST_F(PermGuard, RunThatEnds) {
  std::atomic<bool> alive{true};
  // Once Live returns false for the run, the wait ends as a "said no" denial and is settled with
  // reason run_ended.
  guard_.Live = [&](const std::string& run) { return run == "run-1" && alive.load(); };
  Verdict v;
  std::thread checker([&] { v = guard_.Check({}, who_, Push()); });
  ASSERT_FALSE(WaitForQuestion().empty());
  alive = false;
  checker.join();
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.reason.rfind("The user said no to: run git push origin main.", 0), 0u) << v.reason;
  auto settle = host_->WaitRequest(testhost::PathIs(kAnswerPath), 10s);
  ASSERT_TRUE(settle.has_value());
  EXPECT_EQ(Json::parse(settle->body)["responses"][0]["reason"], "run_ended");
  EXPECT_TRUE(Approvals().empty());
}

TEST_F(PermGuard, CallerContextEnds) {
  // Cancelling the caller's context ends the wait the same way and also reports run_ended.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Verdict v;
  std::thread checker([&, ctx = ctx] { v = guard_.Check(ctx, who_, Push()); });
  ASSERT_FALSE(WaitForQuestion().empty());
  cancel();
  checker.join();
  EXPECT_FALSE(v.allowed);
  auto settle = host_->WaitRequest(testhost::PathIs(kAnswerPath), 10s);
  ASSERT_TRUE(settle.has_value());
  EXPECT_EQ(Json::parse(settle->body)["responses"][0]["reason"], "run_ended");
}

// The reason used when the question never reached the user, which differs from a user's no.
const char* kUnaskedText =
    "This needs the user's OK (run git push origin main), but the question could not be put to the user (the chat "
    "could not be reached), so it was not done. Don't try another way around it; tell the user what you needed.";

TEST_F(PermGuard, QuestionThatCouldNotBeAskedIsNotAUserNo) {
  // The host refuses the question.
  host_->Script("POST", kAsk, testhost::Response::Json(500, {{"error", "boom"}}));
  Verdict refused = guard_.Check({}, who_, Push());
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.reason, kUnaskedText);
  EXPECT_FALSE(base::FileExists(guard_.ApprovalsDir()));

  // Nothing listens where the host should be.
  Who gone = who_;
  gone.HostBaseURL = "http://127.0.0.1:1";
  Verdict unreachable = guard_.Check({}, gone, Push());
  EXPECT_FALSE(unreachable.allowed);
  EXPECT_EQ(unreachable.reason, kUnaskedText);
  EXPECT_FALSE(base::FileExists(guard_.ApprovalsDir()));
}

TEST_F(PermGuard, AwaitUnknownToTheHost) {
  // A 404 from await is treated as a question that was never asked. Nothing is settled, and the
  // file is removed.
  host_->Script("GET", kAwait, testhost::Response::Json(404, {{"error", "not_found"}}));
  Verdict v = guard_.Check({}, who_, Push());
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.reason, kUnaskedText);
  EXPECT_TRUE(RequestsTo("/agent-question-answer").empty());
  EXPECT_TRUE(Approvals().empty());
}

TEST_F(PermGuard, AwaitFailuresAreRetriedWhileTheDesktopCanStillAnswer) {
  // Failing polls are retried; the loop below waits up to 5 s for three of them before the
  // desktop's answer wins.
  host_->Script("GET", kAwait, testhost::Response::Json(503, {{"error", "busy"}}));
  Verdict v;
  std::thread checker([&] { v = guard_.Check({}, who_, Push()); });
  const std::string id = WaitForQuestion();
  ASSERT_FALSE(id.empty());
  // Several failed polls, then the desktop answers.
  for (int i = 0; i < 500 && RequestsTo("/agent-question-await").size() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(permissions::WriteAnswer(guard_.ApprovalsDir(), id, "once"));
  checker.join();
  EXPECT_TRUE(v.allowed);
}

TEST_F(PermGuard, ChannelIDIsOnePathSegment) {
  Who who = who_;
  // The slash, space and question mark are percent-encoded so the channel stays a single path
  // segment. The 500 on ask stops after one request.
  who.ChannelID = "a/b c?x";
  host_->Script("POST", kAsk, testhost::Response::Json(500, {}));
  (void)guard_.Check({}, who, Push());
  auto reqs = host_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/chat/channels/a%2Fb%20c%3Fx/agent-question-ask");
}

}  // namespace
}  // namespace permguard
