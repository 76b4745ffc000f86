// Runs desktop-dev (or a shell around it) as a process of its own, in a
// clean environment, and collects what it printed.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"

namespace desktoptest {

// The desktop-dev program of this build tree.
inline std::string DesktopDev() {
  const char* dir = std::getenv("CORUND_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/tests/desktop/desktop-dev";
}

// The desktop program of this build tree.
inline std::string DesktopApp() {
  const char* dir = std::getenv("CORUND_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/src/desktopapp/desktop";
}

struct Outcome {
  int code = -1;  // exit code; 128 + the signal for a killed process
  std::string out;
  std::string err;
};

// Runs argv (argv[0] a path) with exactly the variables in env, standard
// input from /dev/null and the outputs in files of scratch_dir.
inline Outcome RunProgram(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                          const std::string& scratch_dir) {
  std::string out_path = base::JoinPath(scratch_dir, "stdout"), err_path = base::JoinPath(scratch_dir, "stderr");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  Outcome o;
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    o.err = "spawn " + argv[0] + " failed";
    return o;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.out = base::ReadFile(out_path).value_or("");
  o.err = base::ReadFile(err_path).value_or("");
  return o;
}

}  // namespace desktoptest
