#include "daemon/connection.h"

#include <malloc.h>

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "agentproto/codec.h"
#include "agentproto/session.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/sync.h"
#include "daemon/agent_directory.h"
#include "daemon/channel_directory.h"
#include "daemon/connection_urls.h"
#include "daemon/daemon.h"
#include "daemon/session_state.h"
#include "daemon/write_path.h"
#include "identity/identity.h"
#include "metrics/daemon_metrics.h"
#include "observability/logger.h"
#include "runtimes/opencode/opencode_sessions.h"
#include "platform/os_name.h"

namespace corund::daemon {

namespace {

constexpr int kMaxStaleTickets = 5;
// How often the connection's wait looks at Stop between its other events.
constexpr auto kStopPoll = std::chrono::milliseconds(100);

std::string Prefix(const std::string& s) { return s.substr(0, 12); }

base::Error WriteSnapshot(Daemon& d) { return WriteSessionState(SessionSnapshot(d)); }

// Once the first session is up, start-up's transient memory (the device
// key's scrypt work, configuration parsing) has been freed but the
// allocator still holds it; the daemon then idles for hours, so give it
// back to the system once.
void ReturnStartupMemory() {
  static std::once_flag once;
  std::call_once(once, [] { ::malloc_trim(0); });
}

// Clears the hub's connection and closes the socket on every way out of a
// connection.
struct ConnCleanup {
  Daemon& d;
  HostConnPtr conn;
  ~ConnCleanup() {
    d.ClearConn(conn);
    conn->Close();
  }
};

// The OpenCode session store names its sessions by agent slug and server
// name; both are known once the project's name has been looked up.
void GiveOpencodeResolvers(Daemon& d) {
  if (!d.OpencodeSessions) return;
  Daemon* hub = &d;
  d.OpencodeSessions->SetResolveAgentSlug([hub](const std::string& agent_id) {
    return hub->Agents ? hub->Agents->ResolveAgentSlug(agent_id) : std::string();
  });
  d.OpencodeSessions->SetResolveServerName([hub](const std::string& server_id) {
    return hub->Channels ? hub->Channels->ResolveServerName(server_id) : std::string();
  });
}

}  // namespace

const base::Error& ErrShutdownRequested() {
  static const base::Error err = base::Error::New("corund: shutdown requested");
  return err;
}

ConnectionTimings ConnectionTimingsFromEnv(const std::function<std::string(const std::string&)>& getenv) {
  ConnectionTimings t;
#ifdef KELVANE_TEST_OVERRIDES
  // Shorter waits for the tests; compiled only into test builds, so a
  // shipped program neither reads nor names these settings.
  if (auto d = base::ParseDuration(getenv("CORUND_TEST_RECONNECT_WAIT")); d.ok() && d->count() > 0) {
    t.first_wait = *d;
    t.double_below = *d * 30;
  }
  if (auto d = base::ParseDuration(getenv("CORUND_TEST_ATTEST_TIMEOUT")); d.ok() && d->count() > 0) {
    t.attest_read = *d;
  }
  if (auto d = base::ParseDuration(getenv("CORUND_TEST_METRICS_EVERY")); d.ok() && d->count() > 0) {
    t.metrics_every = *d;
  }
  if (auto d = base::ParseDuration(getenv("CORUND_TEST_METRICS_TICK")); d.ok() && d->count() > 0) {
    t.metrics_tick = *d;
  }
  if (auto d = base::ParseDuration(getenv("CORUND_TEST_RESET_WAIT_AFTER")); d.ok() && d->count() > 0) {
    t.reset_wait_after = *d;
  }
#else
  (void)getenv;  // a shipped build reads no test settings
#endif
  return t;
}

bool isStaleTicketError(const base::Error& err) {
  // The host refuses a spent or expired ticket by closing with 4401 and a
  // reason that begins "attest_failed"; either one is enough.
  const PeerClose* close = err.As<PeerClose>();
  return close && (close->code == 4401 || close->reason.find("attest_failed") != std::string::npos);
}

std::string SessionColor(const std::string& session_id) {
  static const char* kColors[12] = {"#06b6d4", "#ec4899", "#eab308", "#22c55e", "#f97316", "#a855f7",
                                    "#14b8a6", "#f59e0b", "#6366f1", "#84cc16", "#0ea5e9", "#d946ef"};
  uint32_t h = 2166136261u;
  for (unsigned char c : session_id) {
    h ^= c;
    h *= 16777619u;
  }
  return kColors[h % 12];
}

base::Error Run(Daemon& d, const LoopHooks& hooks) {
  return Run(d, hooks, ConnectionTimingsFromEnv([](const std::string& k) {
               const char* v = std::getenv(k.c_str());
               return v ? std::string(v) : std::string();
             }));
}

base::Error Run(Daemon& d, const LoopHooks& hooks, const ConnectionTimings& t) {
  struct RaiseDone {
    Daemon& d;
    ~RaiseDone() { d.Done.Raise(); }
  } raise_done{d};
  auto log = d.Log();

  auto [metrics_ctx, metrics_cancel] = base::WithCancel(d.tasks.Context());
  if (hooks.metrics_tick) {
    d.tasks.Spawn("metrics tick", [fn = hooks.metrics_tick, ctx = metrics_ctx, every = t.metrics_tick] { fn(ctx, every); });
  }
  auto [sweep_ctx, sweep_cancel] = base::WithCancel(d.tasks.Context());
  if (hooks.silence_sweeper) {
    d.tasks.Spawn("silence sweeper", [fn = hooks.silence_sweeper, ctx = sweep_ctx] { fn(ctx); });
  }
  if (hooks.probe_project) {
    hooks.probe_project();
  } else if (d.Channels) {
    d.Channels->ProbeServerName();
    GiveOpencodeResolvers(d);
    d.Channels->ProbeChannels();
  }
  if (hooks.start_runtime_tasks) hooks.start_runtime_tasks();

  base::Error result;
  int stale = 0;
  auto delay = t.first_wait;
  while (!d.Stop.Raised()) {
    std::optional<std::chrono::steady_clock::time_point> attested_at;
    base::Error err = connectAndServe(d, hooks, t, &attested_at);
    if (!err || err.Is(ErrShutdownRequested())) break;
    if (attested_at && std::chrono::steady_clock::now() - *attested_at >= t.reset_wait_after) delay = t.first_wait;
    if (isStaleTicketError(err)) {
      stale++;
      log->Warn("attest_failed with stale ticket; giving up after retries exhausted",
                {{"attempt", stale}, {"max", kMaxStaleTickets}, {"err", err}});
      if (stale >= kMaxStaleTickets) {
        result = base::Errorf(
            "attest_failed: stale ticket — CLI must respawn corund with a fresh ticket (ticket expired or consumed): %w",
            err);
        break;
      }
    } else {
      stale = 0;
    }
    log->Warn("connection lost; reconnecting", {{"err", err}, {"backoff", base::FormatDuration(delay)}});
    if (d.DaemonMetrics && d.DaemonMetrics->WSReconnects) d.DaemonMetrics->WSReconnects->Inc();
    if (d.Stop.WaitFor(delay)) break;
    if (delay < t.double_below) delay *= 2;
  }
  sweep_cancel();
  metrics_cancel();
  return result;
}

base::Error connectAndServe(Daemon& d, const LoopHooks& hooks, const ConnectionTimings& t,
                            std::optional<std::chrono::steady_clock::time_point>* attested_at) {
  auto log = d.Log();
  std::string ticket = d.Ticket.Load();
  std::string bearer = d.Bearer.Load();
  std::string session_id = d.SessionID.Load();
  if (!session_id.empty() && !bearer.empty()) {
    // A session exists: the one-time ticket is spent for good.
    d.Ticket.Store("");
    ticket.clear();
  }
  auto dial_url = DialURL(d.Host, ticket, bearer, session_id);
  if (!dial_url.ok()) return base::Errorf("dial %s: %w", d.Host, dial_url.error());
  HostConn::DialOptions opts;
  opts.timeout = t.dial;
  if (!bearer.empty()) opts.headers.emplace_back("Authorization", "Bearer " + bearer);

  std::string shown = WithoutQuery(*dial_url);
  if (!bearer.empty() && !ticket.empty()) {
    log->Info("connectAndServe: bearer + ticket auth",
              {{"bearer_prefix", Prefix(bearer)}, {"ticket_prefix", Prefix(ticket)}, {"dial_url", shown}});
  } else if (!bearer.empty()) {
    log->Info("connectAndServe: bearer auth", {{"bearer_prefix", Prefix(bearer)}, {"dial_url", shown}});
  } else if (!ticket.empty()) {
    log->Info("connectAndServe: ticket auth", {{"ticket_prefix", Prefix(ticket)}, {"dial_url", shown}});
  } else {
    log->Warn("connectAndServe: no auth configured (neither bearer nor ticket)", {{"dial_url", shown}});
  }

  auto dialed = HostConn::Dial(*dial_url, opts);
  if (!dialed.ok()) return base::Errorf("dial %s: %w", d.Host, dialed.error());
  HostConnPtr conn = *dialed;
  ConnCleanup cleanup{d, conn};
  d.SetConn(conn);
  log->Info("connected to host", {{"host", d.Host}});

  if (base::Error err = attestViaChallenge(d, conn, hooks, t)) return base::Errorf("attest: %w", err);
  // Closes of runs that ended while the host was away go first, in the
  // order the runs ended; a close that ends meanwhile joins the same list.
  if (base::Error err = d.Runs().UnsentCloses.SendOver(conn)) return base::Errorf("run.close: %w", err);
  d.MarkAttested(conn);
  if (attested_at) *attested_at = std::chrono::steady_clock::now();
  if (base::Error err = d.Runs().UnsentCloses.SendOver(conn)) return base::Errorf("run.close: %w", err);
  std::string sid = d.SessionID.Load();
  log->Info("session registered", {{"server", d.Server},
                                   {"device_fp", d.Identity ? d.Identity->FingerprintHex() : std::string()},
                                   {"project_root", d.ProjectRoot},
                                   {"session_id", sid}});
  std::string color = SessionColor(sid);
  d.ColorKey.Store(color);
  log->Info("session color computed", {{"color_key", color}, {"session_id", sid}});
  ReturnStartupMemory();

  // The reader: the only task that reads from the socket. It never waits on
  // a handler (frames run in tasks of their own).
  auto read_err = std::make_shared<base::BoundedQueue<base::Error>>(1);
  // However the reader ends (a failed read, a frame that found no thread,
  // anything thrown), the loop hears of it and the connection ends, so the
  // daemon reconnects instead of going deaf.
  const bool reading = d.tasks.Spawn("host reader", [&d, conn, read_err] {
    struct Tell {
      base::BoundedQueue<base::Error>& q;
      ~Tell() { q.TrySend(base::Error::New("the reader ended")); }
    } tell{*read_err};
    for (;;) {
      auto msg = conn->Read();
      if (!msg.ok()) {
        read_err->TrySend(msg.error());
        return;
      }
      if (!HandleInbound(d, conn, *msg)) {
        read_err->TrySend(base::Error::New("a frame could not be handled: no thread"));
        return;
      }
    }
  });
  // A stop that came meanwhile has cancelled the tasks: the loop below
  // still says goodbye to the host.
  if (!reading && !d.Stop.Raised()) return base::Error::New("read: no thread for the reader");

  using Clock = std::chrono::steady_clock;
  const auto heartbeat = d.Heartbeat.count() > 0 ? d.Heartbeat : std::chrono::nanoseconds(std::chrono::seconds(10));
  auto next_heartbeat = Clock::now() + heartbeat;
  auto next_metrics = Clock::now() + t.metrics_every;
  for (;;) {
    if (d.Stop.Raised()) {
      // Best effort: the daemon is leaving either way, and a host that misses
      // the close frame sees the connection drop instead.
      conn->WriteClose(1000, "shutdown", t.close_write).IgnoreError();
      return ErrShutdownRequested();
    }
    auto now = Clock::now();
    if (now >= next_metrics) {
      next_metrics += t.metrics_every;
      if (hooks.report_metrics) {
        if (base::Error err = hooks.report_metrics(conn)) return base::Errorf("metrics report: %w", err);
      }
      continue;
    }
    if (now >= next_heartbeat) {
      // Stamped with the tick's own time, as a ticker would.
      auto late = std::chrono::duration_cast<std::chrono::nanoseconds>(now - next_heartbeat);
      base::Time tick = d.TimeNow().Add(-late);
      next_heartbeat += heartbeat;
      if (next_heartbeat <= now) next_heartbeat = now + heartbeat;  // ticks missed while blocked are dropped
      if (base::Error err = sendHeartbeat(d, conn, tick)) return base::Errorf("heartbeat: %w", err);
      // The ping asks for a pong: a host that has stopped reading, or hangs
      // in the middle of a frame, sends none.
      if (base::Error err = WritePing(conn)) return base::Errorf("ping: %w", err);
      continue;
    }
    // Nothing from the host (no frame, no pong) for three heartbeats: the
    // connection is dead even though TCP still holds it open.
    if (const auto silent = conn->SinceHeard(); silent > 3 * heartbeat) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(silent);
      return base::Errorf("read: host silent for %s (no frame or pong)", base::FormatDuration(ms));
    }
    auto until = std::min({next_heartbeat, next_metrics, now + kStopPoll});
    if (auto err = read_err->ReceiveFor(until - now)) return base::Errorf("read: %w", *err);
  }
}

base::Error attestViaChallenge(Daemon& d, const HostConnPtr& conn, const LoopHooks& hooks,
                               const ConnectionTimings& t) {
  if (!d.Identity) return base::Error::New("identity not loaded — corund refused to start without a machine key");
  auto first = conn->Read(t.attest_read);
  if (!first.ok()) return base::Errorf("read challenge: %w", first.error());
  agentproto::Message meta;
  auto decoded = agentproto::UnmarshalFrameWithMeta(*first, meta);
  if (!decoded.ok()) return base::Errorf("decode challenge: %w", decoded.error());
  auto* challenge = agentproto::As<agentproto::SessionChallenge>(**decoded);
  if (!challenge) return base::Errorf("expected session.challenge, got %T", base::TypeName{(*decoded)->RecordName()});
  auto bytes = base::HexDecode(challenge->Challenge);
  if (!bytes.ok()) return base::Errorf("decode challenge hex: %w", bytes.error());

  auto sig = d.Identity->Sign(*bytes);
  if (!sig.ok()) return base::Errorf("sign challenge: %w", sig.error());
  agentproto::SessionAttest attest;
  attest.PublicKey = d.Identity->PublicHex();
  attest.Signature = base::HexEncode(*sig);
  attest.OS = platform::OSAndArch();
  attest.CorundVersion = d.Version.empty() ? std::string(kVersion) : d.Version;
  attest.StartedAt = d.TimeNow().Unix();
  if (hooks.capabilities) attest.Capabilities = hooks.capabilities();
  auto frame = agentproto::MarshalFrame(attest);
  if (!frame.ok()) return base::Errorf("marshal session.attest: %w", frame.error());
  if (base::Error err = WriteRaw(conn, *frame)) return base::Errorf("write session.attest: %w", err);

  auto second = conn->Read(t.attest_read);
  if (!second.ok()) return base::Errorf("read session.registered: %w", second.error());
  auto reg_decoded = agentproto::UnmarshalFrameWithMeta(*second, meta);
  if (!reg_decoded.ok()) return base::Errorf("decode session.registered: %w", reg_decoded.error());
  auto* reg = agentproto::As<agentproto::SessionRegistered>(**reg_decoded);
  if (!reg) return base::Errorf("expected session.registered, got %T", base::TypeName{(*reg_decoded)->RecordName()});
  if (reg->SessionID.empty() || reg->Bearer.empty()) {
    return base::Errorf("session.registered missing fields: sessionId=%q bearer_len=%d", reg->SessionID,
                        reg->Bearer.size());
  }
  d.SessionID.Store(reg->SessionID);
  d.Bearer.Store(reg->Bearer);
  base::Error werr = hooks.write_session_state ? hooks.write_session_state() : WriteSnapshot(d);
  if (werr) d.Log()->Warn("write session state", {{"err", werr}});
  return {};
}

}  // namespace corund::daemon
