// One `opencode serve` child: started on a loopback port with a password
// of its own, its output logged line by line, found ready by polling, and
// killed with everything it started.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "httpclient/httpclient.h"
#include "platform/process.h"
#include "runtimes/runtime.h"

namespace runtimes {

// The user name OpenCode's server expects with its password.
inline constexpr const char* kServeUser = "opencode";

// A started child. The password keeps other local users out of the serve
// API (it answers any local process otherwise): every request to the child
// carries it as basic authorisation.
struct ServeChild {
  std::unique_ptr<platform::Process> proc;
  int port = 0;
  std::string password;
  std::string BaseURL() const;
  // The "Authorization" header value for requests to this child.
  std::string Authorization() const;
};

// The header that lets a request through to a child started with password.
httpclient::Header ServeAuthHeader(const std::string& password);

// A TCP port that was free on 127.0.0.1 a moment ago.
base::Result<int> FreeLoopbackPort();

// A fresh random password for one child.
std::string NewServePassword();

// Starts `bin serve --port N` in cfg.WorkingDir with env (the password
// variable is added here), both output streams on one pipe. The child leads
// its own process group and gets SIGKILL when the daemon dies; what it
// started, detached or not, ends with it. on_output
// gets the pipe to read; it runs until the child's output ends.
struct ServeStart {
  std::string bin;
  int port = 0;
  std::string key_env;  // only logged
  std::vector<std::string> env;
  std::string dir;
  std::shared_ptr<const platform::Confinement> confinement;  // null: unconfined
};
base::Result<ServeChild> StartServeProcess(const ServeStart& start, const std::string& password);

// Logs each non-blank line of one chunk of the child's output as
// "opencode_serve: <line>".
void LogServeOutput(std::string_view chunk);
// Reads the child's output until its end, logging it chunk by chunk.
void PumpServeOutput(platform::Fd out);

// Polls GET base_url/ (1 s a request, 100 ms apart) until a 2xx answer,
// until limit has passed ("not ready after 1m0s") or until ctx ends (its
// error). With child, it stops as soon as the child has ended
// (ErrServeEndedEarly).
base::Error PollServeReady(const base::Context& ctx, const std::string& base_url, const std::string& password,
                           std::chrono::nanoseconds limit = std::chrono::minutes(1),
                           const platform::Process* child = nullptr);

// A child that ended before it answered. Two children started at once on a
// data folder where OpenCode never ran both create its database, and the
// one that loses ends with "database is locked"; started again a moment
// later, it finds the database made. Callers start such a child once more.
const base::Error& ErrServeEndedEarly();
inline constexpr auto kServeRestartGap = std::chrono::milliseconds(500);

// Kills the child's whole process group and every process it started
// (its shell commands run in sessions of their own) and reaps it; a
// missing or already ended child is no error.
base::Error KillServeProcess(platform::Process* proc);

}  // namespace runtimes
