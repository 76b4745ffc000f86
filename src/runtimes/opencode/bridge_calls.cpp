#include "runtimes/opencode/bridge_calls.h"

#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "connectors/registry.h"

namespace runtimes {

namespace {

// Arguments as a plain JSON tree, so that two objects alike but for the
// order of their members compare equal.
nlohmann::json Plain(const base::json::Value& v) {
  return nlohmann::json::parse(base::json::Dump(v), nullptr, false);
}

// A stream that stopped short of a call is looked at again this often
// while a bridge call waits for it.
constexpr auto kRecheck = std::chrono::milliseconds(100);

}  // namespace

void BridgeCallLedger::Observe(const std::string& run_id, const std::string& call_id, const std::string& tool,
                               const std::string& status, const base::json::Value* input) {
  // The bridge serves the chat tools and the Google connectors' tools; it
  // knows each by its own name.
  std::string bridge_tool;
  if (base::HasPrefix(tool, kChatBridgeToolPrefix))
    bridge_tool = tool.substr(kChatBridgeToolPrefix.size());
  else if (auto connector_tool = connectors::OpencodeConnectorTool(tool))
    bridge_tool = std::move(*connector_tool);
  if (run_id.empty() || call_id.empty() || bridge_tool.empty()) return;
  {
    std::lock_guard lock(mu_);
    // Call ids are the model's; two sessions may use the same one.
    const std::string key = run_id + '\n' + call_id;
    if (status == "completed" || status == "error") {
      calls_.erase(key);
    } else {
      auto [it, fresh] = calls_.try_emplace(key);
      Call& c = it->second;
      if (fresh) c.seen = next_seen_++;
      c.run_id = run_id;
      c.tool = bridge_tool;
      // A pending call's input is still being written.
      if (status != "pending" && input && input->is_object()) c.input = Plain(*input);
    }
  }
  changed_.notify_all();
}

void BridgeCallLedger::ForgetRun(const std::string& run_id) {
  std::lock_guard lock(mu_);
  std::erase_if(calls_, [&](const auto& entry) { return entry.second.run_id == run_id; });
}

BridgeCallLedger::Match BridgeCallLedger::Find(const std::string& tool, const nlohmann::json& args, bool final,
                                               std::string* call_id, std::string* why) const {
  std::set<std::string> runs;
  const Call* first = nullptr;
  bool unsure = false;
  for (const auto& [id, c] : calls_) {
    if (c.taken || c.tool != tool) continue;
    if (!c.input) {
      unsure = true;
      continue;
    }
    if (*c.input != args) continue;
    runs.insert(c.run_id);
    if (!first || c.seen < first->seen) {
      first = &c;
      *call_id = id;
    }
  }
  if (runs.size() > 1) {
    *why = base::Sprintf(
        "runs %q and %q each made this same call of %q at once; the bridge cannot tell which one this is, so it acts "
        "for neither: call it again",
        *runs.begin(), *runs.rbegin(), tool);
    return Match::kTwoRuns;
  }
  // A call whose input is not known yet may be this one, in another run.
  if (unsure && !final) return Match::kWait;
  if (first) return Match::kOne;
  return final ? Match::kNone : Match::kWait;
}

base::Result<std::string> BridgeCallLedger::Claim(const base::Context& ctx, const std::string& tool,
                                                  const base::json::Value& arguments, std::chrono::nanoseconds wait) {
  const nlohmann::json args = arguments.is_null() ? nlohmann::json::object() : Plain(arguments);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(mu_);
  while (true) {
    const bool final = std::chrono::steady_clock::now() >= deadline || ctx.IsDone();
    std::string call_id, why;
    switch (Find(tool, args, final, &call_id, &why)) {
      case Match::kOne: {
        Call& c = calls_.at(call_id);
        c.taken = true;
        return c.run_id;
      }
      case Match::kTwoRuns:
        return base::Error::New(why);
      case Match::kNone:
        return base::Errorf(
            "no open OpenCode run shows a call of %q with these arguments; a tool call acts only for the run it "
            "comes from",
            tool);
      case Match::kWait:
        changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kRecheck));
        break;
    }
  }
}

}  // namespace runtimes
