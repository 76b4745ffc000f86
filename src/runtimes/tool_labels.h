// The few words the host shows while an agent works: «Reading index.ts»,
// «Running command npm», «Searching the web». Runtimes call ToolHumanLabel
// when a tool call starts, with the tool name already normalised to
// OpenCode-style lower-case names.
#pragma once

#include <string>
#include <string_view>

namespace runtimes {

// The label of a tool call: a verb for the tool, the file or command it
// works on when that is known, at most 40 bytes plus "…".
std::string ToolHumanLabel(std::string_view name, std::string_view input);

// A label cut to 40 bytes, at a blank when one lies between bytes 30 and 40.
std::string TruncateLabel(std::string_view label);

}  // namespace runtimes
