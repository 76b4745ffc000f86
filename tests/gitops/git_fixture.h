// A throw-away project holding a real git repository, beside a folder
// outside it, and a way to run git there as a user would (not through the
// code under test).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "gitops/dispatch.h"
#include "testutil/project_tree.h"

namespace gittest {

// Runs git in dir with a fixed identity and default branch; the text it
// wrote on standard output, its exit code in *code when asked.
inline std::string Git(const std::string& dir, const std::string& args, int* code = nullptr) {
  const std::string cmd = "cd '" + dir +
                          "' && GIT_AUTHOR_DATE='2024-01-02T03:04:05Z' GIT_COMMITTER_DATE='2024-01-02T03:04:05Z' "
                          "git -c user.name=Tester -c user.email=t@example.com -c init.defaultBranch=main "
                          "-c advice.detachedHead=false " +
                          args + " 2>/dev/null";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  const int rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code) *code = rc;
  else EXPECT_EQ(rc, 0) << cmd;
  return out;
}

inline std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class Repo {
 public:
  // A repository at the project root, with its identity in its own
  // configuration so that the daemon's commits have an author too.
  Repo() {
    Git(t.root(), "init -q");
    Git(t.root(), "config user.name Tester");
    Git(t.root(), "config user.email t@example.com");
  }
  std::string root() const { return t.root(); }
  std::string git(const std::string& args, int* code = nullptr) const { return Git(t.root(), args, code); }
  // Writes, adds and commits one file; the new head's id.
  std::string Commit(const std::string& path, const std::string& content, const std::string& message) {
    t.File(path, content);
    git("add -- '" + path + "'");
    git("commit -q -m '" + message + "'");
    return Head();
  }
  std::string Head() const { return Trim(git("rev-parse HEAD")); }

  gitops::Response Do(gitops::Request req) const { return Do(root(), std::move(req)); }
  static gitops::Response Do(const std::string& root, gitops::Request req) {
    return gitops::Dispatch(base::Context::Background(), root, req);
  }

  testutil::ProjectTree t;
};

}  // namespace gittest
