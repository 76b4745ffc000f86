// The hub's single entry into the permission guard.
#include "chatbridge/permission_entry.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/files.h"
#include "daemon/daemon.h"
#include "daemon/invocation.h"
#include "observability/log.h"
#include "observability/logger.h"
#include "testhost/testhost.h"
#include "testutil/log_capture.h"

namespace chatbridge {
namespace {

using corund::daemon::HostView;
using corund::daemon::InvocationRegistry;
using testutil::LogCapture;

// HOME is pointed at a temporary folder so the policy's blocked paths under the home folder
// resolve inside it. The registry reaches the test host with the bearer "b".
class PermissionEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps concurrent test processes apart.
    home_ = base::JoinPath(base::TempDir(), "perm-entry-" + std::to_string(::getpid()));
    ASSERT_FALSE(base::MkdirAll(home_));
    // The previous HOME is restored in TearDown. If HOME was unset, it is set back to an empty
    // value.
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    auto host = testhost::TestHost::Start();
    ASSERT_TRUE(host.ok());
    host_ = std::move(*host);
    std::string rest = host_->URL();
    d_.ProjectRoot = home_;
    d_.Runs().Invocations = std::make_unique<InvocationRegistry>(
        [rest] {
          HostView v;
          v.RestBase = rest;
          v.Bearer = "b";
          return v;
        },
        nullptr);
  }
  void TearDown() override {
    ::setenv("HOME", saved_home_.c_str(), 1);
    std::filesystem::remove_all(home_);
  }

  // A request the default policy neither allows nor blocks outright.
  permissions::Request NeedsApproval() const {
    permissions::Request r;
    r.Command = "git push origin main";
    return r;
  }

  std::string home_, saved_home_;
  std::unique_ptr<testhost::TestHost> host_;
  Daemon d_;
};

// The policy decides first for every run; only how a question is handled
// depends on whether the run is still known.
TEST_F(PermissionEntry, PolicyDecidesForKnownAndEndedRuns) {
  // The scripted ask and await replies make an asked question come back answered "once", which is
  // why the known-run ask row ends allowed.
  host_->Script("POST", "/api/chat/channels/{channel}/agent-question-ask", testhost::Response::Json(200, {{"ok", true}}));
  host_->Script("GET", "/api/chat/channels/{channel}/agent-question-await",
                testhost::Response::Json(200, {{"status", "answered"}, {"selected", {"once"}}}));
  // Only run-1 gets a context, in channel chan-1; run-gone has none and so stands for a run that
  // has ended.
  d_.Runs().Invocations->SetInvocationContext("chan-1", "run-1", "ga-1", "Ada");

  permissions::Request allowed;
  allowed.Command = "ls -la";
  permissions::Request blocked;
  // A key file under the fake home's .ssh folder, which the policy refuses for every run.
  blocked.Paths = {base::JoinPath(home_, ".ssh/id_ed25519")};

  struct Case {
    std::string name;
    std::string run;
    permissions::Request request;
    bool want_allowed;
    std::string want_reason_part;  // empty: no reason
    std::string want_log_part;     // empty: not checked
    size_t want_asks;
  };
  const Case cases[] = {
      {"allow, known run", "run-1", allowed, true, "", "", 0},
      {"allow, ended run", "run-gone", allowed, true, "", "", 0},
      {"block, known run", "run-1", blocked, false, "Not allowed on this computer: ",
       "permissions: run=run-1 blocked", 0},
      {"block, ended run", "run-gone", blocked, false, "Not allowed on this computer: ",
       "permissions: run=run-gone blocked", 0},
      {"ask, known run", "run-1", NeedsApproval(), true, "", "permissions: run=run-1 asked", 1},
      {"ask, ended run", "run-gone", NeedsApproval(), false, "the question could not be put to the user", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    size_t asks_before = 0;
    // The host keeps requests across rows, so asks are counted before and after each call and only
    // the difference is checked.
    for (const auto& r : host_->Requests()) asks_before += r.path.ends_with("/agent-question-ask");
    auto v = CheckPermission(d_, base::Context::Background(), c.run, c.request);
    EXPECT_EQ(v.allowed, c.want_allowed) << v.reason;
    // An empty expected reason means the verdict must carry no reason at all, not just an
    // unchecked one.
    if (c.want_reason_part.empty()) {
      EXPECT_EQ(v.reason, "");
    } else {
      EXPECT_NE(v.reason.find(c.want_reason_part), std::string::npos) << v.reason;
    }
    if (!c.want_log_part.empty()) {
      EXPECT_NE(log.Text().find(c.want_log_part), std::string::npos) << log.Text();
    }
    size_t asks = 0;
    for (const auto& r : host_->Requests()) asks += r.path.ends_with("/agent-question-ask");
    EXPECT_EQ(asks - asks_before, c.want_asks);
  }
}

TEST_F(PermissionEntry, RequestOfAnEndedRunIsRefusedNotAskedInAnotherRunsChat) {
  d_.Runs().Invocations->SetInvocationContext("chan-other", "run-other", "agent-other", "Other");
  // The permission function is bound to run-gone, while another run's context exists; that context
  // must not be used to ask.
  auto fn = PermissionFuncFor(d_, "run-gone");
  auto answer = fn(base::Context::Background(), NeedsApproval());
  EXPECT_FALSE(answer.allowed);
  EXPECT_NE(answer.reason.find("the question could not be put to the user"), std::string::npos) << answer.reason;
  // Not even an ask: the host must have received no request of any kind.
  EXPECT_TRUE(host_->Requests().empty()) << "a question reached the host: " << host_->Requests()[0].path;
}

TEST_F(PermissionEntry, BlockedFolderIsRefusedWhateverTheRun) {
  permissions::Request r;
  r.Paths = {base::JoinPath(home_, ".ssh/id_ed25519")};
  // An empty run id is refused the same way, since the policy decides before any run is looked up.
  for (const std::string run : {"", "run-x"}) {
    auto v = CheckPermission(d_, base::Context::Background(), run, r);
    EXPECT_FALSE(v.allowed);
    EXPECT_FALSE(v.reason.empty());
  }
}

TEST_F(PermissionEntry, WithNoInvocationAtAllNobodyIsAsked) {
  auto v = CheckPermission(d_, base::Context::Background(), "", NeedsApproval());
  EXPECT_FALSE(v.allowed);
  // With no run and no context, the refusal text is the one the guard gives for having no chat,
  // chosen by the decision.
  EXPECT_EQ(v.reason, permguard::NoChatReason(v.decision));
  EXPECT_TRUE(host_->Requests().empty());
}

}  // namespace
}  // namespace chatbridge
