/*
 * Keeps a map from runtime id to a row of constructor and traits, behind a shared mutex: lookups
 * share the lock, and registrations take it alone. New copies the constructor out under the shared
 * lock and calls it after releasing the lock, turning its exceptions into errors. A row may hold
 * traits with no constructor; only rows with one count as registered.
 */
#include "runtimes/registry.h"

#include <mutex>

#include "base/format.h"

namespace runtimes {

Registry::Registry(const std::map<std::string, RuntimeTraits, std::less<>>& traits,
                   std::shared_ptr<ProgramHelp> help)
    : help_(help ? std::move(help) : std::make_shared<ProgramHelp>()) {
  // Only the traits are seeded, so New fails for each of these ids until Register gives it a
  // constructor.
  for (const auto& [id, t] : traits) rows_[id].traits = t;
}

void Registry::Register(const std::string& id, Constructor ctor) {
  std::unique_lock lock(mu_);
  rows_[id].ctor = std::move(ctor);
}

void Registry::Register(const std::string& id, Constructor ctor, RuntimeTraits traits) {
  std::unique_lock lock(mu_);
  rows_[id] = Row{std::move(ctor), std::move(traits)};
}

base::Result<std::shared_ptr<Runtime>> Registry::New(const std::string& id, Config cfg) const {
  Constructor ctor;
  {
    std::shared_lock lock(mu_);
    auto it = rows_.find(id);
    if (it != rows_.end()) ctor = it->second.ctor;
  }
  if (!ctor) {
    std::string names = "[";
    // The test on names.size() puts a space before every name but the first, e.g. "[claude_code
    // opencode]".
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
  names.reserve(rows_.size());
  for (const auto& [id, row] : rows_)  // std::map keeps byte order
    if (row.ctor) names.push_back(id);
  return names;
}

RuntimeTraits Registry::Traits(std::string_view id) const {
  if (id.empty()) id = kDefaultRuntime;
  std::shared_lock lock(mu_);
  auto it = rows_.find(id);
  return it == rows_.end() ? RuntimeTraits{} : it->second.traits;
}

RuntimeTraits TraitsOf(std::string_view id) {
  if (id.empty()) id = kDefaultRuntime;
  auto it = BuiltinTraits().find(id);
  return it == BuiltinTraits().end() ? RuntimeTraits{} : it->second;
}

}  // namespace runtimes
