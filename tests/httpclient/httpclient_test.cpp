/*
 * Exercises Do, DoOK and DoJSON against a Python HTTP server that is started once per suite and
 * reports its port as its first line of output. The tests cover how methods, headers and bodies
 * are sent, how status errors are worded, transport failures and size limits, and how redirects
 * rewrite the method and drop credentials. They also cover cancellation and deadlines, streaming
 * through on_head and on_body, JSON decoding, and routing through the proxy from the environment.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/json.h"
#include "httpclient/httpclient.h"
#include "platform/process.h"

namespace httpclient {
namespace {

using namespace std::chrono_literals;

// A loopback server in Python's standard library, one handler for every
// method. It also answers requests sent to it as a proxy (absolute URLs).
constexpr const char* kServer = R"PY(
import json, sys, time, urllib.parse
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler

class H(BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def reply(self, code, body, ctype='text/plain', extra=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(code)
        self.send_header('Content-Type', ctype)
        self.send_header('Content-Length', str(len(data)))
        for k, v in extra: self.send_header(k, v)
        self.end_headers()
        if self.command != 'HEAD': self.wfile.write(data)
    def handle_any(self):
        url = urllib.parse.urlparse(self.path)
        path, query = url.path, urllib.parse.parse_qs(url.query)
        n = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(n).decode('utf-8', 'replace') if n else ''
        if path == '/echo':
            self.reply(200, json.dumps({'method': self.command, 'path': self.path, 'body': body,
                       'headers': {k.lower(): v for k, v in self.headers.items()}}),
                       'application/json', [('X-Reply', 'yes')])
        elif path.startswith('/status/'):
            self.reply(int(path[8:]), '  not found here \n')
        elif path == '/redirect':
            code = int(query.get('code', ['302'])[0])
            self.reply(code, 'moved', extra=[('Location', query.get('to', ['/echo'])[0])])
        elif path == '/loop':
            self.reply(302, '', extra=[('Location', '/loop')])
        elif path == '/big':
            self.reply(200, 'x' * int(query['n'][0]))
        elif path == '/slow':
            time.sleep(60)
            self.reply(200, 'late')
        elif path == '/stream':
            self.send_response(200)
            self.send_header('Content-Type', 'text/event-stream')
            self.end_headers()
            for i in range(2000):
                self.wfile.write(('data: %d\n\n' % i).encode())
                self.wfile.flush()
                time.sleep(0.02)
        else:
            self.reply(404, 'no route')
    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = handle_any

s = ThreadingHTTPServer(('127.0.0.1', 0), H)
s.daemon_threads = True
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

// The server and its port are static, so every TEST_F in the suite shares one process, started in
// SetUpTestSuite and freed in TearDownTestSuite.
class LoopbackServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform::ProcessOptions o;
    o.argv = {"/usr/bin/python3", "-c", kServer};
    o.stdout_mode = platform::Stdio::kPipe;
    auto p = platform::Process::Start(o);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    // From here server_ owns the process, and TearDownTestSuite deletes it.
    server_ = std::move(*p).release();
    platform::Fd out = server_->TakeStdout();
    std::string line;
    char c;
    while (out.Read(&c, 1).value_or(0) == 1 && c != '\n') line += c;
    // The loop above stops at a newline, at end of input, or on a failed read, since value_or(0)
    // turns a failure into 0. The port comes from the first line. An empty or non-numeric line
    // gives atoi 0, which the next assertion reports together with the text that was read.
    port_ = std::atoi(line.c_str());
    ASSERT_GT(port_, 0) << "server said " << line;
    out.Release();  // stays open: the server keeps writing nothing more
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Always uses 127.0.0.1. Tests that need the host name localhost build the URL by hand.
  static std::string URL(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  static Request Get(const std::string& path) {
    Request r;
    r.url = URL(path);
    return r;
  }

  static platform::Process* server_;
  static int port_;
};
platform::Process* LoopbackServer::server_ = nullptr;
int LoopbackServer::port_ = 0;

// If the body is not JSON, this records a test failure and returns an empty Value, so the caller's
// lookups still run instead of dereferencing a failed result.
base::json::Value Echoed(const Response& r) {
  auto v = base::json::Parse(r.body);
  EXPECT_TRUE(v.ok()) << r.body;
  return v.ok() ? *v : base::json::Value();
}

TEST_F(LoopbackServer, SendsMethodHeadersAndBodyAndReadsTheResponse) {
  for (std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    // JSONRequest sends GET without a body and every other method with one, and the expectations
    // below check for a content type only where a body was given.
    Request req = JSONRequest(method, URL("/echo"), method == "GET" ? "" : R"({"n":1})");
    req.headers.push_back({"Authorization", "Bearer t"});
    req.headers.push_back({"X-Session-Cookie", "c"});
    auto resp = Do(base::Context(), req);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->Header("x-reply"), "yes");
    EXPECT_EQ(resp->Header("CONTENT-TYPE"), "application/json");
    auto echo = Echoed(*resp);
    EXPECT_EQ(echo["method"], method);
    EXPECT_EQ(echo["body"], method == "GET" ? "" : R"({"n":1})");
    auto headers = echo["headers"];
    EXPECT_EQ(headers["authorization"], "Bearer t");
    EXPECT_EQ(headers["x-session-cookie"], "c");
    EXPECT_EQ(headers["user-agent"], "corund");
    // Checked for every method, including those that carry a body.
    EXPECT_FALSE(headers.contains("expect"));
    EXPECT_EQ(headers.value("content-type", ""), method == "GET" ? "" : "application/json");
  }
  // A POST built by hand, without JSONRequest, must arrive with no content type at all.
  Request plain_post = Get("/echo");
  plain_post.method = "POST";
  plain_post.body = "raw";
  auto resp = Do(base::Context(), plain_post);
  ASSERT_TRUE(resp.ok());
  EXPECT_FALSE(Echoed(*resp)["headers"].contains("content-type")) << "no form type unless asked for";

  // For HEAD the server sends a Content-Length but no body bytes. The client must not wait for
  // those bytes, and the body it returns stays empty.
  Request head = Get("/echo");
  head.method = "HEAD";
  auto h = Do(base::Context(), head);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(h->status, 200);
  EXPECT_TRUE(h->body.empty());
}

TEST_F(LoopbackServer, StatusErrorsCarryTheStatusAndAnExcerpt) {
  auto plain = Do(base::Context(), Get("/status/404"));
  // Do treats any status as a response. Only DoOK, below, turns the 404 into an error.
  ASSERT_TRUE(plain.ok()) << "any status is a response for Do";
  EXPECT_EQ(plain->status, 404);

  Request post = JSONRequest("POST", URL("/status/404"), "{}");
  auto failed = DoOK(base::Context(), post);
  ASSERT_FALSE(failed.ok());
  // The excerpt in the message has its surrounding whitespace trimmed, so "  not found here \n"
  // reads "not found here", while StatusError::body keeps the raw bytes.
  EXPECT_EQ(failed.error().Message(), "POST " + URL("/status/404") + ": status 404: not found here");
  EXPECT_EQ(StatusOf(failed.error()), 404);
  EXPECT_TRUE(failed.error().Is(ErrStatus()));
  ASSERT_NE(failed.error().As<StatusError>(), nullptr);
  EXPECT_EQ(failed.error().As<StatusError>()->body, "  not found here \n");

  // The excerpt is capped: a body of 2000 'e' becomes its first 512 characters plus "...". A body
  // that is only whitespace leaves no excerpt, so the message ends at the status.
  auto long_body = MakeStatusError(post, Response{500, {}, std::string(2000, 'e')});
  EXPECT_EQ(long_body.Message(), "POST " + URL("/status/404") + ": status 500: " + std::string(512, 'e') + "...");
  EXPECT_EQ(MakeStatusError(post, Response{502, {}, " \n"}).Message(), "POST " + URL("/status/404") + ": status 502");

  auto wrapped = base::Errorf("create task: %w", failed.error());
  // StatusOf still finds 404 after the error is wrapped through %w.
  EXPECT_EQ(StatusOf(wrapped), 404) << "the status survives wrapping";
}

TEST_F(LoopbackServer, TransportFailuresAreErrorsWithoutAStatus) {
  // Nothing listens on port 1, so the connection is refused. The error has the "METHOD URL: "
  // prefix and no status.
  auto refused = Do(base::Context(), Request{"GET", "http://127.0.0.1:1/x"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message().rfind("GET http://127.0.0.1:1/x: ", 0), 0u) << refused.error().Message();
  EXPECT_EQ(StatusOf(refused.error()), 0);
  // A scheme other than http or https, and text that is not a URL, both fail before anything is
  // sent.
  EXPECT_FALSE(Do(base::Context(), Request{"GET", "ftp://127.0.0.1/x"}).ok()) << "http and https only";
  EXPECT_FALSE(Do(base::Context(), Request{"GET", "not a url"}).ok());

  Request big = Get("/big?n=100000");
  // With the limit at 1000 and a body of 100000 bytes, Do fails with ErrTooLarge, and the message
  // names the limit.
  big.max_response_bytes = 1000;
  auto too_big = Do(base::Context(), big);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().Message(), "GET " + URL("/big?n=100000") + ": response body over 1000 bytes");
  EXPECT_TRUE(too_big.error().Is(httpclient::ErrTooLarge()));
}

TEST_F(LoopbackServer, FollowsRedirectsUnlessToldNotTo) {
  auto followed = Do(base::Context(), Get("/redirect"));
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->status, 200);
  // The default /redirect answers 302 with Location /echo, so the followed request reaches /echo.
  EXPECT_EQ(Echoed(*followed)["path"], "/echo");

  struct Case {
    std::string path, method;
    std::string want_method, want_body;
  };
  // 301 and 302 turn a POST into a GET and drop its body, 303 does the same to any method (here
  // PUT), and 307 and 308 keep both the method and the body.
  for (const Case& c : {Case{"/redirect?code=302", "POST", "GET", ""}, Case{"/redirect?code=301", "POST", "GET", ""},
                        Case{"/redirect?code=303", "PUT", "GET", ""}, Case{"/redirect?code=307", "POST", "POST", "{}"},
                        Case{"/redirect?code=308", "PATCH", "PATCH", "{}"}}) {
    auto resp = Do(base::Context(), JSONRequest(c.method, URL(c.path), "{}"));
    ASSERT_TRUE(resp.ok()) << c.path << ": " << resp.error().Message();
    auto echo = Echoed(*resp);
    EXPECT_EQ(echo["method"], c.want_method) << c.path;
    EXPECT_EQ(echo["body"], c.want_body) << c.path;
  }

  auto loop = Do(base::Context(), Get("/loop"));
  ASSERT_FALSE(loop.ok());
  // /loop redirects to itself, so Do gives up after 10 hops and names the count.
  EXPECT_EQ(loop.error().Message(), "GET " + URL("/loop") + ": stopped after 10 redirects");
  // A Location with an ftp scheme is refused while the redirect is being followed.
  auto ftp = Do(base::Context(), Get("/redirect?to=ftp://127.0.0.1/x"));
  ASSERT_FALSE(ftp.ok());
  EXPECT_NE(ftp.error().Message().find("unsupported location"), std::string::npos) << ftp.error().Message();

  // on_body sees only the final response's body. The text "moved" from the 302 in between never
  // reaches it.
  std::string seen_body;
  Request streamed = Get("/redirect");
  streamed.on_body = [&](std::string_view chunk) {
    seen_body += chunk;
    return true;
  };
  ASSERT_TRUE(Do(base::Context(), streamed).ok());
  EXPECT_EQ(seen_body.find("moved"), std::string::npos) << "a redirect's own body is not the answer";
  Request no_follow = Get("/redirect");
  // With following turned off, the 302 itself is the response, and its Location header is kept.
  no_follow.follow_redirects = false;
  auto stopped = Do(base::Context(), no_follow);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->status, 302);
  EXPECT_EQ(stopped->Header("Location"), "/echo");
}

// /slow sleeps for 60 seconds before it answers, so each case must end the transfer through its
// context or its timeout. The three ways are a cancel from another thread after 200 ms, a context
// deadline of 300 ms, and a request timeout of 300 ms under a plain cancellable context.
TEST_F(LoopbackServer, CancellationAndDeadlinesAbortATransferPromptly) {
  struct Case {
    std::string name;
    std::function<std::pair<base::Context, base::CancelFunc>()> make_ctx;
    std::chrono::milliseconds timeout;
    base::Error want;
  };
  std::vector<Case> cases = {
      {"cancel", [] {
         auto [ctx, cancel] = base::WithCancel(base::Context());
         // The detached thread outlives this lambda, so it takes its own copy of cancel.
         std::thread([c = cancel] {
           std::this_thread::sleep_for(200ms);
           c();
         }).detach();
         return std::pair{ctx, cancel};
       }, 0ms, base::ErrCanceled()},
      {"context deadline", [] { return base::WithTimeout(base::Context(), 300ms); }, 0ms, base::ErrDeadlineExceeded()},
      {"request timeout", [] { return base::WithCancel(base::Context()); }, 300ms, base::ErrDeadlineExceeded()},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = c.make_ctx();
    Request slow = Get("/slow");
    slow.timeout = c.timeout;
    auto start = std::chrono::steady_clock::now();
    auto resp = Do(ctx, slow);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(resp.ok()) << c.name;
    // The reason must match the case: ErrCanceled for the cancel and ErrDeadlineExceeded for both
    // kinds of time limit.
    EXPECT_TRUE(resp.error().Is(c.want)) << c.name << ": " << resp.error().Message();
    EXPECT_EQ(resp.error().Message().rfind("GET " + URL("/slow") + ": ", 0), 0u) << resp.error().Message();
    EXPECT_LT(took, 20s) << c.name << " did not abort the transfer";
    // Called even when the context has already fired, so each context made for a case is released.
    cancel();
  }
  // A context that is already canceled fails the call with the plain message "context canceled"
  // after the usual prefix.
  auto [done, cancel] = base::WithCancel(base::Context());
  cancel();
  auto resp = Do(done, Get("/echo"));
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(), "GET " + URL("/echo") + ": context canceled");
}

// Three headers carry credentials: Authorization, X-Session-Cookie and x-api-key. They must
// survive a redirect to the same host and be dropped on a redirect to another host.
TEST_F(LoopbackServer, CredentialsFollowARedirectOnlyToTheSameServer) {
  auto with_secrets = [](std::string url) {
    Request r = JSONRequest("GET", std::move(url));
    r.headers.push_back({"Authorization", "Bearer t"});
    r.headers.push_back({"X-Session-Cookie", "c"});
    r.headers.push_back({"x-api-key", "sk"});
    return r;
  };
  auto same = Do(base::Context(), with_secrets(URL("/redirect?to=/echo")));
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(Echoed(*same)["headers"]["authorization"], "Bearer t");
  EXPECT_EQ(Echoed(*same)["headers"]["x-api-key"], "sk");

  // localhost is another host than 127.0.0.1, though the same server here.
  std::string elsewhere = "http://localhost:" + std::to_string(port_) + "/echo";
  // The target is escaped so that its ':' and '/' stay inside the single query value "to".
  auto other = Do(base::Context(), with_secrets(URL("/redirect?to=" + EscapeQuery(elsewhere))));
  ASSERT_TRUE(other.ok()) << other.error().Message();
  auto headers = Echoed(*other)["headers"];
  EXPECT_FALSE(headers.contains("authorization"));
  EXPECT_FALSE(headers.contains("x-session-cookie"));
  EXPECT_FALSE(headers.contains("x-api-key"));
  // Headers that are not credentials, such as the Accept header set by JSONRequest, are kept on
  // the redirect to the other host.
  EXPECT_EQ(headers["accept"], "application/json");
}

// The server sends 2000 events, 20 ms apart, which takes about 40 seconds in all. The test passes
// promptly only if on_body returning false ends the transfer.
TEST_F(LoopbackServer, StreamsTheBodyAndStopsWhenTheReaderHasEnough) {
  Request req = Get("/stream");
  int head_status = 0;
  std::string content_type, seen;
  req.on_head = [&](int status, const Headers& h) {
    head_status = status;
    content_type = HeaderValue(h, "content-type");
  };
  // The 8-byte limit applies only to a body held in memory. Streamed chunks go to on_body instead,
  // so they never count against it.
  req.max_response_bytes = 8;  // holds a whole body only, never a stream
  req.on_body = [&](std::string_view chunk) {
    EXPECT_EQ(head_status, 200) << "the head comes before the body";
    seen += chunk;
    // Returns false once "data: 3\n\n" has arrived, which tells Do to stop reading.
    return seen.find("data: 3\n\n") == std::string::npos;
  };
  auto resp = Do(base::Context(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(content_type, "text/event-stream");
  EXPECT_EQ(seen.rfind("data: 0\n\ndata: 1\n\n", 0), 0u);
  // A streamed body goes only to on_body, never into Response::body.
  EXPECT_TRUE(resp->body.empty());
}

// JsonFields maps the JSON keys "method" and "body" onto the members. The echo's other keys, path
// and headers, must not make decoding fail, as the test asserts.
struct EchoRecord {
  std::string Method;
  std::string Body;
  static constexpr std::string_view kJsonName = "EchoRecord";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("method", &EchoRecord::Method), F("body", &EchoRecord::Body)};
  }
};

TEST_F(LoopbackServer, DecodesJSONResponses) {
  // DoJSON sends the request, checks the status, and decodes the body into EchoRecord in one call.
  auto echo = DoJSON<EchoRecord>(base::Context(), JSONRequest("POST", URL("/echo"), R"({"a":"b"})"));
  ASSERT_TRUE(echo.ok()) << echo.error().Message();
  EXPECT_EQ(echo->Method, "POST");
  EXPECT_EQ(echo->Body, R"({"a":"b"})");

  auto value = DoOK(base::Context(), Get("/echo"));
  ASSERT_TRUE(value.ok());
  // DecodeJSONValue decodes a response already fetched by DoOK into a generic value.
  EXPECT_EQ((*DecodeJSONValue(Get("/echo"), *value))["method"], "GET");

  // The body of /big?n=3 is "xxx", which is not JSON, so the error is prefixed with "decode " and
  // then the method and URL.
  auto not_json = DoJSON<EchoRecord>(base::Context(), Get("/big?n=3"));
  ASSERT_FALSE(not_json.ok());
  EXPECT_EQ(not_json.error().Message().rfind("decode GET " + URL("/big?n=3") + ": ", 0), 0u)
      << not_json.error().Message();
  // A status error from DoJSON still carries its status (503) for StatusOf.
  EXPECT_EQ(StatusOf(DoJSON<EchoRecord>(base::Context(), Get("/status/503")).error()), 503);
}

// Restores a variable of the environment when the test ends.
class ScopedEnv {
 public:
  // Only the pointer to name is stored, so name must outlive the object; the callers here pass
  // string literals or temporaries that are copied into the environment. Passing a null value
  // unsets the variable. The old value, if there was one, is saved for the destructor.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // Puts back the saved value, or unsets the variable if it was not set before.
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(LoopbackServer, UsesTheEnvironmentsProxyButNeverForLoopback) {
  // no_proxy, NO_PROXY and all_proxy are cleared, so only http_proxy decides the route.
  ScopedEnv no1("no_proxy", nullptr), no2("NO_PROXY", nullptr), all("all_proxy", nullptr);
  {
    ScopedEnv proxy("http_proxy", ("http://127.0.0.1:" + std::to_string(port_)).c_str());
    // A host under .invalid never resolves, so a successful answer shows that the request went
    // through the proxy. The proxy receives the absolute URL as its path.
    auto via_proxy = Do(base::Context(), Request{"GET", "http://corund-proxy-test.invalid/echo"});
    ASSERT_TRUE(via_proxy.ok()) << via_proxy.error().Message();
    EXPECT_EQ(Echoed(*via_proxy)["path"], "http://corund-proxy-test.invalid/echo");
  }
  ScopedEnv dead_proxy("http_proxy", "http://127.0.0.1:1");
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto direct = Do(base::Context(), Request{"GET", "http://" + host + ":" + std::to_string(port_) + "/echo"});
    ASSERT_TRUE(direct.ok()) << host << ": " << direct.error().Message();
    EXPECT_EQ(Echoed(*direct)["path"], "/echo");
  }
}

}  // namespace
}  // namespace httpclient
