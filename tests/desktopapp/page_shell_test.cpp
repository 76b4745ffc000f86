/*
 * Tests PageShell by speaking raw HTTP to its loopback port through Send, Status and Body. SetUp
 * starts a shell with one page and two bound methods. It then redeems the window's launch URL to
 * get the session cookie, which every guarded request needs. The tests cover the request guard, a
 * connection from another user, the error text of a failed call, the order of events on the
 * stream, and stopping the shell while a stream is open.
 */
#include "desktopapp/page_shell.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/format.h"
#include "desktopapp/shell_client.h"

namespace desktopapp {
namespace {

using desktopapptest::Body;
using desktopapptest::Send;
using desktopapptest::Status;

class PageShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::map<std::string, BoundMethod> methods;
    // Echo answers with its args as JSON, so a test can compare what went in and what came out.
    methods["svc.Echo"] = [](const base::json::Value& args) -> base::Result<std::string> {
      return base::json::Dump(args);
    };
    methods["svc.Fail"] = [](const base::json::Value&) -> base::Result<std::string> {
      return base::Error::New("permissions: bad answer");
    };
    auto started = PageShell::Start({{"/index.html", {"text/html", "<p>page</p>"}}}, std::move(methods));
    ASSERT_TRUE(started.ok()) << started.error().Message();
    shell = std::move(*started);
    // Host must be this exact text; the "localhost:port" case below is refused.
    host = base::Sprintf("127.0.0.1:%d", static_cast<int>(shell->Port()));
    // The window's first request: the launch URL gives the cookie.
    std::string url = shell->NewWindowURL();
    std::string target = url.substr(url.find('/', 7));
    std::string answer = Send(shell->Port(), "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(Status(answer), 303) << answer;
    size_t at = answer.find("Set-Cookie: ");
    ASSERT_NE(at, std::string::npos);
    // 12 is the length of "Set-Cookie: "; line is the header's value up to its CRLF.
    std::string line = answer.substr(at + 12, answer.find("\r\n", at) - at - 12);
    EXPECT_NE(line.find("HttpOnly"), std::string::npos);
    EXPECT_NE(line.find("SameSite=Strict"), std::string::npos);
    // Keeps only name=value, dropping the attributes after the first ';'.
    cookie = line.substr(0, line.find(';'));
    // A launch URL works once.
    EXPECT_EQ(Status(Send(shell->Port(), "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n")), 403);
  }

  std::string Call(const std::string& headers, const std::string& body) {
    return Send(shell->Port(), "POST /shell/call HTTP/1.1\r\n" + headers + "Content-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  // The three headers a call needs to pass the guard; each 403 case below breaks exactly one of
  // them.
  std::string Good() { return "Host: " + host + "\r\nCookie: " + cookie + "\r\nContent-Type: application/json\r\n"; }

  std::unique_ptr<PageShell> shell;
  std::string host, cookie;
};

TEST_F(PageShellTest, GuardLetsOnlyTheWindowCall) {
  std::string origin = "http://" + host;
  struct Case {
    std::string name, headers;
    int status;
  } cases[] = {
      {"good", Good(), 200},
      {"good with its own Origin", Good() + "Origin: " + origin + "\r\n", 200},
      {"no cookie", "Host: " + host + "\r\nContent-Type: application/json\r\n", 403},
      {"a wrong cookie", "Host: " + host + "\r\nCookie: kelvane_shell=00\r\nContent-Type: application/json\r\n", 403},
      {"a wrong Host", "Host: localhost:" + std::to_string(shell->Port()) + "\r\nCookie: " + cookie +
                           "\r\nContent-Type: application/json\r\n", 403},
      {"a foreign Origin", Good() + "Origin: http://evil.example\r\n", 403},
      {"text/plain", "Host: " + host + "\r\nCookie: " + cookie + "\r\nContent-Type: text/plain\r\n", 403},
  };
  for (const auto& c : cases) {
    // Echo sends [1,"two"] back inside "result".
    std::string answer = Call(c.headers, R"({"name":"svc.Echo","args":[1,"two"]})");
    EXPECT_EQ(Status(answer), c.status) << c.name << "\n" << answer;
    if (c.status == 200) {
      EXPECT_EQ(Body(answer), R"({"result":[1,"two"]})") << c.name;
    }
  }
  // The runtime and the event stream are behind the same guard.
  EXPECT_EQ(Status(Send(shell->Port(), "GET /shell/runtime.js HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n")), 403);
  std::string runtime = Send(shell->Port(), "GET /shell/runtime.js HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie +
                                                "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Status(runtime), 200);
  EXPECT_NE(runtime.find("export async function Call(name, ...args)"), std::string::npos);
  // The page itself needs no cookie, but the right Host.
  EXPECT_EQ(Body(Send(shell->Port(), "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n")), "<p>page</p>");
  EXPECT_EQ(Status(Send(shell->Port(), "GET / HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n")), 403);
}

// Another local user reaches the loopback port too: with the window's own
// cookie (read, say, from a leaked launch), its call gets no answer at all.
TEST_F(PageShellTest, AnotherUsersConnectionIsClosedUnanswered) {
  // Switching to another user's ids needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  std::string request = "POST /shell/call HTTP/1.1\r\n" + Good() +
                        "Content-Length: 29\r\nConnection: close\r\n\r\n{\"name\":\"svc.Echo\",\"args\":[]}";
  // The same request as this user and as nobody (in a child that only
  // makes system calls, as after a fork in a threaded program it must).
  EXPECT_EQ(Status(Send(shell->Port(), request)), 200);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    char got = 'x';
    // The group ids go first, because once the uid is dropped the group can no longer be changed.
    // 65534 is the nobody user.
    if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(shell->Port());
      got = 'c';  // connect failed
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        char buf[64];
        // 'a' if any byte comes back within 5 s. 'n' if the poll times out or the connection
        // closes with nothing read.
        got = ::poll(&p, 1, 5000) == 1 && ::read(fd, buf, sizeof buf) > 0 ? 'a' : 'n';  // answered, or not
      }
    }
    (void)!::write(report[1], &got, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  char got = 0;
  // The child reports in one byte over the pipe. Its _exit skips the test framework's cleanup in
  // the forked copy.
  ASSERT_EQ(::read(report[0], &got, 1), 1);
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(got, 'n') << "a: answered, c: could not connect, x: could not become nobody";
}

TEST_F(PageShellTest, CallErrorsCarryTheirText) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"name":"svc.Fail","args":["x","Once"]})", R"({"error":"permissions: bad answer"})"},
      {R"({"name":"svc.Nope"})", R"({"error":"shell: no bound method svc.Nope"})"},
      {R"({"name":"svc.Echo","args":{}})", R"({"error":"shell: a call's args are a list"})"},
      {R"([1])", R"({"error":"shell: a call is a JSON object {name, args}"})"},
      {R"({"name":"svc.Echo"})", R"({"result":[]})"},
  };
  // A call with no args runs with an empty list, as the last case shows.
  for (const auto& c : cases) EXPECT_EQ(Body(Call(Good(), c.body)), c.want) << c.body;
}

TEST_F(PageShellTest, EventsArriveInEmitOrder) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(shell->Port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string req = "GET /shell/events HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie + "\r\n\r\n";
  ASSERT_GT(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), 0);
  std::string got;
  char buf[4096];
  auto read_until = [&](const std::string& want) {
    while (got.find(want) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  ASSERT_TRUE(read_until("text/event-stream\r\n"));
  // The stream's headers are read in full before any Emit, so the stream is open before the first
  // event goes out.
  ASSERT_TRUE(read_until("\r\n\r\n"));
  // Odd i sends "state" with {"n":i}, even i sends "approvals" with null. 49 is odd, so the last
  // event is {"n":49}.
  for (int i = 0; i < 50; ++i) shell->Emit(i % 2 ? "state" : "approvals", i % 2 ? "{\"n\":" + std::to_string(i) + "}" : "null");
  ASSERT_TRUE(read_until("{\"n\":49}"));
  size_t pos = 0;
  for (int i = 0; i < 50; ++i) {
    std::string want = i % 2 ? "data: {\"name\":\"state\",\"data\":{\"n\":" + std::to_string(i) + "}}\n\n"
                             : "data: {\"name\":\"approvals\",\"data\":null}\n\n";
    // Each search starts after the previous match, so the check fails if the events arrive out of
    // order and not only if one is missing.
    size_t at = got.find(want, pos);
    ASSERT_NE(at, std::string::npos) << i;
    pos = at + want.size();
  }
  ::close(fd);
}

TEST_F(PageShellTest, StopsWithAnOpenEventStream) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(shell->Port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string req = "GET /shell/events HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie + "\r\n\r\n";
  ASSERT_GT(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), 0);
  char buf[256];
  pollfd p{fd, POLLIN, 0};
  // Waits for the first bytes of the answer, so the stream is open on the server's side before the
  // shell is destroyed.
  ASSERT_GT(::poll(&p, 1, 5000), 0);
  ASSERT_GT(::read(fd, buf, sizeof buf), 0);
  shell.reset();  // must not wait for the page
  ::close(fd);
}

}  // namespace
}  // namespace desktopapp
