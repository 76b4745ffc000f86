// Claude Code's vocabulary and the permission engine's: a Claude Code tool
// call as a permission request, and the policy's blocked folders as Claude
// Code deny rules (so Claude Code refuses them without asking).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "permissions/decide.h"

namespace permguard {

struct ClaudeToolRequest {
  permissions::Request request;
  // False: the permission engine has nothing to decide for this call, which
  // goes ahead with its input unchanged.
  bool decided = false;
};

// The request for a tool call as Claude Code hands it to its permission
// prompt tool; `input` is the tool's input object, `dir` the project folder.
ClaudeToolRequest FromClaudeTool(std::string_view name, const base::json::Value& input, const std::string& dir);

// Read and Edit rules for each absolute folder, plain and with "/**":
// «Read(//home/user/.ssh)», «Read(//home/user/.ssh/**)», ...
std::vector<std::string> ClaudeDenyRules(const std::vector<std::string>& folders);

// A path in Claude Code's form for paths from the file-system root ("//"
// in front); empty for a relative path.
std::string ClaudePath(std::string_view path);

}  // namespace permguard
