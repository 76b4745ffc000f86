// libFuzzer target: any bytes as manager.yaml or orchestrator.yaml decode to
// a configuration or an error value, never a crash or an exception, and
// what decodes translates into a configuration that keeps its promises.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "descriptor/yaml_config.h"
#include "manager/config.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto m = manager::DecodeYAMLConfig(in); m.ok()) {
    manager::Config c = m->Manager.ToInternalConfig();
    Require(c.TMax >= 1);
    Require(c.GammaSuccess > 0 && c.GammaSuccess <= 1);
    Require(c.TauEdge > 0 && c.TauEdge <= 1);
    Require(!c.SigmaStrategy.empty() && !c.ManagerPrompt.empty() && !c.WorkerPrompt.empty());
    Require(c.EncoderTimeout.count() > 0);
    // With the defaults in place only t_max and the strategy can fail.
    const bool fits = c.TMax <= manager::kMaxTMax &&
                      (c.SigmaStrategy == "topo_sort" || c.SigmaStrategy == "greedy_break" ||
                       c.SigmaStrategy == "lexical");
    Require(fits == !c.Validate());
  } else {
    Require(!m.error().Message().empty());
  }

  if (auto o = descriptor::DecodeYAMLConfig(in); o.ok()) {
    descriptor::Config c = o->Orchestrator.ToInternalConfig();
    Require(static_cast<bool>(c.Serves));
    for (const auto& id : c.ServeAgents) {
      Require(!id.empty());
      Require(c.Serves(id));
      Require(c.StaticText.count(id) == 1);
    }
    Require(!c.Serves(""));
    for (const auto& [id, d] : c.StaticText) Require(c.Serves(id) && d.Source == descriptor::kSourceStatic);
  } else {
    Require(!o.error().Message().empty());
  }
  return 0;
}
