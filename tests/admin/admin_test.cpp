// release-session against the project's test host on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/admin.h"
#include "observability/logger.h"
#include "testhost/testhost.h"

namespace admin {
namespace {

using namespace std::chrono_literals;

// What one admin::Run call produced: its exit code, its stdout and stderr text, and each log line
// captured by the logger's sink.
struct Outcome {
  int code = -1;
  std::string out, err;
  std::vector<std::string> log;  // one JSON record a line
};

class ReleaseSession : public ::testing::Test {
 protected:
  // Each test gets a fresh test host, so the request list that Deletes reads holds only that
  // test's requests.
  void SetUp() override {
    auto started = testhost::TestHost::Start();
    ASSERT_TRUE(started.ok()) << started.error().Message();
    host_ = std::move(*started);
  }

  // Runs the admin command in-process with captured streams and a debug-level logger, so records
  // at every level land in o.log. The environment lookup reads vars_ instead of the process
  // environment, which lets tests set CORUND_BEARER and CORUND_HOST without touching the real one.
  Outcome Admin(std::vector<std::string> args) {
    Outcome o;
    std::ostringstream out, err;
    observability::Logger::Options lo;
    lo.level = observability::Level::kDebug;
    lo.sinks.push_back([&o](std::string_view line) { o.log.emplace_back(line); });
    Env env;
    env.out = &out;
    env.err = &err;
    env.logger = std::make_shared<observability::Logger>(lo);
    env.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = vars_.find(name);
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    };
    o.code = admin::Run(args, env);
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  // Only DELETE requests are counted, so the size of this list shows how many release calls
  // reached the host.
  std::vector<testhost::Request> Deletes() {
    std::vector<testhost::Request> out;
    for (auto& r : host_->Requests())
      if (r.method == "DELETE") out.push_back(r);
    return out;
  }

  std::unique_ptr<testhost::TestHost> host_;
  std::map<std::string, std::string> vars_;
};

TEST_F(ReleaseSession, AnswersByStatus) {
  struct Case {
    int status;
    int code;
    std::string out;
    std::string log_msg;  // "" for no record
  };
  // Each row pairs a host status with the expected exit code, stdout and log message. 2xx, 404 and
  // 410 succeed with code 0, while 401, 403 and every other status fail with code 1.
  const Case cases[] = {
      {200, 0, "released session s-1 (status 200)\n", ""},
      {204, 0, "released session s-1 (status 204)\n", ""},
      {404, 0, "session s-1 was already gone (status 404)\n", "\"level\":\"INFO\",\"msg\":\"admin: session not found on host\""},
      {410, 0, "session s-1 was already gone (status 410)\n", "\"level\":\"INFO\",\"msg\":\"admin: session not found on host\""},
      {401, 1, "", "\"level\":\"WARN\",\"msg\":\"admin: host rejected bearer\""},
      {403, 1, "", "\"level\":\"WARN\",\"msg\":\"admin: host rejected bearer\""},
      {500, 1, "", "\"level\":\"ERROR\",\"msg\":\"admin: unexpected status from host\""},
      {302, 1, "", "\"level\":\"ERROR\",\"msg\":\"admin: unexpected status from host\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The 204 row's body is dropped by the test host: a 204 has none.
    std::string body = "  why " + std::to_string(c.status) + "\n";
    host_->Script("DELETE", "/api/chat/sessions/{id}", testhost::Response::Text(c.status, body));
    // The id has spaces around it, and the expected target holds plain s-1, which shows the id is
    // trimmed.
    Outcome o = Admin({"release-session", "--host", host_->URL(), "--bearer", "tok", "  s-1 "});
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    // The 200 and 204 rows must log nothing at all, even at debug level.
    if (c.log_msg.empty()) {
      EXPECT_TRUE(o.log.empty());
      continue;
    }
    ASSERT_EQ(o.log.size(), 1u);
    EXPECT_NE(o.log[0].find(c.log_msg), std::string::npos) << o.log[0];
    EXPECT_NE(o.log[0].find("\"status\":" + std::to_string(c.status)), std::string::npos) << o.log[0];
    EXPECT_NE(o.log[0].find("\"body\":\"why " + std::to_string(c.status) + "\""), std::string::npos) << o.log[0];
  }
  // One DELETE per case reached the host. The first request's id path, bearer header, JSON accept
  // header and empty body are checked.
  auto deletes = Deletes();
  ASSERT_EQ(deletes.size(), std::size(cases));
  EXPECT_EQ(deletes[0].target, "/api/chat/sessions/s-1");
  EXPECT_EQ(deletes[0].Header("authorization"), "Bearer tok");
  EXPECT_EQ(deletes[0].Header("accept"), "application/json");
  EXPECT_TRUE(deletes[0].body.empty());
}

TEST_F(ReleaseSession, HostAndBearerFromEnvironmentAndUrlForms) {
  host_->Script("DELETE", "/api/chat/sessions/{id}", testhost::Response::Text(204, ""));
  vars_["CORUND_BEARER"] = "from-env";
  vars_["CORUND_HOST"] = host_->URL();
  // Here both host and bearer come from the variables alone.
  EXPECT_EQ(Admin({"release-session", "abc"}).code, 0);
  // A trailing slash gives one slash before "api"; a connect URL is turned
  // back into its REST base; single-dash long options work too.
  EXPECT_EQ(Admin({"release-session", "--host", host_->URL() + "//", "def"}).code, 0);
  std::string ws = "ws" + host_->URL().substr(4) + "/api/internal/corund/connect";
  EXPECT_EQ(Admin({"release-session", "-host=" + ws, "-bearer", "flag", "ghi"}).code, 0);
  // An id that would escape its path segment stays inside it.
  Admin({"release-session", "../../admin?x=1"});
  auto deletes = Deletes();
  ASSERT_EQ(deletes.size(), 4u);
  EXPECT_EQ(deletes[0].Header("authorization"), "Bearer from-env");
  EXPECT_EQ(deletes[1].target, "/api/chat/sessions/def");
  EXPECT_EQ(deletes[2].target, "/api/chat/sessions/ghi");
  EXPECT_EQ(deletes[2].Header("authorization"), "Bearer flag");
  // Slashes and the question mark are percent-encoded while "=" stays, so the id remains a single
  // path segment.
  EXPECT_EQ(deletes[3].target, "/api/chat/sessions/..%2F..%2Fadmin%3Fx=1");
}

TEST_F(ReleaseSession, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_start;
    bool env_bearer;
  };
  // Each row gives the arguments, the exit code, the start of stderr, and whether CORUND_BEARER is
  // set. Help exits 0, usage errors exit 2, and both write only to stderr. The blank-id row has no
  // bearer yet reports the id, so the id is checked first.
  const Case cases[] = {
      {{}, 2, "NAME\nkelvane-corund admin", true},
      {{"help"}, 0, "NAME\n", true},
      {{"-h"}, 0, "NAME\n", true},
      {{"bogus"}, 2, "unknown admin subcommand \"bogus\"\n\nNAME\n", true},
      {{"release-session", "--help", "--bogus"}, 0, "NAME\n", true},
      {{"release-session", "x", "help"}, 0, "NAME\n", true},
      {{"release-session"}, 2, "NAME\n", true},
      {{"release-session", "   "}, 2, "error: session id is required\n\nNAME\n", false},
      {{"release-session", "sid"}, 2, "error: --bearer (or CORUND_BEARER) is required\n\nNAME\n", false},
      {{"release-session", "--host", "", "sid"}, 2, "error: --host is required (or CORUND_HOST)\n\nNAME\n", true},
      {{"release-session", "--bogus", "sid"}, 2, "admin release-session: ", true},
      {{"release-session", "--timeout", "soon", "sid"}, 2, "admin release-session: ", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    SCOPED_TRACE(testing::PrintToString(args));
    // vars_ is reset for each case so one row's bearer does not leak into the next. CORUND_HOST is
    // always set, so only an explicit empty --host reaches the host error.
    vars_.clear();
    if (c.env_bearer) vars_["CORUND_BEARER"] = "tok";
    vars_["CORUND_HOST"] = host_->URL();
    Outcome o = Admin(args);
    EXPECT_EQ(o.code, c.code);
    // rfind from position 0 matches only at the start, which makes this a prefix check.
    EXPECT_EQ(o.err.rfind(c.err_start, 0), 0u) << o.err;
    EXPECT_TRUE(o.out.empty());
  }
  // No help request, usage error or bad flag may send anything to the host.
  EXPECT_TRUE(Deletes().empty());
}

TEST_F(ReleaseSession, ReadsAtMostOneMebibyteOfTheAnswer) {
  // 3 << 20 is 3,145,728 bytes, which is three mebibytes.
  host_->Script("DELETE", "/api/chat/sessions/{id}", testhost::Response::Text(500, std::string(3 << 20, 'x')));
  Outcome o = Admin({"release-session", "--host", host_->URL(), "--bearer", "tok", "sid"});
  EXPECT_EQ(o.code, 1);
  ASSERT_EQ(o.log.size(), 1u);
  // The log cuts long values and says their length: the body read was one
  // mebibyte, not the three the host sent.
  EXPECT_NE(o.log[0].find("(cut; " + std::to_string(kMaxBody) + " bytes)"), std::string::npos) << o.log[0].substr(0, 200);
}

// A loopback listener that accepts connections into its backlog and never
// answers: a host that hangs.
class SilentListener {
 public:
  // Binding to port 0 lets the kernel choose a free port, and getsockname reads it back.
  // Connections complete into the backlog but are never accepted, so a client waits for an answer
  // that never comes.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(ReleaseSession, HangingHostIsGivenUpAfterTheTimeout) {
  SilentListener silent;
  auto start = std::chrono::steady_clock::now();
  // With a 300ms timeout, the call must end with a deadline error that is logged with the full
  // endpoint, and it must print nothing on stdout.
  Outcome o = Admin({"release-session", "--host", silent.URL(), "--bearer", "tok", "--timeout", "300ms", "sid"});
  EXPECT_EQ(o.code, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);  // far below any default
  ASSERT_EQ(o.log.size(), 1u);
  EXPECT_NE(o.log[0].find("\"msg\":\"admin: DELETE failed\""), std::string::npos) << o.log[0];
  EXPECT_NE(o.log[0].find("\"endpoint\":\"" + silent.URL() + "/api/chat/sessions/sid\""), std::string::npos);
  EXPECT_NE(o.log[0].find("deadline exceeded"), std::string::npos) << o.log[0];
  EXPECT_TRUE(o.out.empty());
}

TEST_F(ReleaseSession, UnreachableHostFails) {
  // Nothing listens on port 1 of the loopback host.
  Outcome o = Admin({"release-session", "--host", "http://127.0.0.1:1", "--bearer", "tok", "sid"});
  EXPECT_EQ(o.code, 1);
  // A refused connection also yields exactly one log record and exit code 1.
  ASSERT_EQ(o.log.size(), 1u);
  EXPECT_NE(o.log[0].find("admin: DELETE failed"), std::string::npos);
}

}  // namespace
}  // namespace admin
