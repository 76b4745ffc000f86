// A throw-away project folder beside a folder outside it, for tests of code
// that must stay inside a project root:
//   <base>/project/   the root
//   <base>/outside/   what no path of the project may reach
// Removed with everything in it when the tree goes.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/files.h"

namespace testutil {

class ProjectTree {
 public:
  ProjectTree() {
    std::string tmpl = base::TempDir() + "/project-tree-XXXXXX";
    base_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    std::filesystem::create_directories(base_ + "/project");
    std::filesystem::create_directories(base_ + "/outside");
  }
  ~ProjectTree() {
    std::error_code ec;
    if (!base_.empty()) std::filesystem::remove_all(base_, ec);
  }
  ProjectTree(const ProjectTree&) = delete;
  ProjectTree& operator=(const ProjectTree&) = delete;

  const std::string& base() const { return base_; }
  std::string root() const { return base_ + "/project"; }
  // A path inside the project (rel "" is the root).
  std::string Path(const std::string& rel) const { return rel.empty() ? root() : root() + "/" + rel; }

  // A file of the project with its missing folders.
  void File(const std::string& rel, const std::string& content) const { Write(Path(rel), content); }
  void Dir(const std::string& rel) const { std::filesystem::create_directories(Path(rel)); }
  // A symbolic link at rel holding target as written.
  void Link(const std::string& rel, const std::string& target) const {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    std::filesystem::create_symlink(target, Path(rel));
  }
  // A file outside the project (rel below <base>/outside).
  std::string Outside(const std::string& rel, const std::string& content) const {
    Write(base_ + "/outside/" + rel, content);
    return base_ + "/outside/" + rel;
  }

  std::string Read(const std::string& rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Whether anything, a dangling link included, is at rel.
  bool Exists(const std::string& rel) const {
    struct stat st {};
    return ::lstat(Path(rel).c_str(), &st) == 0;
  }

 private:
  static void Write(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  std::string base_;
};

}  // namespace testutil
