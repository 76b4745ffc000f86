/*
 * Runs a line-based JSON-RPC 2.0 loop: bytes from a stream or a file descriptor are split into
 * lines, and each line is decoded into a method name and object params. The method is dispatched
 * through a StdioCallFunc, and each decoded line gets one result or error line back. Lines that
 * cannot be decoded get no answer, only a note on the error stream. Both serveJSONRPC overloads
 * share Loop and differ only in how they read and how they notice the context ending; the
 * descriptor one wakes a blocked poll through a self-pipe.
 */
#include "chatbridge/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/json_encode.h"
#include "chatbridge/tools.h"

namespace chatbridge {

namespace {

using base::json::RawJSON;
using base::json::Value;
using corund::bridge::JSONRPCError;

struct StdioRequest {
  std::string JSONRPC;
  std::string ID;  // a number here makes the line malformed
  std::string Method;
  RawJSON Params;
  static constexpr std::string_view kJsonName = "jsonrpcStdioRequest";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("jsonrpc", &StdioRequest::JSONRPC), F("id", &StdioRequest::ID),
                      F("method", &StdioRequest::Method), F("params", &StdioRequest::Params)};
  }
};

// What the loop reads with: bytes into buf, 0 at the end of the input.
using ReadFunc = std::function<base::Result<size_t>(char* buf, size_t size)>;

// The value a JSON text stands for, re-encoded the way answers are sent;
// none when the text is not JSON.
std::optional<std::string> Reencoded(std::string_view text) {
  // Parsing then encoding both checks that the text is JSON and normalises it before it is spliced
  // raw into an answer line.
  auto parsed = base::json::Parse(text);
  if (!parsed.ok()) return std::nullopt;
  auto encoded = base::json::Encode(*parsed);
  if (!encoded.ok()) return std::nullopt;
  return std::move(*encoded);
}

void WriteLine(std::ostream& out, std::string line) {
  line.push_back('\n');
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
}

void writeStdioResult(std::ostream& out, const std::string& id, const std::string& result_json) {
  base::json::Writer w(/*escape_html=*/true);
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("id");
  w.String(id);
  w.Key("result");
  // Raw insertion: result_json must already be valid JSON, which HandleLine ensures by passing
  // only Reencoded output or a writer-built object.
  w.Raw(result_json);
  w.EndObject();
  WriteLine(out, w.Take());
}

void writeStdioErr(std::ostream& out, const std::string& id, const JSONRPCError& err) {
  base::json::Writer w(/*escape_html=*/true);
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("id");
  w.String(id);
  w.Key("error");
  w.BeginObject();
  w.Key("code");
  w.Int(err.Code);
  w.Key("message");
  w.String(err.Message);
  if (!err.Data.empty()) {
    w.Key("data");
    // Error data that is not JSON is written as null, so the answer line stays valid JSON.
    w.Raw(Reencoded(err.Data.text).value_or("null"));
  }
  w.EndObject();
  w.EndObject();
  WriteLine(out, w.Take());
}

// Decodes one line; the error is what the skip message prints.
base::Error Decode(const std::string& line, StdioRequest& req, Value& params) {
  if (base::Error err = base::json::Unmarshal(line, req)) return err;
  // Missing params leave `params` as the caller's default Value; a present null is accepted and
  // stored.
  if (req.Params.empty()) return {};
  auto parsed = base::json::Parse(req.Params.text);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_null() && !parsed->is_object()) {
    // Builds the path to params for the type error, so the skip message says where the wrong type
    // was, e.g. params given as [1,2].
    base::json::Where root{nullptr, StdioRequest::kJsonName};
    base::json::Where at{&root, "params"};
    return base::json::TypeError(*parsed, "object", at);
  }
  params = std::move(*parsed);
  return {};
}

void HandleLine(const std::string& line, std::ostream& out, std::ostream& errors, corund::daemon::Daemon* d,
                const corund::daemon::InvocationContext& inv, const StdioCallFunc& call) {
  if (line.empty()) return;
  StdioRequest req;
  Value params;
  // A line that fails to decode gets no answer line, since its id may not have been read, only a
  // note on the error stream; the loop goes on with the next line.
  if (base::Error err = Decode(line, req, params)) {
    errors << base::Sprintf("corund jsonrpc-stdio: skip malformed line: %v", err) << '\n';
    errors.flush();
    return;
  }
  // The version is checked after decoding, so this error answer can carry the request's id.
  if (req.JSONRPC != "2.0") {
    writeStdioErr(out, req.ID,
                  JSONRPCError::WithText(corund::bridge::kRPCInvalidRequest, "invalid request",
                                         base::Sprintf("only jsonrpc 2.0 supported, got %q", req.JSONRPC)));
    return;
  }
  auto outcome = call(d, req.Method, params, &inv);
  if (outcome.Error) {
    writeStdioErr(out, req.ID, *outcome.Error);
    return;
  }
  // A result that is not JSON (an empty one too) travels as {"text": ...}.
  std::optional<std::string> result = Reencoded(outcome.Text);
  if (!result) {
    base::json::Writer w(/*escape_html=*/true);
    w.BeginObject();
    w.Key("text");
    w.String(outcome.Text);
    w.EndObject();
    result = w.Take();
  }
  writeStdioResult(out, req.ID, *result);
}

base::Error Loop(const base::Context& ctx, const ReadFunc& read, std::ostream& out, std::ostream& errors, corund::daemon::Daemon* d,
                 const corund::daemon::InvocationContext& inv, const StdioCallFunc& call) {
  std::string pending;
  size_t scanned = 0;  // bytes of pending known to hold no line end
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = read(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (*n == 0) {
      // The daemon is stopping: a line still being written is not the
      // input's last line.
      if (ctx.IsDone()) return {};
      break;
    }
    pending.append(buf.data(), *n);
    size_t start = 0;
    // The search starts at max(start, scanned) to skip bytes already known to hold no line end.
    // E.g. pending "abc" (scanned 3) plus a read of "d\nef": the search starts at 3, finds the
    // line end at 4, handles "abcd", sets start and scanned to 5 and finds nothing more; the erase
    // leaves "ef" with scanned 2.
    for (size_t nl; (nl = pending.find('\n', std::max(start, scanned))) != std::string::npos; start = nl + 1) {
      size_t len = nl - start;
      // Strips the carriage return of a CRLF line end; a '\r' elsewhere in the line stays.
      if (len > 0 && pending[nl - 1] == '\r') --len;
      HandleLine(pending.substr(start, len), out, errors, d, inv, call);
      scanned = nl + 1;
    }
    pending.erase(0, start);
    scanned = pending.size();
    // Only the unfinished tail is measured, after complete lines were handled, so input without a
    // line end stops the face once it passes the limit.
    if (pending.size() > kMaxStdioLine) return base::Errorf("read stdin: line longer than %d bytes", kMaxStdioLine);
  }
  // A last line without its line end counts.
  if (!pending.empty()) {
    if (pending.back() == '\r') pending.pop_back();
    HandleLine(pending, out, errors, d, inv, call);
  }
  return {};
}

}  // namespace

// A snapshot: bearer and session id are loaded once, so later changes on the daemon do not reach a
// face that is already running.
corund::daemon::InvocationContext StdioInvocation(const corund::daemon::Daemon& d) {
  corund::daemon::InvocationContext inv;
  inv.HostBaseURL = corund::daemon::HostHTTPBase(d.Host);
  inv.Bearer = d.Bearer.Load();
  inv.SessionID = d.SessionID.Load();
  return inv;
}

base::Error serveJSONRPC(const base::Context& ctx, std::istream& in, std::ostream& out, std::ostream& errors,
                         corund::daemon::Daemon* d, const corund::daemon::InvocationContext& inv,
                         const StdioCallFunc& call) {
  ReadFunc read = [&](char* buf, size_t size) -> base::Result<size_t> {
    if (ctx.IsDone()) return size_t{0};
    in.read(buf, static_cast<std::streamsize>(size));
    if (in.bad()) return base::Error::New("read stdin: input failed");
    // gcount is the number of bytes actually read; at the end of input it falls to 0, which Loop
    // takes as the end.
    return static_cast<size_t>(in.gcount());
  };
  return Loop(ctx, read, out, errors, d, inv, call);
}

base::Error serveJSONRPC(const base::Context& ctx, int in_fd, std::ostream& out, std::ostream& errors,
                         corund::daemon::Daemon* d, const corund::daemon::InvocationContext& inv,
                         const StdioCallFunc& call) {
  // The read waits on the input and on a pipe that the context's end
  // writes to, so the face ends with its context even while the process
  // holding the input stays silent.
  int wake[2];
  // The write end is non-blocking, so the done callback cannot block even if the pipe is full;
  // close-on-exec keeps both ends out of child processes.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return base::Error::New("read stdin: no wake pipe");
  uint64_t reg = ctx.OnDone([fd = wake[1]] {
    char b = 1;
    (void)!::write(fd, &b, 1);
  });
  ReadFunc read = [&](char* buf, size_t size) -> base::Result<size_t> {
    for (;;) {
      if (ctx.IsDone()) return size_t{0};
      pollfd fds[2] = {{in_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::Errorf("read stdin: %s", std::string(std::strerror(errno)));
      }
      // A wake byte returns 0; Loop then sees the ended context and returns without handling a
      // partial last line.
      if (fds[1].revents) return size_t{0};
      // Any event on the input, a hang-up included, falls through to read, which returns 0 at the
      // end of input.
      if (!fds[0].revents) continue;
      ssize_t n = ::read(in_fd, buf, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Errorf("read stdin: %s", std::string(std::strerror(errno)));
      return static_cast<size_t>(n);
    }
  };
  base::Error result = Loop(ctx, read, out, errors, d, inv, call);
  // The callback is removed before the pipe is closed, so it cannot write to a closed or reused
  // descriptor.
  ctx.RemoveOnDone(reg);
  ::close(wake[0]);
  ::close(wake[1]);
  return result;
}

base::Error ServeJSONRPCStdio(const base::Context& ctx, corund::daemon::Daemon& d) {
  StdioCallFunc call = [](corund::daemon::Daemon* dd, const std::string& name, const base::json::Value& args,
                          const corund::daemon::InvocationContext* inv) { return CallTool(dd, name, args, inv); };
  return serveJSONRPC(ctx, STDIN_FILENO, std::cout, std::cerr, &d, StdioInvocation(d), call);
}

}  // namespace chatbridge
