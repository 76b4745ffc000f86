/*
 * Lexical path arithmetic: CleanPath normalises text, and Within, ParentFolder and ExpandFolder
 * clean their input first, so they work on canonical paths. Within splits both cleaned paths into
 * component lists and compares those rather than raw strings.
 */
#include "permissions/paths.h"

#include "base/strings.h"

namespace permissions {
namespace {

// Requires a cleaned, non-empty path, since front() is read. "/a/b" and "a/b" both give {"a","b"},
// while "." and "/" give no components.
std::vector<std::string_view> Components(std::string_view cleaned) {
  std::vector<std::string_view> parts;
  if (cleaned == "." || cleaned == "/") return parts;
  size_t i = cleaned.front() == '/' ? 1 : 0;
  while (i <= cleaned.size()) {
    size_t end = cleaned.find('/', i);
    if (end == std::string_view::npos) end = cleaned.size();
    parts.push_back(cleaned.substr(i, end - i));
    i = end + 1;
  }
  return parts;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the previous real component. With nothing to cancel, a relative path keeps
      // it ("a/../../b" -> "../b") and a rooted one drops it ("/.." -> "/").
      if (!out.empty() && out.back() != "..") out.pop_back();
      else if (!rooted) out.push_back(part);
      continue;
    }
    out.push_back(part);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) result += '/';
    result += out[k];
  }
  // A rooted result is at least "/", so only a relative path that cancels out entirely becomes
  // ".".
  return result.empty() ? "." : result;
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool Within(std::string_view path, std::string_view folder) {
  if (IsAbsPath(path) != IsAbsPath(folder)) return false;
  std::string p = CleanPath(path), f = CleanPath(folder);
  auto pc = Components(p), fc = Components(f);
  // ".." climbing out of a relative folder cannot be related to it.
  if (fc.empty() && !pc.empty() && pc.front() == "..") return false;
  if (!fc.empty() && fc.front() == ".." && (pc.empty() || pc.front() != "..")) return false;
  // Whole components are compared, so "/a/bc" is not within "/a/b". A folder of "/" or "." has no
  // components and holds every path of its kind that passed the checks above.
  if (pc.size() < fc.size()) return false;
  for (size_t i = 0; i < fc.size(); ++i)
    if (pc[i] != fc[i]) return false;
  return true;
}

std::string ParentFolder(std::string_view path) {
  std::string p = CleanPath(path);
  size_t slash = p.rfind('/');
  // "a" has parent ".", while "/a" and "/" both have parent "/".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string ExpandFolder(std::string_view entry, std::string_view home) {
  std::string_view e = base::TrimSpace(entry);
  if (e.empty()) return "";
  if (e == "~") return CleanPath(home);
  if (base::HasPrefix(e, "~/")) return CleanPath(std::string(home) + "/" + std::string(e.substr(2)));
  return CleanPath(e);
}

}  // namespace permissions
