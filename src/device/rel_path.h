// Slash-separated paths below the project root, "" for the root itself.
#pragma once

#include <string>
#include <string_view>

namespace device {

inline std::string JoinRel(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir == ".") return std::string(name);
  std::string out(dir);
  out += '/';
  out += name;
  return out;
}

// The folder holding path ("" when it lies in the root).
inline std::string_view ParentRel(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

inline std::string_view BaseRel(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace device
