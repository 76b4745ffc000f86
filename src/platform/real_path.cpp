#include "platform/real_path.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace platform {
namespace {

// Bounds the links followed in one resolution, as the kernel does.
constexpr int kMaxLinks = 40;

// The components of a path, "." and empty ones dropped, ".." kept: a ".."
// after a link leads to the parent of where the link points, which only
// the file system knows.
void SplitInto(std::string_view path, std::vector<std::string>& out) {
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = end + 1;
  }
}

void PopLast(std::string& real) {
  size_t slash = real.rfind('/');
  real.resize(slash == 0 ? 1 : slash);
}

void PushName(std::string& real, std::string_view name) {
  if (real.back() != '/') real += '/';
  real += name;
}

// Walks the components onto real (a path without links), one lstat each,
// the way the kernel would: a link's target takes the place of the link,
// ".." steps to the parent of what is reached. At the first name that does
// not exist the rest is appended with its ".." taken as written, since
// nothing below a missing name can be a link.
void Walk(PathWalk& walk, std::vector<std::string> todo) {
  std::string& real = walk.real;
  bool& missing = walk.missing;
  int& links = walk.links;
  // The components still to walk, last first.
  std::vector<std::string> stack(todo.rbegin(), todo.rend());
  while (!stack.empty()) {
    std::string name = std::move(stack.back());
    stack.pop_back();
    if (name == "..") {
      PopLast(real);
      continue;
    }
    const std::string before = real;
    PushName(real, name);
    if (missing) continue;
    struct stat st;
    if (::lstat(real.c_str(), &st) != 0) {
      missing = true;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    char target[PATH_MAX];
    const ssize_t len = ::readlink(real.c_str(), target, sizeof target - 1);
    if (len <= 0 || ++links > kMaxLinks) {
      // A link that cannot be read or a loop: taken as written.
      missing = true;
      continue;
    }
    std::vector<std::string> inner;
    SplitInto(std::string_view(target, static_cast<size_t>(len)), inner);
    real = target[0] == '/' ? "/" : before;
    for (auto it = inner.rbegin(); it != inner.rend(); ++it) stack.push_back(std::move(*it));
  }
}

}  // namespace

std::string RealPath(std::string_view absolute_path) {
  if (absolute_path.empty() || absolute_path.front() != '/') return std::string(absolute_path);
  std::vector<std::string> parts;
  SplitInto(absolute_path, parts);
  PathWalk walk{"/"};
  Walk(walk, std::move(parts));
  return std::move(walk.real);
}

std::string RealPathBelow(const std::string& real_folder, std::string_view relative_path) {
  PathWalk walk = StartWalk(real_folder);
  WalkOn(walk, relative_path);
  return std::move(walk.real);
}

PathWalk StartWalk(const std::string& real_folder) { return {real_folder.empty() ? std::string("/") : real_folder}; }

void WalkOn(PathWalk& walk, std::string_view relative_path) {
  std::vector<std::string> parts;
  SplitInto(relative_path, parts);
  Walk(walk, std::move(parts));
}

}  // namespace platform
