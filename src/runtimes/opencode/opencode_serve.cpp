#include "runtimes/opencode/opencode_serve.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/files.h"
#include "base/format.h"
#include "httpclient/httpclient.h"
#include "observability/logger.h"
#include "platform/lookpath.h"
#include "subprocenv/subprocenv.h"

namespace runtimes {

namespace {

constexpr auto kPollEvery = std::chrono::milliseconds(200);
constexpr auto kProbeLimit = std::chrono::seconds(2);

// A loopback port nobody listens on right now.
base::Result<int> FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::ErrnoError("socket", "", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    return base::ErrnoError("bind", "127.0.0.1:0", e);
  }
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace

OpenCodeServeSession::~OpenCodeServeSession() {
  std::lock_guard<std::mutex> lock(mu_);
  if (proc_) proc_->Close();
}

base::Result<std::shared_ptr<RunHandle>> OpenCodeServeSession::Start(const base::Context&, const std::string&,
                                                                      const RunInput&) {
  return base::Error::New("opencode_serve: runs through the serve process are not available in this build");
}

bool OpenCodeServeSession::NeedsReload(const std::string&, const std::string& api_key_env) {
  std::lock_guard<std::mutex> lock(mu_);
  return !api_key_env.empty() && api_key_env != key_env_;
}

base::Error OpenCodeServeSession::Reload(const base::Context& ctx, const ServeReloadOptions& opts) {
  // No runs go through this process in this build, so there is nothing to
  // wait for (QuiesceTimeout) before the replacement.
  std::string reason = opts.Reason.empty() ? "requested" : opts.Reason;
  if (cfg_.Logger) cfg_.Logger->Info("opencode_serve reloading", {{"reason", reason}});
  return Launch(ctx, opts.ProviderAPIKeyEnv);
}

std::string OpenCodeServeSession::URL() const {
  std::lock_guard<std::mutex> lock(mu_);
  return url_;
}

int OpenCodeServeSession::PID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return proc_ ? proc_->pid() : -1;
}

base::Error OpenCodeServeSession::Launch(const base::Context& ctx, const std::string& key_env) {
  std::string bin = cfg_.BinaryPath.empty() ? "opencode" : cfg_.BinaryPath;
  auto found = platform::LookPath(bin);
  if (!found.ok())
    return base::Errorf("opencode_serve: %q not found on PATH (install opencode CLI or set Config.BinaryPath): %w", bin,
                        found.error());
  auto port = FreeLoopbackPort();
  if (!port.ok()) return base::Errorf("opencode_serve: pick a port: %w", port.error());
  platform::ProcessOptions opts;
  opts.argv = {*found, "serve", "--port", std::to_string(*port), "--hostname", "127.0.0.1"};
  opts.dir = cfg_.WorkingDir;
  opts.env = subprocenv::AppendAll(subprocenv::FromParent(), cfg_.Env);
  auto proc = platform::Process::Start(opts);
  if (!proc.ok()) return base::Errorf("opencode_serve: start: %w", proc.error());
  std::string url = base::Sprintf("http://127.0.0.1:%d", *port);

  // Up once it answers its session list.
  while (true) {
    if ((*proc)->Exited()) {
      auto st = (*proc)->Wait();
      return base::Errorf("opencode_serve: exited before answering: %s", st.String());
    }
    httpclient::Request probe;
    probe.url = url + "/session";
    probe.timeout = kProbeLimit;
    if (auto resp = httpclient::Do(ctx, probe); resp.ok() && resp->OK()) break;
    if (ctx.WaitFor(kPollEvery)) {
      (*proc)->Close();
      return base::Errorf("opencode_serve: not answering at %s: %w", url, ctx.Err());
    }
  }
  std::unique_ptr<platform::Process> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old = std::move(proc_);
    proc_ = std::move(*proc);
    url_ = url;
    key_env_ = key_env;
  }
  if (old) old->Close();
  return {};
}

base::Result<std::shared_ptr<OpenCodeServeSession>> NewOpenCodeServeSession(const base::Context& ctx,
                                                                            const Config& cfg) {
  auto session = std::shared_ptr<OpenCodeServeSession>(new OpenCodeServeSession(cfg));
  if (auto err = session->Launch(ctx, cfg.ProviderAPIKeyEnv)) return err;
  return session;
}

}  // namespace runtimes
