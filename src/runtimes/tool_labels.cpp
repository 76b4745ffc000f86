/*
 * Builds the short status label for a tool call. The verb comes from a fixed table, or from the
 * tool name with its first letter capitalised. A noun comes from the call's JSON input: the
 * program name of a bash command, or the last path element for read, write and edit. The result is
 * cut to 40 bytes, at a blank when possible.
 */
#include "runtimes/tool_labels.h"

#include <array>
#include <utility>

#include "base/json.h"
#include "base/strings.h"

namespace runtimes {
namespace {

constexpr size_t kLabelLimit = 40;
constexpr size_t kLabelMinCut = 30;

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kVerbs{{
    {"read", "Reading"},
    {"write", "Writing"},
    {"edit", "Editing"},
    {"bash", "Running command"},
    {"glob", "Searching files"},
    {"grep", "Searching code"},
    {"webfetch", "Fetching URL"},
    {"websearch", "Searching the web"},
    {"task", "Delegating to subagent"},
    {"todowrite", "Updating plan"},
}};

std::string Verb(std::string_view name) {
  for (const auto& [tool, verb] : kVerbs)
    if (tool == name) return std::string(verb);
  // An unknown tool keeps its own name with only a leading ASCII letter upper-cased, so "mcp_x"
  // gives "Mcp_x".
  std::string verb(name);
  if (!verb.empty() && verb[0] >= 'a' && verb[0] <= 'z') verb[0] = static_cast<char>(verb[0] - 'a' + 'A');
  return verb;
}

// The value of key when it is a JSON string that is not blank, trimmed.
std::string NonBlankString(const base::json::Value& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return std::string(base::TrimSpace(it->get_ref<const std::string&>()));
}

std::string ExtractNoun(std::string_view name, std::string_view input) {
  if (input.empty()) return {};
  auto parsed = base::json::Parse(input);
  // Input that is not a JSON object gives no noun rather than an error.
  if (!parsed.ok() || !parsed->is_object()) return {};
  const auto& obj = *parsed;
  if (name == "bash") {
    auto it = obj.find("command");
    if (it == obj.end() || !it->is_string()) return {};
    std::string_view command = base::TrimSpace(it->get_ref<const std::string&>());
    // Keeps only the first word: "  npm install x" trims to "npm install x" and gives "npm".
    return std::string(command.substr(0, command.find_first_of(" \t")));
  }
  if (name == "edit" || name == "read" || name == "write") {
    // The first of these keys with a non-blank string wins. Other tools get no noun.
    for (std::string_view key : {"filePath", "path", "file_path", "notebook_path"}) {
      std::string path = NonBlankString(obj, key);
      if (!path.empty()) return std::string(base::LastPathElement(path));
    }
  }
  return {};
}

}  // namespace

std::string TruncateLabel(std::string_view label) {
  if (label.size() <= kLabelLimit) return std::string(label);
  std::string_view head = label.substr(0, kLabelLimit);
  size_t blank = head.find_last_of(" \t");
  // For a 50-byte label whose last blank within the first 40 bytes is at 35, the cut is at 35. If
  // that blank is at 20, below 30, the cut falls hard at byte 40.
  size_t cut = (blank == std::string_view::npos || blank < kLabelMinCut) ? kLabelLimit : blank;
  std::string_view kept = label.substr(0, cut);
  while (!kept.empty() && (kept.back() == ' ' || kept.back() == '\t')) kept.remove_suffix(1);
  // The ellipsis is three bytes in UTF-8, so a cut label can be up to 43 bytes.
  return std::string(kept) + "…";
}

std::string ToolHumanLabel(std::string_view name, std::string_view input) {
  std::string label = Verb(name);
  std::string noun = ExtractNoun(name, input);
  if (!noun.empty()) label += " " + noun;
  return TruncateLabel(label);
}

}  // namespace runtimes
