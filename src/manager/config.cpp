/*
 * Turns the manager YAML into configuration. DecodeYAMLConfig reads the manager section's keys
 * into YAMLConfig, and ToInternalConfig replaces unset or out-of-range values with defaults.
 * Validate checks a Config and prints floats through FloatText, so NaN and infinities stay
 * readable. LoadYAMLConfig adds the file read and wraps both failure kinds with the path.
 */
#include "manager/config.h"

#include <cmath>

#include "base/files.h"
#include "base/format.h"
#include "manager/prompts.h"
#include "yamlconfig/fields.h"

namespace manager {

namespace {

// (0, 1]; a NaN is outside too, so it can neither slip past the defaults
// nor make the halting rule's "confidence >= gamma" never true.
bool InUnitRange(float v) { return v > 0 && v <= 1; }

// A 32-bit float as %v prints it: the shortest text that reads back as the
// same value, and NaN or ±Inf rather than JSON's null.
std::string FloatText(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return base::FormatFloat32(v);
}

}  // namespace

Config YAMLConfig::ToInternalConfig() const {
  Config c;
  // Defaults replace bad values instead of failing. For example, t_max 0 becomes 10 and
  // gamma_success 1.5 becomes 0.8. A t_max above 1000 or an unknown strategy name passes through
  // unchanged and is left for Validate to reject.
  c.TMax = TMax < 1 ? kDefaultTMax : TMax;
  c.GammaSuccess = InUnitRange(GammaSuccess) ? GammaSuccess : kDefaultGammaSuccess;
  c.SigmaStrategy = SigmaStrategy.empty() ? kDefaultSigmaStrategy : SigmaStrategy;
  c.TauEdge = InUnitRange(TauEdge) ? TauEdge : kDefaultTauEdge;
  c.EncoderProvider = EncoderProvider.empty() ? kDefaultEncoderProvider : EncoderProvider;
  c.ManagerPrompt = ManagerPrompt.empty() ? std::string(DefaultManagerPrompt()) : ManagerPrompt;
  c.WorkerPrompt = WorkerPrompt.empty() ? std::string(DefaultWorkerPrompt()) : WorkerPrompt;
  // Zero or negative milliseconds, an absent key included, select the 5000 ms default.
  c.EncoderTimeout = EncoderTimeoutMs <= 0 ? kDefaultEncoderTimeout : std::chrono::milliseconds(EncoderTimeoutMs);
  return c;
}

base::Error Config::Validate() const {
  if (TMax < 1 || TMax > kMaxTMax) return base::Errorf("manager.Config: TMax=%d out of range [1,1000]", TMax);
  if (!InUnitRange(GammaSuccess))
    return base::Errorf("manager.Config: GammaSuccess=%v out of range (0,1]", FloatText(GammaSuccess));
  if (!InUnitRange(TauEdge))
    return base::Errorf("manager.Config: TauEdge=%v out of range (0,1]", FloatText(TauEdge));
  if (SigmaStrategy != "topo_sort" && SigmaStrategy != "greedy_break" && SigmaStrategy != "lexical")
    return base::Errorf("manager.Config: SigmaStrategy=%q not in {topo_sort, greedy_break, lexical}", SigmaStrategy);
  return {};
}

base::Result<YAMLRoot> DecodeYAMLConfig(std::string_view text) {
  auto doc = yamlconfig::Parse(text);
  if (!doc.ok()) return doc.error();
  YAMLRoot root;
  yamlconfig::Fields top(*doc, "");
  yamlconfig::Fields m = top.Section("manager");
  YAMLConfig& c = root.Manager;
  m.Read("enabled", c.Enabled);
  m.Read("t_max", c.TMax);
  m.Read("gamma_success", c.GammaSuccess);
  m.Read("sigma_strategy", c.SigmaStrategy);
  m.Read("tau_edge", c.TauEdge);
  m.Read("manager_prompt", c.ManagerPrompt);
  m.Read("worker_prompt", c.WorkerPrompt);
  m.Read("encoder_provider", c.EncoderProvider);
  m.Read("encoder_timeout_ms", c.EncoderTimeoutMs);
  m.Read("host_base_url", c.HostBaseURL);
  // The individual Read calls are not checked. The tree's error is checked once, after every key
  // has been read.
  if (base::Error err = top.Err()) return err;
  return root;
}

base::Result<YAMLRoot> LoadYAMLConfig(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return base::Errorf("read manager yaml %s: %w", path, text.error());
  auto root = DecodeYAMLConfig(*text);
  if (!root.ok()) return base::Errorf("parse manager yaml %s: %w", path, root.error());
  return root;
}

}  // namespace manager
