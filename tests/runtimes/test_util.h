// Helpers shared by the runtime tests: a temporary folder, a log recorder,
// and the captured Claude Code transcripts.
#pragma once

#include <string>
#include <vector>

#include "testutil/log_capture.h"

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

// Records the runtimes' log lines (the process logger's) while it lives.
class LogCapture {
 public:
  bool Contains(const std::string& text) { return capture_.Has(text); }
  std::string Joined() { return capture_.Text(); }

 private:
  testutil::LogCapture capture_;
};

// The lines of tests/runtimes/fixtures/<name>.jsonl without its "#" header
// lines, with "@PROJECT@" replaced by project.
std::vector<std::string> FixtureLines(const std::string& name, const std::string& project = "@PROJECT@");

}  // namespace runtimes
