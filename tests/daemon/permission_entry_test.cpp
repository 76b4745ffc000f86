// The hub's single entry into the permission guard.
#include "daemon/permission_entry.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/files.h"
#include "daemon/daemon.h"
#include "daemon/invocation.h"
#include "testhost/testhost.h"

namespace corund::daemon {
namespace {

// The fixture points HOME at a temporary folder named by process id and starts a test host. It
// gives the daemon an invocation registry whose host view aims REST calls at that host. Any
// question put to a user therefore shows up in host_->Requests().
class PermissionEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = base::JoinPath(base::TempDir(), "perm-entry-" + std::to_string(::getpid()));
    base::MkdirAll(home_);
    // Remembered so that TearDown can put HOME back once the test's folder is removed.
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    auto host = testhost::TestHost::Start();
    ASSERT_TRUE(host.ok());
    host_ = std::move(*host);
    std::string rest = host_->URL();
    d_.ProjectRoot = home_;
    d_.Invocations = std::make_unique<InvocationRegistry>(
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

// Only another run's context is registered. Asking for "run-gone" must be refused with the "could
// not be put to the user" reason instead of borrowing chan-other's chat, and nothing may reach the
// host.
TEST_F(PermissionEntry, RequestOfAnEndedRunIsRefusedNotAskedInAnotherRunsChat) {
  d_.Invocations->SetInvocationContext("chan-other", "run-other", "agent-other", "Other");
  auto fn = PermissionFuncFor(d_, "run-gone");
  auto answer = fn(base::Context::Background(), NeedsApproval());
  EXPECT_FALSE(answer.allowed);
  EXPECT_NE(answer.reason.find("the question could not be put to the user"), std::string::npos) << answer.reason;
  EXPECT_TRUE(host_->Requests().empty()) << "a question reached the host: " << host_->Requests()[0].path;
}

// A key file under the temporary home's .ssh is refused with an empty run id and with an unknown
// one, always with a reason. The block does not depend on finding a chat.
TEST_F(PermissionEntry, BlockedFolderIsRefusedWhateverTheRun) {
  permissions::Request r;
  r.Paths = {base::JoinPath(home_, ".ssh/id_ed25519")};
  for (const std::string run : {"", "run-x"}) {
    auto v = CheckPermission(d_, base::Context::Background(), run, r);
    EXPECT_FALSE(v.allowed);
    EXPECT_FALSE(v.reason.empty());
  }
}

// With no run id and no context registered, the refusal reason is exactly the guard's no-chat text
// for the decision it reached, and the host sees no request.
TEST_F(PermissionEntry, WithNoInvocationAtAllNobodyIsAsked) {
  auto v = CheckPermission(d_, base::Context::Background(), "", NeedsApproval());
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.reason, permguard::NoChatReason(v.decision));
  EXPECT_TRUE(host_->Requests().empty());
}

}  // namespace
}  // namespace corund::daemon
