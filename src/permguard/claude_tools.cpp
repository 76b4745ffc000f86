/*
 * Turns a Claude Code tool call into a permission request by the tool's shape. ShapeOf picks the
 * shape from the name, FromClaudeTool reads that shape's input members, and AddPatternFolder adds
 * the folder a search pattern points at. ClaudeDenyRules turns absolute folders, through
 * ClaudePath, into Read and Edit deny rules.
 */
#include "permguard/claude_tools.h"

#include "permissions/paths.h"

namespace permguard {
namespace {

enum class Shape { kCommand, kWriteFile, kWriteNotebook, kReadFile, kReadPath, kFetch, kSearch, kNone };

Shape ShapeOf(std::string_view name) {
  struct Row {
    std::string_view tool;
    Shape shape;
  };
  static constexpr Row kRows[] = {
      {"Bash", Shape::kCommand},       {"PowerShell", Shape::kCommand},   {"Edit", Shape::kWriteFile},
      {"MultiEdit", Shape::kWriteFile}, {"Write", Shape::kWriteFile},      {"NotebookEdit", Shape::kWriteNotebook},
      {"Read", Shape::kReadFile},      {"Glob", Shape::kReadPath},        {"Grep", Shape::kReadPath},
      {"LS", Shape::kReadPath},        {"WebFetch", Shape::kFetch},       {"WebSearch", Shape::kSearch},
  };
  for (const auto& row : kRows)
    if (row.tool == name) return row.shape;
  // Any unlisted name ending in «Shell» counts as a command tool; names shorter than five
  // characters skip this check.
  if (name.size() >= 5 && name.substr(name.size() - 5) == "Shell") return Shape::kCommand;
  return Shape::kNone;
}


void SetPath(permissions::Request& r, std::string path) {
  // An empty path adds no entry.
  if (!path.empty()) r.Paths = {std::move(path)};
}

// A search pattern with folders in it («../.ssh/*», «link/*», «/etc/*»,
// «~/.aws/*») reads where its fixed part leads: that folder is checked as
// a path of the request too, links followed as for any path.
void AddPatternFolder(permissions::Request& r, const std::string& folder, const std::string& pattern) {
  const bool elsewhere = !pattern.empty() && (pattern.front() == '/' || pattern.front() == '~');
  // A relative pattern with no slash, such as «*.go», stays in the request's folder and adds
  // nothing; «..» alone still counts.
  if (!elsewhere && pattern != ".." && pattern.find('/') == std::string::npos) return;
  size_t glob = pattern.find_first_of("*?[{");
  size_t slash = pattern.rfind('/', glob == std::string::npos ? std::string::npos : glob);
  std::string fixed = glob == std::string::npos ? pattern : (slash == std::string::npos ? "" : pattern.substr(0, slash));
  if (fixed.empty() && !elsewhere) fixed = ".";
  if (!elsewhere && !folder.empty()) fixed = folder + "/" + fixed;
  r.Paths.push_back(fixed.empty() ? "/" : fixed);
}

}  // namespace

ClaudeToolRequest FromClaudeTool(std::string_view name, const base::json::Value& input, const std::string& dir) {
  ClaudeToolRequest out;
  auto& r = out.request;
  r.Dir = dir;
  switch (ShapeOf(name)) {
    case Shape::kCommand:
      r.Command = base::json::StringMember(input, "command");
      out.decided = !r.Command.empty();
      break;
    case Shape::kWriteFile:
      SetPath(r, base::json::StringMember(input, "file_path"));
      r.Write = true;
      out.decided = true;
      break;
    case Shape::kWriteNotebook:
      SetPath(r, base::json::StringMember(input, "notebook_path"));
      r.Write = true;
      out.decided = true;
      break;
    case Shape::kReadFile:
      SetPath(r, base::json::StringMember(input, "file_path"));
      out.decided = true;
      break;
    case Shape::kReadPath: {
      const std::string folder = base::json::StringMember(input, "path");
      SetPath(r, folder);
      // Glob keeps its pattern in «pattern»; Grep and LS are read for «glob».
      AddPatternFolder(r, folder, base::json::StringMember(input, name == "Glob" ? "pattern" : "glob"));
      out.decided = true;
      break;
    }
    case Shape::kFetch:
      r.URL = base::json::StringMember(input, "url");
      out.decided = !r.URL.empty();
      break;
    case Shape::kSearch:
      r.Search = true;
      out.decided = true;
      break;
    case Shape::kNone:
      break;
  }
  return out;
}

std::string ClaudePath(std::string_view path) {
  // A relative path has no rule form; ClaudeDenyRules skips the empty result.
  if (!permissions::IsAbsPath(path)) return "";
  return "/" + permissions::CleanPath(path);
}

std::vector<std::string> ClaudeDenyRules(const std::vector<std::string>& folders) {
  std::vector<std::string> rules;
  for (const auto& folder : folders) {
    std::string p = ClaudePath(folder);
    if (p.empty()) continue;
    // A p already ending in a slash gets «**» directly, so no double slash appears before it.
    std::string below = p.back() == '/' ? p + "**" : p + "/**";
    // Each folder yields four rules: plain and recursive, for both Read and Edit.
    for (const char* tool : {"Read", "Edit"}) {
      rules.push_back(std::string(tool) + "(" + p + ")");
      rules.push_back(std::string(tool) + "(" + below + ")");
    }
  }
  return rules;
}

}  // namespace permguard
