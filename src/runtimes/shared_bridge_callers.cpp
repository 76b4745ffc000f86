/*
 * Holds weak references to the programs that share one bridge credential and finds a program by
 * its credential. Expired entries are pruned on every Add and every lookup, so programs that ended
 * do not pile up.
 */
#include "runtimes/shared_bridge_callers.h"

#include <algorithm>

#include "base/encoding.h"

namespace runtimes {

void SharedBridgeCallers::PruneLocked() const {
  std::erase_if(callers_, [](const std::weak_ptr<SharedBridgeCaller>& c) { return c.expired(); });
}

void SharedBridgeCallers::Add(const std::shared_ptr<SharedBridgeCaller>& caller) {
  if (!caller) return;
  std::lock_guard lock(mu_);
  PruneLocked();
  callers_.push_back(caller);
}

std::shared_ptr<SharedBridgeCaller> SharedBridgeCallers::ForCredential(const std::string& credential) const {
  if (credential.empty()) return nullptr;
  std::lock_guard lock(mu_);
  PruneLocked();
  for (const auto& weak : callers_) {
    auto caller = weak.lock();
    // Compares credentials in constant time. The first live match in insertion order wins.
    if (caller && base::ConstantTimeEqual(credential, caller->BridgeCredential())) return caller;
  }
  return nullptr;
}

}  // namespace runtimes
