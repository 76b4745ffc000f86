// Helpers shared by the runtime tests: a temporary folder, a log recorder,
// and the captured Claude Code transcripts.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "runtimes/log.h"

namespace runtimes {

// A fresh folder under the temporary folder, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Records the runtimes' log lines while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  bool Contains(const std::string& text) const;
  std::string Joined() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  LogSink previous_;
};

// The lines of tests/runtimes/fixtures/<name>.jsonl without its "#" header
// lines, with "@PROJECT@" replaced by project.
std::vector<std::string> FixtureLines(const std::string& name, const std::string& project = "@PROJECT@");

}  // namespace runtimes
