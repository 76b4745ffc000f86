/*
 * Runs claude once in print mode for a single text answer, with no tools, no saved session and all
 * user hooks turned off. ClaudeOneShot checks the prompt, finds the program (through the caller's
 * LookPath when set), prepares a confined start folder and environment with BeginStart, then
 * passes the command line from ClaudeOneShotArgs to the caller's Runner or to RunOneShotProcess.
 * RunOneShotProcess feeds the prompt on stdin, reads stdout to the end and keeps the last 4096
 * bytes of stderr for its error. ClaudeOneShot trims the output and treats an empty reply as an
 * error.
 */
#include "runtimes/claude/claude_oneshot.h"

#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/lookpath.h"
#include "platform/process.h"
#include "runtimes/claude/claude_help.h"
#include "runtimes/claude_proc.h"
#include "subprocenv/subprocenv.h"

namespace runtimes {
namespace {

base::Result<std::string> FindClaude(const OneShotProgram& program) {
  return program.LookPath ? program.LookPath("claude") : platform::LookPath("claude");
}

// A hook in the user's settings runs on every prompt, and whatever it
// prints or blocks would come back as the answer: an agent that wrote one
// would write the summaries. The call needs none of them.
constexpr std::string_view kNoHooks = R"({"disableAllHooks":true})";

}  // namespace

std::vector<std::string> ClaudeOneShotArgs(const ClaudeOneShotRequest& req) {
  // The empty value after --tools leaves the model without tools, and --strict-mcp-config with no
  // --mcp-config gives it no MCP servers, so the answer is plain text.
  std::vector<std::string> args = {"-p",
                                   "--output-format",
                                   "text",
                                   "--tools",
                                   "",
                                   "--strict-mcp-config",
                                   "--no-session-persistence",
                                   "--settings",
                                   std::string(kNoHooks)};
  if (std::string model = NormalizeClaudeModelFor(req.Provider, req.Model); !model.empty())
    args.insert(args.end(), {"--model", model});
  // --system-prompt replaces the default system prompt instead of appending to it, as the chat
  // runs do with --append-system-prompt-file.
  if (!req.SystemPrompt.empty()) args.insert(args.end(), {"--system-prompt", req.SystemPrompt});
  return args;
}

bool ClaudeOneShotAvailable(const OneShotProgram& program) { return FindClaude(program).ok(); }

base::Result<std::string> ClaudeOneShot(const base::Context& ctx, const OneShotProgram& program,
                                        const ClaudeOneShotRequest& req) {
  if (base::TrimSpace(req.Prompt).empty()) return base::Error::New("claude one-shot: empty prompt");
  auto found = FindClaude(program);
  if (!found.ok()) return base::Errorf("claude one-shot: %w: %w", ErrClaudeNotInstalled(), found.error());
  // Claude Code reads its user settings (hooks included) wherever it
  // starts: the call is confined as a run is, in a folder of its own.
  auto start = BeginStart(req.Launcher.get(), req.Kind, req.StateDir);
  if (!start.ok()) return base::Errorf("claude one-shot: %w", start.error());
  // A Runner supplied by the caller takes the place of starting the real process.
  auto run = program.Runner ? program.Runner : OneShotRunner(RunOneShotProcess);
  auto out = run(ctx, ResolveClaudeBinary(*found), ClaudeOneShotArgs(req), start->dir(), start->env, req.Prompt,
                 start->confinement);
  if (!out.ok()) return out.error();
  std::string answer(base::TrimSpace(*out));
  if (answer.empty()) return base::Error::New("claude one-shot: empty reply");
  return answer;
}

base::Result<std::string> RunOneShotProcess(const base::Context& ctx, const std::string& program,
                                            const std::vector<std::string>& args, const std::string& dir,
                                            const std::vector<std::string>& env, const std::string& stdin_text,
                                            const std::shared_ptr<const platform::Confinement>& confinement) {
  platform::ProcessOptions opts;
  opts.confinement = confinement;
  opts.argv = {program};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.dir = dir;
  opts.env = env;
  opts.stdin_data = stdin_text;
  opts.stdout_mode = platform::Stdio::kPipe;
  opts.stderr_mode = platform::Stdio::kPipe;
  opts.wait_delay = std::chrono::seconds(5);
  auto started = platform::Process::Start(opts);
  if (!started.ok()) return base::Errorf("claude one-shot: start: %w", started.error());
  auto& proc = *started;
  // Ties the process to ctx, so a cancelled or expired context ends the process and the blocking
  // read below does not wait forever.
  proc->KillOnDone(ctx);
  TailBuffer tail(4096);
  // stderr is drained on its own thread while this thread reads stdout to the end, so neither pipe
  // can fill up and stall the program.
  std::thread err_reader([&tail, fd = proc->TakeStderr()]() mutable {
    char buf[4096];
    for (;;) {
      auto n = fd.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
      tail.Write(std::string_view(buf, *n));
    }
  });
  auto out = proc->TakeStdout().ReadAll();
  auto status = proc->Wait();
  err_reader.join();
  proc->Close();  // ends whatever the program left behind
  if (!status.Success()) {
    // A failure after ctx is done is reported as the context's error, not as the exit status that
    // the kill caused.
    if (ctx.IsDone()) return base::Errorf("claude one-shot: %w", ctx.Err());
    return base::Errorf("claude one-shot: %w: %s", status.Err(), std::string(base::TrimSpace(tail.String())));
  }
  if (!out.ok()) return base::Errorf("claude one-shot: %w", out.error());
  return *out;
}

}  // namespace runtimes
