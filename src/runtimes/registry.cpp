#include "runtimes/registry.h"

#include <mutex>

#include "base/format.h"

namespace runtimes {

void Registry::Register(const std::string& id, Constructor ctor) {
  std::unique_lock lock(mu_);
  ctors_[id] = std::move(ctor);
}

base::Result<std::shared_ptr<Runtime>> Registry::New(const std::string& id, Config cfg) const {
  Constructor ctor;
  {
    std::shared_lock lock(mu_);
    auto it = ctors_.find(id);
    if (it != ctors_.end()) ctor = it->second;
  }
  if (!ctor) {
    std::string names = "[";
    for (const auto& n : RegisteredNames()) names += (names.size() > 1 ? " " : "") + n;
    names += "]";
    return base::Errorf("runtimes: unknown runtime %q (registered: %s)", id, names);
  }
  // Constructors may throw (a library they use may); that must not cross
  // into the run code.
  try {
    return ctor(std::move(cfg));
  } catch (const std::exception& e) {
    return base::Errorf("runtimes: building %q failed: %s", id, e.what());
  }
}

std::vector<std::string> Registry::RegisteredNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(ctors_.size());
  for (const auto& [id, ctor] : ctors_) names.push_back(id);  // std::map keeps byte order
  return names;
}

Registry& DefaultRegistry() {
  static Registry registry;
  return registry;
}

void Register(const std::string& id, Constructor ctor) { DefaultRegistry().Register(id, std::move(ctor)); }

base::Result<std::shared_ptr<Runtime>> New(const std::string& id, Config cfg) {
  return DefaultRegistry().New(id, std::move(cfg));
}

std::vector<std::string> RegisteredNames() { return DefaultRegistry().RegisteredNames(); }

}  // namespace runtimes
