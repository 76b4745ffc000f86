// A desktop-dev (or any program) running in the background while a test
// drives it: its output in a file the test polls.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"

namespace desktoptest {

struct Background {
  pid_t pid = -1;
  std::string out_path;

  std::string Out() const { return base::ReadFile(out_path).value_or(""); }
  bool WaitOut(const std::string& text, std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  int Wait() const {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// Runs program args... with exactly env, both outputs into out_path.
inline Background StartBackground(const std::string& program, const std::vector<std::string>& args,
                                  std::map<std::string, std::string> env, const std::string& out_path) {
  Background b;
  b.out_path = out_path;
  std::string script = "exec \"$PROGRAM\" \"$@\" >'" + out_path + "' 2>&1";
  std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  env["PROGRAM"] = program;
  std::vector<std::string> entries;
  for (auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : entries) e.push_back(s.data());
  e.push_back(nullptr);
  ::posix_spawn(&b.pid, "/bin/sh", nullptr, nullptr, a.data(), e.data());
  return b;
}

}  // namespace desktoptest
