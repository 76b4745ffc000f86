#include "descriptor/types.h"

#include <memory>
#include <set>

namespace descriptor {

std::function<bool(const std::string&)> ServesFrom(const std::vector<std::string>& ids) {
  // Shared, never changed: copies of a configuration share one set.
  auto set = std::make_shared<const std::set<std::string>>(ids.begin(), ids.end());
  return [set](const std::string& id) { return set->count(id) > 0; };
}

}  // namespace descriptor
