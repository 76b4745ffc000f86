/*
 * Validates the cosine threshold and reads it from a JSON file in the data directory. With no data
 * directory or no file, the default applies. Any other read failure, a parse failure or a
 * non-object file is an error. When the key is absent or null, the value stays 0, not the default,
 * and every value must lie in [0,1].
 */
#include "classifier/threshold.h"

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"

namespace classifier {

base::Error ValidateCosineThreshold(float t) {
  // Written so that NaN fails too.
  if (!(t >= 0 && t <= 1)) return base::Errorf("daemon: CosineThreshold=%s out of [0,1]", base::FormatFloat32(t));
  return {};
}

base::Result<float> LoadThresholdFromFile(const std::string& data_dir) {
  if (data_dir.empty()) return kDefaultCosineThreshold;
  std::string path = base::JoinPath(data_dir, kThresholdFile);
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    // Only a missing file falls back to the default; other read failures are returned.
    if (text.error().Is(base::ErrNotExist())) return kDefaultCosineThreshold;
    return base::Errorf("daemon: read %s: %w", path, text.error());
  }
  auto parsed = base::json::Parse(*text);
  if (!parsed.ok()) return base::Errorf("daemon: parse %s: %w", path, parsed.error());
  const auto& v = *parsed;
  if (!v.is_object())
    return base::Errorf("daemon: parse %s: %w", path, base::Error::New("threshold file is not a JSON object"));
  float value = 0;
  // A missing or null key leaves value at 0, which passes validation.
  if (auto it = v.find("cosine_threshold"); it != v.end() && !it->is_null()) {
    if (!it->is_number())
      return base::Errorf("daemon: parse %s: %w", path, base::Error::New("cosine_threshold is not a number"));
    // Read as a double and narrowed to float before the range check, so the check sees the float
    // that is returned.
    value = static_cast<float>(it->get<double>());
  }
  if (auto err = ValidateCosineThreshold(value)) return base::Errorf("daemon: %s: %w", path, err);
  return value;
}

}  // namespace classifier
