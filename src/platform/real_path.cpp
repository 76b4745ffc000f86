#include "platform/real_path.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace platform {
namespace {

// Bounds the links followed by hand through dangling links, as the kernel
// bounds a resolution.
constexpr int kMaxDanglingLinks = 40;

// The components of an absolute path, "." dropped and ".." kept: a ".."
// after a link leads to the parent of where the link points, which only
// the file system knows.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = end + 1;
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, size_t to) {
  std::string out;
  for (size_t k = 0; k < to; ++k) out += "/" + parts[k];
  return out.empty() ? "/" : out;
}

// base (a real path) with parts[from..] appended; their ".." are taken
// lexically, since nothing below a missing name can be a link.
std::string Append(const std::string& base, const std::vector<std::string>& parts, size_t from) {
  std::vector<std::string> out = Split(base);
  for (size_t k = from; k < parts.size(); ++k) {
    if (parts[k] == "..") {
      if (!out.empty()) out.pop_back();
    } else {
      out.push_back(parts[k]);
    }
  }
  return Join(out, out.size());
}

std::string RealOf(const std::string& prefix) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(prefix.c_str(), nullptr), &::free);
  return real ? std::string(real.get()) : std::string();
}

std::string Resolve(std::string_view path, int links_left) {
  const std::vector<std::string> parts = Split(path);
  // The longest prefix that exists (a link leading nowhere included).
  size_t n = parts.size();
  for (; n > 0; --n) {
    struct stat st;
    if (::lstat(Join(parts, n).c_str(), &st) == 0) break;
  }
  const std::string prefix = Join(parts, n);
  if (std::string real = RealOf(prefix); !real.empty()) return Append(real, parts, n);
  // The prefix ends in a link to nothing: what is written through it lands
  // where it points, so it is followed by hand.
  const std::string parent = n > 0 ? RealOf(Join(parts, n - 1)) : std::string();
  if (links_left <= 0 || parent.empty()) return Append("/", parts, 0);
  char target[PATH_MAX];
  ssize_t len = ::readlink(prefix.c_str(), target, sizeof target - 1);
  if (len <= 0) return Append(parent, parts, n - 1);
  std::string link(target, static_cast<size_t>(len));
  std::string next = link.front() == '/' ? link : parent + "/" + link;
  for (size_t k = n; k < parts.size(); ++k) next += "/" + parts[k];
  return Resolve(next, links_left - 1);
}

}  // namespace

std::string RealPath(std::string_view absolute_path) {
  if (absolute_path.empty() || absolute_path.front() != '/') return std::string(absolute_path);
  return Resolve(absolute_path, kMaxDanglingLinks);
}

}  // namespace platform
