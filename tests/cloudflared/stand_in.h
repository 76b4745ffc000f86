// The stand-in cloudflared of the tests (fixtures/cloudflared) in a folder
// of its own: a test puts the folder on PATH, chooses how the stand-in
// behaves and reads back what each started copy recorded (arguments,
// environment, pid).
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testutil/temp_dir.h"

namespace cloudflaredtest {

using Json = nlohmann::json;

// Sets variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

inline std::string StandInSource() { return CLOUDFLARED_STAND_IN; }

class StandIn {
 public:
  StandIn() { std::filesystem::create_symlink(StandInSource(), Bin()); }
  // The folder to put on PATH, and the program in it.
  const std::string& Dir() const { return dir_.path(); }
  std::string Bin() const { return dir_.path() + "/cloudflared"; }
  // {"mode": ..., "label": ..., "exit_code": ..., "delay": ...}
  void Behave(const Json& settings) const { std::ofstream(Dir() + "/stand-in.json") << settings.dump(); }
  // What every started copy recorded, in no particular order.
  std::vector<Json> Runs() const {
    std::vector<Json> out;
    for (const auto& e : std::filesystem::directory_iterator(Dir())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("run-", 0) != 0 || e.path().extension() != ".json") continue;
      std::ifstream in(e.path());
      Json j = Json::parse(in, nullptr, false);
      if (j.is_object()) out.push_back(j);
    }
    return out;
  }
  // Waits until `n` copies have recorded themselves.
  bool WaitRuns(size_t n, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Runs().size() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // The pids of the copies that still run (zombies count as ended), as
  // this process sees them: a confined copy records the pid of its own
  // process namespace, so they are found by their command line, the
  // sandbox's wrapper left out.
  std::vector<int> Alive() const {
    std::vector<int> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const int pid = std::atoi(e.path().filename().c_str());
      if (pid <= 0) continue;
      std::ifstream in(e.path() / "cmdline");
      std::vector<std::string> argv;
      for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
      if (argv.empty() || std::filesystem::path(argv[0]).filename() == "bwrap") continue;
      bool copy = false;
      for (const auto& arg : argv) copy = copy || arg == Bin();
      if (copy && Running(pid)) out.push_back(pid);
    }
    return out;
  }
  bool WaitNoneAlive(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!Alive().empty()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  static bool Running(int pid) {
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  }

 private:
  testutil::TempDir dir_;
};

}  // namespace cloudflaredtest
