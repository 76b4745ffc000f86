#include "gitops/runner.h"

#include <poll.h>

#include <cerrno>
#include <optional>
#include <set>

#include "base/strings.h"
#include "base/time.h"
#include "platform/env.h"
#include "platform/process.h"

namespace gitops {

namespace {

// Placed before every command's own arguments: plain output, paths
// unquoted, no ext:: transport, no advice on detached heads.
const std::vector<std::string>& FixedPrefix() {
  static const std::vector<std::string> prefix = {"-c", "color.ui=false",           "-c", "core.quotepath=false",
                                                  "-c", "protocol.ext.allow=never", "-c", "advice.detachedHead=false"};
  return prefix;
}

// Names that carry the daemon's session or credentials; hooks, credential
// helpers and fsmonitor programs that git starts must not see them.
bool secretName(std::string_view name) {
  const std::string upper = base::Upper(name);
  return upper.starts_with("CORUND_") || upper.starts_with("ZT_SESSION") || upper.ends_with("_BEARER") ||
         upper == "MINIMAX_API_KEY";
}

// Names that would point git at another repository, index or object
// store than the project's, or add configuration behind the runner's back
// (as a daemon started from inside a git hook inherits them).
bool repositoryName(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "GIT_DIR",          "GIT_WORK_TREE",      "GIT_INDEX_FILE",
      "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_COMMON_DIR",
      "GIT_NAMESPACE",    "GIT_PREFIX",         "GIT_CONFIG_PARAMETERS",
      "GIT_CONFIG_COUNT", "GIT_CONFIG"};
  for (std::string_view n : kNames)
    if (name == n) return true;
  return name.starts_with("GIT_CONFIG_KEY_") || name.starts_with("GIT_CONFIG_VALUE_");
}

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// How long the pipes are still read after git itself has ended: a
// program it started that left the process group (and so outlived the
// group's kill) must not hold the request open.
constexpr auto kDrainAfterExit = std::chrono::seconds(2);

// Standard error beyond this is dropped: only its start is ever shown.
constexpr size_t kMaxStderr = 1u << 20;

struct Sink {
  std::string text;
  size_t limit = 0;
  bool over = false;  // more arrived than limit; the rest was dropped
};

// Reads both pipes to their ends at once, so that a child filling one
// while the other is read never blocks. Standard output past its limit
// ends the command: its group is killed.
void drainPipes(platform::Process& proc, platform::Fd& out, platform::Fd& err, Sink& out_sink, Sink& err_sink) {
  char buf[65536];
  std::optional<base::Clock::time_point> exited_at;
  while (out.valid() || err.valid()) {
    if (!exited_at && proc.Exited()) exited_at = base::Clock::now();
    if (exited_at && base::Clock::now() - *exited_at > kDrainAfterExit) return;
    pollfd fds[2];
    nfds_t n = 0;
    platform::Fd* owners[2];
    Sink* sinks[2];
    if (out.valid()) {
      fds[n] = {out.get(), POLLIN, 0};
      owners[n] = &out;
      sinks[n++] = &out_sink;
    }
    if (err.valid()) {
      fds[n] = {err.get(), POLLIN, 0};
      owners[n] = &err;
      sinks[n++] = &err_sink;
    }
    if (::poll(fds, n, 200) < 0) {
      if (errno == EINTR) continue;
      out.Close();
      err.Close();
      return;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      auto got = owners[i]->Read(buf, sizeof buf);
      if (!got.ok() || *got == 0) {
        owners[i]->Close();
        continue;
      }
      Sink& sink = *sinks[i];
      const size_t room = sink.limit - std::min(sink.limit, sink.text.size());
      sink.text.append(buf, std::min(room, *got));
      if (*got > room && !sink.over) {
        sink.over = true;
        if (&sink == &out_sink) proc.Kill().IgnoreError();  // a child that already ended needs no kill
      }
    }
  }
}

std::string trimLineEnds(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

const base::Error& ErrBadArgument() {
  static const base::Error e = base::Error::New("invalid argument");
  return e;
}

std::string GitError::Text() const {
  if (!Stderr.empty()) return Stderr;
  return base::Sprintf("git %s failed (exit %d)", base::Join(Args, " "), Code);
}

std::vector<std::string> gitEnv(const RunOpts& opts) {
  std::vector<std::string> own = {"LC_ALL=C",       "LANGUAGE=C", "GIT_TERMINAL_PROMPT=0", "GCM_INTERACTIVE=never",
                                  "GIT_ASKPASS=",   "SSH_ASKPASS=", "GIT_PAGER=cat",       "PAGER=cat"};
  if (opts.read) own.push_back("GIT_OPTIONAL_LOCKS=0");
  if (opts.sequencer) {
    own.push_back("GIT_EDITOR=true");
    own.push_back("GIT_SEQUENCE_EDITOR=true");
  }
  // A process sees the first of two entries of one name, so an inherited
  // entry that the runner sets is left out rather than shadowed.
  std::set<std::string, std::less<>> overridden;
  for (const auto& e : own) overridden.emplace(nameOf(e));
  std::vector<std::string> env;
  for (auto& entry : platform::env::Environ()) {
    const std::string_view name = nameOf(entry);
    if (secretName(name) || repositoryName(name) || overridden.count(name) != 0) continue;
    env.push_back(std::move(entry));
  }
  env.insert(env.end(), own.begin(), own.end());
  return env;
}

RunOutput Runner::run(const base::Context& ctx, const std::vector<std::string>& args, const RunOpts& opts) {
  const auto timeout = opts.timeout.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(opts.timeout)
                                                : std::chrono::nanoseconds(kDefaultTimeout);
  const auto deadline = base::Clock::now() + timeout;
  auto [run_ctx, cancel] = base::WithDeadline(ctx, deadline);

  platform::ProcessOptions po;
  po.argv.reserve(FixedPrefix().size() + args.size() + 1);
  po.argv.push_back("git");
  po.argv.insert(po.argv.end(), FixedPrefix().begin(), FixedPrefix().end());
  po.argv.insert(po.argv.end(), args.begin(), args.end());
  po.dir = root_;
  po.env = gitEnv(opts);
  po.stdin_data = opts.stdin_data;
  po.stdout_mode = platform::Stdio::kPipe;
  po.stderr_mode = platform::Stdio::kPipe;
  // Whatever git left running (a hook's background child) may not hold
  // the pipes open for long after git itself ended.
  po.wait_delay = std::chrono::seconds(1);

  LogEntry entry;
  entry.Args.reserve(args.size() + 1);
  entry.Args.push_back("git");
  entry.Args.insert(entry.Args.end(), args.begin(), args.end());
  entry.Started = base::Time::Now().UTC().FormatSeconds();
  const auto t0 = base::Clock::now();

  Sink out_sink, err_sink;
  out_sink.limit = opts.max_output > 0 ? opts.max_output : kMaxOutput;
  err_sink.limit = kMaxStderr;
  int64_t code = -1;
  base::Error start_err;
  auto proc = platform::Process::Start(po);
  if (!proc.ok()) {
    start_err = proc.error();
  } else {
    (*proc)->KillOnDone(run_ctx);
    platform::Fd out = (*proc)->TakeStdout();
    platform::Fd err = (*proc)->TakeStderr();
    drainPipes(**proc, out, err, out_sink, err_sink);
    const platform::ExitStatus st = (*proc)->Wait();
    (*proc)->Close();
    code = st.Success() ? 0 : st.code;
    if (!st.Success() && code == 0) code = -1;
  }
  const bool timed_out = base::Clock::now() >= deadline;
  entry.Canceled = run_ctx.IsDone();
  cancel();
  entry.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - t0).count();
  std::string stdout_text = std::move(out_sink.text);
  const std::string stderr_text = std::move(err_sink.text);
  if (out_sink.over && opts.cut_output) {
    // The caller asked for the start only: what was kept is the answer.
    code = 0;
  }
  entry.Code = code;

  std::string text(base::TrimSpace(stderr_text));
  if (out_sink.over && !opts.cut_output) {
    text = base::Sprintf("git %s wrote more than %d bytes", args.empty() ? std::string() : args[0], out_sink.limit);
    if (code == 0) code = -1;
    entry.Code = code;
  }
  if (start_err || code != 0) {
    if (text.empty()) text = std::string(base::TrimSpace(stdout_text));
    if (timed_out && !out_sink.over) {
      text = base::Sprintf("git %s timed out after %s", args.empty() ? std::string() : args[0],
                           base::FormatDuration(timeout));
    } else if (text.empty() && start_err) {
      text = start_err.Message();
    }
    entry.Stderr = text;
    cmds_.push_back(std::move(entry));
    GitError ge{args, code, text};
    std::string message = ge.Text();
    return {std::move(stdout_text), base::Error::WithValue(std::move(message), std::move(ge))};
  }
  if (!text.empty() && text.size() < 2000) entry.Stderr = text;
  cmds_.push_back(std::move(entry));
  return {std::move(stdout_text), {}};
}

RunOutput Runner::out(const base::Context& ctx, const std::vector<std::string>& args) {
  RunOpts opts;
  opts.read = true;
  RunOutput r = run(ctx, args, opts);
  r.out = trimLineEnds(std::move(r.out));
  return r;
}

}  // namespace gitops
