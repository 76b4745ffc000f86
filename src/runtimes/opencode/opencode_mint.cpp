/*
 * Brings up a throwaway `opencode serve` on a free loopback port, waits until it both accepts TCP
 * and answers HTTP, posts one POST /session and returns the new id. MintChild ties the child and
 * its output pump thread to one loop iteration, so every return kills and reaps them. A start
 * whose child exits before becoming ready is retried once on a fresh port; any other readiness
 * failure ends the mint.
 */
#include "runtimes/opencode/opencode_mint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "observability/log.h"
#include "platform/lookpath.h"
#include "providers/env_key.h"
#include "runtimes/opencode/serve_process.h"
#include "subprocenv/subprocenv.h"

namespace runtimes {

namespace {

// Each connect try gets at most 200 ms, with 100 ms between tries, so a port probe stays well
// inside the ready limit.
constexpr auto kDialTimeout = std::chrono::milliseconds(200);
constexpr auto kDialGap = std::chrono::milliseconds(100);

// One TCP connection attempt to 127.0.0.1:port within limit.
bool DialLoopback(int port, std::chrono::milliseconds limit) {
  // Non-blocking, so connect returns at once and poll bounds the wait by limit.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  // On loopback, connect can succeed immediately; otherwise EINPROGRESS means the outcome is known
  // only after poll.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // poll returning 1 means the socket became writable, which happens on success and on refusal
    // alike; timeout and error leave ok false.
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // SO_ERROR holds the connect's result: 0 means connected, while ECONNREFUSED and similar
      // mean nothing listens yet.
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// Ready once the port takes connections and, within the same limit, GET /
// is answered: OpenCode 1.19.5 takes connections a moment before it can
// answer and never answers a request that came in that moment, so a
// session request sent on the first connection would wait out its whole
// time limit.
base::Error WaitForServerReady(const base::Context& ctx, const ServeChild& child, std::chrono::milliseconds limit) {
  // One deadline covers both stages: the time spent dialling is taken out of what PollServeReady
  // gets.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto not_ready = [&] { return base::Errorf("server not ready after %dms", static_cast<int64_t>(limit.count())); };
  bool listening = false;
  // Each pass checks the deadline, the context and the child's exit before dialling, so a dead
  // child fails at once rather than after the whole limit.
  while (!listening) {
    if (std::chrono::steady_clock::now() >= deadline) return not_ready();
    if (ctx.IsDone()) return ctx.Err();
    if (child.proc->Exited()) return ErrServeEndedEarly();
    listening = DialLoopback(child.port, kDialTimeout);
    if (!listening && ctx.WaitFor(kDialGap)) return ctx.Err();
  }
  // The port may open right at the deadline; with no time left, the HTTP check is not attempted.
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::nanoseconds::zero()) return not_ready();
  if (auto err = PollServeReady(ctx, child.BaseURL(), child.password, left, child.proc.get()))
    return ctx.IsDone() ? ctx.Err() : err.Is(ErrServeEndedEarly()) ? err : not_ready();
  return {};
}

// The child of one mint; killed and reaped on every way out.
struct MintChild {
  ServeChild child;
  std::thread pump;
  // The child is killed and closed before the pump thread is joined, so the join happens after the
  // process tree is gone.
  ~MintChild() {
    if (child.proc) {
      child.proc->KillTree().IgnoreError();  // a child that already ended is fine
      child.proc->Close();
    }
    if (pump.joinable()) pump.join();
  }
};

}  // namespace

base::Result<std::string> MintSessionRequest(const base::Context& ctx, const std::string& base_url,
                                             const std::string& password, const std::string& workdir,
                                             const std::string& title, const std::string& slug,
                                             const MintLimits& limits) {
  base::json::Value body = base::json::Value::object();
  // The id is sent as an empty string; the real id is taken from the reply.
  body["id"] = "";
  body["directory"] = workdir;
  body["title"] = title;
  // The agent field is sent only when a slug is given.
  if (!slug.empty()) body["agent"] = slug;
  httpclient::Request req;
  req.method = "POST";
  req.url = base_url + "/session";
  req.body = base::json::Dump(body);
  req.timeout = limits.request;
  // A reply over 1 MiB is not accepted.
  req.max_response_bytes = size_t{1} << 20;
  req.headers = {{"Content-Type", "application/json"}, ServeAuthHeader(password)};
  auto resp = httpclient::Do(ctx, req);
  // Only a timeout is retried, and only once, after retry_delay, while the caller's context is
  // still live. Connection errors and HTTP statuses are never retried.
  if (!resp.ok() && resp.error().Is(base::ErrDeadlineExceeded()) && !ctx.IsDone()) {
    if (ctx.WaitFor(limits.retry_delay)) return base::Errorf("opencode session store: POST /session: %w", ctx.Err());
    resp = httpclient::Do(ctx, req);
  }
  if (!resp.ok()) return base::Errorf("opencode session store: POST /session: %w", resp.error());
  auto v = base::json::Parse(resp->body);
  // Status is checked before the parse result, so a non-JSON error page reports its status, not a
  // decode error.
  if (resp->status != 200 && resp->status != 201)
    return base::Errorf("opencode session store: POST /session status %d", resp->status);
  if (!v.ok()) return base::Errorf("opencode session store: decode /session: %w", v.error());
  if (!v->is_object()) return base::Errorf("opencode session store: decode /session: %s", "not a JSON object");
  std::string id = base::json::StringMember(*v, "id");
  // A reply without a usable string "id" counts as a failure.
  if (id.empty()) return base::Error::New("opencode session store: /session returned empty id");
  return id;
}

base::Result<std::string> DefaultMintOpencodeSession(const SessionMintContext& mctx, const std::string& workdir,
                                                     const std::string& title, const std::string& slug,
                                                     const MintLimits& limits) {
  // An empty BinPath falls back to "opencode" looked up on PATH.
  const std::string name = mctx.BinPath.empty() ? "opencode" : mctx.BinPath;
  auto bin = platform::LookPath(name);
  if (!bin.ok()) return base::Errorf("opencode session store: %q not on PATH: %w", name, bin.error());
  auto port = FreeLoopbackPort();
  if (!port.ok()) return base::Errorf("opencode session store: pick free port: %w", port.error());
  // Outlives every child started below: its folder goes when they have.
  auto own = BeginStart(mctx.Launcher.get(), StartKind::kOpenCodeMint);
  if (!own.ok()) return base::Errorf("opencode session store: %w", own.error());
  ServeStart start;
  start.bin = *bin;
  start.port = *port;
  start.dir = workdir;
  start.env = own->env;
  const std::string& key = mctx.ProviderAPIKeyEnv;
  // The provider key is passed on only when its name passes ValidSeedName and the variable is set
  // and non-empty in this process; key_env is recorded either way.
  if (!key.empty() && providers::ValidSeedName(key)) {
    if (const char* value = std::getenv(key.c_str()); value && *value)
      start.env = subprocenv::AppendAll(std::move(start.env), {{key, value}});
  }
  start.key_env = key;
  start.confinement = own->confinement;
  const base::Context& ctx = mctx.Context;
  // At most two attempts: the second is reached only when the first child exited before becoming
  // ready.
  for (int attempt = 1;; ++attempt) {
    // Declared inside the loop, so each attempt's child is killed and its pump joined before the
    // next start or after the return value is computed.
    MintChild mint;
    auto child = StartServeProcess(start, NewServePassword());
    if (!child.ok()) return base::Errorf("opencode session store: start serve: %w", child.error());
    mint.child = std::move(*child);
    // The stdout pipe is handed to a pump thread, which takes ownership of the descriptor.
    auto out = std::make_shared<platform::Fd>(mint.child.proc->TakeStdout());
    mint.pump = std::thread([out] { PumpServeOutput(std::move(*out)); });
    base::Error err = WaitForServerReady(ctx, mint.child, limits.ready);
    // The session request goes to this attempt's child, which is killed when the function returns.
    if (!err) return MintSessionRequest(ctx, mint.child.BaseURL(), mint.child.password, workdir, title, slug, limits);
    // Timeouts, cancellation and other errors return at once; only the first early exit goes on to
    // a second start.
    if (attempt == 2 || !err.Is(ErrServeEndedEarly()))
      return base::Errorf("opencode session store: server not ready: %w", err);
    observability::Logf("opencode session store: %v — starting it once more", err);
    if (ctx.WaitFor(kServeRestartGap)) return base::Errorf("opencode session store: server not ready: %w", ctx.Err());
    // A fresh port is taken for the retry when one can be found; otherwise the previous port is
    // reused.
    if (auto next = FreeLoopbackPort(); next.ok()) start.port = *next;
  }
}

}  // namespace runtimes
