/*
 * Lexical path helpers. CleanPath normalises a slash-separated path, and the resolve and store
 * functions build on it: they join a relative path onto a root, or turn an absolute path back into
 * one relative to a root. Nothing here consults the file system, so symlinks are not followed.
 */
#include "runtimes/paths.h"

#include <vector>

namespace runtimes {

bool IsAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Splits on '/' and drops empty and '.' segments; a '..' pops the previous segment unless that is
// itself '..'. Surplus '..' segments are kept on a relative path and vanish on a rooted one.
// Examples: 'a/../../b' gives '../b', '/../b' gives '/b', and 'a/..' gives '.'.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = IsAbsolutePath(path);
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The loop runs through i == size so that the segment after the last slash is taken; a trailing
  // slash yields an empty final segment, which is skipped.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);  // ".." above the root of "/" stays at "/"
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string ResolveToolPath(std::string_view root, std::string_view path) {
  if (IsAbsolutePath(path) || root.empty()) return CleanPath(path);
  return CleanPath(std::string(root) + "/" + std::string(path));
}

std::string ResolveShellTarget(std::string_view target, std::string_view shell_root, std::string_view project_root) {
  if (IsAbsolutePath(target)) return CleanPath(target);
  // An empty shell root falls back to the project root; when both are empty, the target is only
  // cleaned and stays relative.
  std::string_view base = shell_root.empty() ? project_root : shell_root;
  if (base.empty()) return CleanPath(target);
  return CleanPath(std::string(base) + "/" + std::string(target));
}

// Example: with root '/w', path '/w/src/a.go' gives 'src/a.go' and path '/w' gives '.'. Path
// '/wx/a' fails the '/w/' prefix test and comes back unchanged, since the slash in the prefix
// keeps sibling folders sharing a name prefix out.
std::string StoredPath(std::string_view root, std::string_view path) {
  if (root.empty() || !IsAbsolutePath(path)) return std::string(path);
  std::string clean_root = CleanPath(root);
  std::string clean = CleanPath(path);
  // A relative root cannot contain an absolute path (the relation is unknown).
  if (!IsAbsolutePath(clean_root)) return std::string(path);
  if (clean == clean_root) return ".";
  std::string prefix = clean_root == "/" ? "/" : clean_root + "/";
  if (clean.compare(0, prefix.size(), prefix) != 0) return std::string(path);
  std::string rel = clean.substr(prefix.size());
  // Anything that reads like a step up stays absolute, as a relative path
  // beginning with ".." would be taken for one.
  if (rel.compare(0, 2, "..") == 0) return std::string(path);
  return rel;
}

}  // namespace runtimes
