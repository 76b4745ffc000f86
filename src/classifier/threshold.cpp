#include "classifier/threshold.h"

#include <cmath>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"

namespace classifier {

base::Error ValidateThreshold(double value) {
  if (!std::isfinite(value) || value <= 0 || value > 1)
    return base::Errorf("cosine_threshold %v out of range (0, 1]", value);
  return {};
}

base::Result<float> LoadThresholdFromFile(const std::string& data_dir) {
  if (data_dir.empty()) return kDefaultCosineThreshold;
  std::string path = base::JoinPath(data_dir, kThresholdFile);
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    if (text.error().Is(base::ErrNotExist())) return kDefaultCosineThreshold;
    return base::Errorf("daemon: read %s: %w", path, text.error());
  }
  auto parsed = base::json::Parse(*text);
  if (!parsed.ok()) return base::Errorf("daemon: parse %s: %w", path, parsed.error());
  const auto& v = *parsed;
  if (!v.is_object()) return base::Errorf("daemon: parse %s: %w", path, base::Error::New("not a JSON object"));
  auto it = v.find("cosine_threshold");
  if (it == v.end() || !it->is_number())
    return base::Errorf("daemon: %s: %w", path, base::Error::New("cosine_threshold missing or not a number"));
  double value = it->get<double>();
  if (auto err = ValidateThreshold(value)) return base::Errorf("daemon: %s: %w", path, err);
  return static_cast<float>(value);
}

}  // namespace classifier
