#include "runtimes/opencode/serve_process.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "runtimes/log.h"
#include "subprocenv/subprocenv.h"

namespace runtimes {

namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(1);
constexpr auto kProbeGap = std::chrono::milliseconds(100);

}  // namespace

std::string ServeChild::BaseURL() const { return base::Sprintf("http://127.0.0.1:%d", port); }

std::string ServeChild::Authorization() const { return ServeAuthHeader(password).value; }

httpclient::Header ServeAuthHeader(const std::string& password) {
  return {"Authorization", "Basic " + base::Base64Encode(std::string(kServeUser) + ":" + password)};
}

base::Result<int> FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::ErrnoError("socket", "", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    return base::ErrnoError("listen", "127.0.0.1:0", e);
  }
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::string NewServePassword() { return base::HexEncode(base::RandomBytes(24)); }

base::Result<ServeChild> StartServeProcess(const ServeStart& start, const std::string& password) {
  const std::vector<std::string> args = {"serve", "--port", std::to_string(start.port)};
  LogLine(base::Sprintf("opencode_serve: spawn bin=%q argv=[%s] port=%d provider_key_env=%q", start.bin,
                        base::Join(args, " "), start.port, start.key_env));
  platform::ProcessOptions opts;
  opts.argv = {start.bin};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.dir = start.dir;
  opts.env = subprocenv::AppendAll(start.env, {{"OPENCODE_SERVER_PASSWORD", password}});
  // OpenCode passes its environment, the password included, to the shell
  // commands it runs detached in sessions of their own: the password marks
  // them, so they end when the child does, however it ends (the daemon
  // killed with SIGKILL included).
  opts.descendants_marker = "OPENCODE_SERVER_PASSWORD=" + password;
  opts.stdout_mode = platform::Stdio::kPipe;
  opts.stderr_to_stdout = true;
  opts.confinement = start.confinement;
  auto proc = platform::Process::Start(opts);
  if (!proc.ok()) return base::Errorf("opencode_serve: start %s: %w", start.bin, proc.error());
  ServeChild child;
  child.proc = std::move(*proc);
  child.port = start.port;
  child.password = password;
  return child;
}

void LogServeOutput(std::string_view chunk) {
  while (!chunk.empty() && chunk.back() == '\n') chunk.remove_suffix(1);
  size_t start = 0;
  while (start <= chunk.size()) {
    size_t nl = chunk.find('\n', start);
    if (nl == std::string_view::npos) nl = chunk.size();
    std::string_view line = chunk.substr(start, nl - start);
    if (!base::TrimChars(line, " \t").empty()) LogLine(base::Sprintf("opencode_serve: %s", line));
    start = nl + 1;
  }
}

void PumpServeOutput(platform::Fd out) {
  char buf[8192];
  while (out.valid()) {
    auto n = out.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return;
    LogServeOutput(std::string_view(buf, *n));
  }
}

const base::Error& ErrServeEndedEarly() {
  static const base::Error err = base::Error::New("the child ended before it answered");
  return err;
}

base::Error PollServeReady(const base::Context& ctx, const std::string& base_url, const std::string& password,
                           std::chrono::nanoseconds limit, const platform::Process* child) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (child && child->Exited()) return ErrServeEndedEarly();
    httpclient::Request probe;
    probe.url = base_url + "/";
    probe.timeout = kProbeTimeout;
    probe.follow_redirects = false;
    probe.max_response_bytes = size_t{1} << 20;
    probe.headers.push_back(ServeAuthHeader(password));
    auto resp = httpclient::Do(ctx, probe);
    if (resp.ok() && resp->OK()) return {};
    if (ctx.WaitFor(kProbeGap)) return ctx.Err();
  }
  return base::Errorf("not ready after %s", base::FormatDuration(std::chrono::duration_cast<base::Duration>(limit)));
}

base::Error KillServeProcess(platform::Process* proc) {
  if (!proc) return {};
  // OpenCode starts each shell command detached, in a session of its own:
  // the whole tree goes, or a command would run on without its child.
  // Kill is a no-op once the child has been reaped, and SIGKILL to a group
  // that is already gone is not reported: an ended child is no error.
  if (auto err = proc->KillTree(); err && !proc->Exited()) return err;
  proc->Close();
  return {};
}

}  // namespace runtimes
