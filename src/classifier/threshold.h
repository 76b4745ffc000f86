// The routing threshold file: threshold.json in the data folder, with the
// cosine at or above which a message wakes an agent. Read once at start-up;
// a person or a tool puts it there.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace classifier {

inline constexpr float kDefaultCosineThreshold = 0.65f;
inline constexpr std::string_view kThresholdFile = "threshold.json";

// Nil when 0 <= t <= 1.
base::Error ValidateCosineThreshold(float t);

// The threshold of threshold.json in data_dir: 0.65 without a folder or a
// file, 0 for a file without the key.
base::Result<float> LoadThresholdFromFile(const std::string& data_dir);

}  // namespace classifier
