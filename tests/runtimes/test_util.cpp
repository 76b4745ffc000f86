#include "runtimes/test_util.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files.h"

namespace runtimes {

TempDir::TempDir() {
  std::string pattern = base::JoinPath(base::TempDir(), "corund-rt-XXXXXX");
  char* made = ::mkdtemp(pattern.data());
  if (!made) ADD_FAILURE() << "mkdtemp failed";
  // Canonical, so paths the tests build compare equal to resolved ones.
  path_ = std::filesystem::weakly_canonical(pattern).string();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> FixtureLines(const std::string& name, const std::string& project) {
  const char* src = std::getenv("CORUND_SOURCE_DIR");
  std::string dir = src ? std::string(src) + "/tests/runtimes/fixtures" : std::string(CORUND_RUNTIMES_FIXTURES);
  auto text = base::ReadFile(dir + "/" + name + ".jsonl");
  if (!text.ok()) {
    ADD_FAILURE() << "fixture " << name << ": " << text.error().Message();
    return {};
  }
  std::vector<std::string> lines;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    for (size_t at = line.find("@PROJECT@"); at != std::string::npos; at = line.find("@PROJECT@", at + project.size()))
      line.replace(at, 9, project);
    lines.push_back(line);
  }
  return lines;
}

}  // namespace runtimes
