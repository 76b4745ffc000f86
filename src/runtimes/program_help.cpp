/*
 * Caches each program's "--help" text so runtimes can test for optional flags. Text checks the
 * cache under mu_, then takes a per-program probe lock so concurrent callers wait on one probe,
 * rechecks, and probes only if still needed. Failed probes are cached too, but go stale after
 * RetryAfter. Has is a substring search over that text.
 */
#include "runtimes/program_help.h"

#include "base/context.h"
#include "base/format.h"
#include "platform/process.h"
#include "runtimes/log.h"
#include "subprocenv/subprocenv.h"

namespace runtimes {

std::pair<std::string, bool> ProbeProgramHelp(const std::string& program, const AgentLauncher* launcher) {
  auto start = BeginStart(launcher, StartKind::kHelpProbe);
  if (!start.ok()) {
    LogLine(base::Sprintf("help probe of %s: %v", program, start.error()));
    return {"", false};
  }
  platform::ProcessOptions opts;
  start->Apply(opts);
  opts.argv = {program, "--help"};
  opts.dir = start->dir();
  opts.env = start->env;
  opts.stdout_mode = platform::Stdio::kPipe;
  opts.stderr_to_stdout = true;
  opts.wait_delay = std::chrono::seconds(1);
  auto proc = platform::Process::Start(opts);
  if (!proc.ok()) return {"", false};
  // KillOnDone kills the process once the timeout fires, so ReadAll cannot block past
  // kHelpProbeTimeout.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kHelpProbeTimeout);
  (*proc)->KillOnDone(ctx);
  platform::Fd out = (*proc)->TakeStdout();
  auto text = out.ReadAll();
  auto status = (*proc)->Wait();
  // Read before cancel(), which would also mark the context done and hide a real timeout.
  bool timed_out = ctx.IsDone();
  cancel();
  (*proc)->Close();
  bool ok = text.ok() && status.Success() && !timed_out;
  return {text.ok() ? *text : std::string(), ok};
}

ProgramHelp::ProgramHelp() : ProgramHelp(Options{}) {}

ProgramHelp::ProgramHelp(Options opts) : opts_(std::move(opts)) {}

bool ProgramHelp::Fresh(const Entry& e) const {
  // Successful entries never expire; a failed one is reused only until RetryAfter passes (60000 ms
  // by default).
  return e.ok || std::chrono::steady_clock::now() - e.at < opts_.RetryAfter;
}

std::string ProgramHelp::Text(const std::string& program) {
  std::shared_ptr<std::mutex> probe_lock;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = cache_.find(program);
    if (it != cache_.end() && Fresh(it->second)) return it->second.text;
    auto& l = probe_locks_[program];
    if (!l) l = std::make_shared<std::mutex>();
    // Copied out as a shared_ptr so the lock stays valid after mu_ is released.
    probe_lock = l;
  }
  std::lock_guard<std::mutex> probing(*probe_lock);
  {
    // Another task may have probed while this one waited.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = cache_.find(program);
    if (it != cache_.end() && Fresh(it->second)) return it->second.text;
  }
  auto [text, ok] = opts_.probe ? opts_.probe(program) : ProbeProgramHelp(program, opts_.launcher.get());
  if (!ok)
    LogLine(base::Sprintf("claude_code: %s --help failed; optional flags are left out until it is probed again",
                          program));
  std::lock_guard<std::mutex> lock(mu_);
  // Overwrites any stale entry; failed text is still returned.
  cache_[program] = Entry{text, ok, std::chrono::steady_clock::now()};
  return text;
}

bool ProgramHelp::Has(const std::string& program, const std::string& flag) {
  // Plain substring match: "--foo" also matches "--foobar".
  return Text(program).find(flag) != std::string::npos;
}

bool ProgramHelp::FirstNotice(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  return noticed_.insert(key).second;
}

}  // namespace runtimes
