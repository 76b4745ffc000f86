// The live programs of a daemon that carry many runs behind one chat-bridge
// credential (OpenCode serve sessions: the daemon's cached one and any that
// a runtime started for itself before that one was ready). A bridge call
// that names no run but carries such a credential finds its program here,
// and the program tells which of its runs made the call.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace runtimes {

class SharedBridgeCaller {
 public:
  virtual ~SharedBridgeCaller() = default;
  // What the program shows the chat bridge with each tool call.
  virtual const std::string& BridgeCredential() const = 0;
  // The run that made a call of tool with these arguments; an error when
  // none or more than one can have.
  virtual base::Result<std::string> RunForBridgeCall(const base::Context& ctx, const std::string& tool,
                                                     const base::json::Value& arguments) = 0;
};

// Holds the programs weakly: one that ended drops out by itself.
class SharedBridgeCallers {
 public:
  void Add(const std::shared_ptr<SharedBridgeCaller>& caller);
  // The live program whose credential this is; null for none or "".
  std::shared_ptr<SharedBridgeCaller> ForCredential(const std::string& credential) const;

 private:
  // Under mu_: forgets the programs that ended.
  void PruneLocked() const;

  mutable std::mutex mu_;
  mutable std::vector<std::weak_ptr<SharedBridgeCaller>> callers_;
};

}  // namespace runtimes
