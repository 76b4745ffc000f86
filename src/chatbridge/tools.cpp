#include "chatbridge/tools.h"

#include <functional>

#include "base/format.h"
#include "daemon/invocation.h"
#include "daemon/permission_entry.h"
#include "permguard/claude_tools.h"

namespace chatbridge {

namespace {

using corund::daemon::Daemon;
using corund::daemon::InvocationContext;
using corund::daemon::ToolCallOutcome;

// One chat tool: what agents are told about it and what a call does. The
// tools that work on this computer do everything in `local`.
struct ChatTool {
  corund::daemon::MCPToolDescriptor descriptor;
  std::function<ToolCallOutcome(Daemon&, const base::json::Value& args, const InvocationContext&)> local;
};

ToolCallOutcome TextResult(const base::json::Value& v) {
  ToolCallOutcome out;
  out.Text = base::json::Dump(v);
  return out;
}

// Claude Code's permission prompt: every call ends in allow (with the input
// to use) or deny (with the reason the agent reads), never in an error.
ToolCallOutcome KvPermission(Daemon& d, const base::json::Value& args, const InvocationContext& inv) {
  std::string tool_name;
  base::json::Value input = base::json::Value::object();
  if (args.is_object()) {
    if (auto it = args.find("tool_name"); it != args.end() && it->is_string()) tool_name = it->get<std::string>();
    if (auto it = args.find("input"); it != args.end() && it->is_object()) input = *it;
  }
  base::json::Value allow = base::json::Value::object();
  allow["behavior"] = "allow";
  allow["updatedInput"] = input;

  auto mapped = permguard::FromClaudeTool(tool_name, input, d.ProjectRoot);
  if (!mapped.decided) return TextResult(allow);
  // No deadline of its own: a question may wait for a person. The hub's
  // task context ends it when the daemon stops.
  auto verdict = corund::daemon::CheckPermission(d, d.tasks.Context(), inv.RunID, mapped.request);
  if (verdict.allowed) return TextResult(allow);
  base::json::Value deny = base::json::Value::object();
  deny["behavior"] = "deny";
  deny["message"] = verdict.reason;
  return TextResult(deny);
}

const std::vector<ChatTool>& Table() {
  static const std::vector<ChatTool> table = {
      {{"kv_permission",
        "Internal: this computer's permission check. Claude Code calls it before a tool that needs permission; never "
        "call it yourself.",
        {R"({"type":"object","properties":{"tool_name":{"type":"string"},"input":{"type":"object"},)"
         R"("tool_use_id":{"type":"string"}},"required":["tool_name","input"]})"},
        false},
       KvPermission},
  };
  return table;
}

}  // namespace

std::vector<corund::daemon::MCPToolDescriptor> AllToolDescriptors() {
  std::vector<corund::daemon::MCPToolDescriptor> out;
  for (const auto& t : Table()) out.push_back(t.descriptor);
  return out;
}

corund::daemon::ToolCallOutcome CallTool(corund::daemon::Daemon& d, const std::string& name,
                                         const base::json::Value& arguments,
                                         const corund::daemon::InvocationContext& ctx) {
  for (const auto& t : Table()) {
    if (t.descriptor.Name == name) return t.local(d, arguments, ctx);
  }
  corund::daemon::ToolCallOutcome out;
  out.Error = corund::daemon::JSONRPCError{corund::daemon::kRPCInvalidParams,
                                           base::Sprintf("unknown tool %q", name), {}};
  return out;
}

}  // namespace chatbridge
