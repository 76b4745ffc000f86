// The routing threshold file: threshold.json in the data folder, with the
// cosine above which a message wakes an agent.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace classifier {

inline constexpr float kDefaultCosineThreshold = 0.65f;
inline constexpr std::string_view kThresholdFile = "threshold.json";

// Nil when the value can serve as a cosine threshold: a finite number in (0, 1].
base::Error ValidateThreshold(double value);

// The threshold of threshold.json in data_dir; 0.65 without a folder or file.
base::Result<float> LoadThresholdFromFile(const std::string& data_dir);

}  // namespace classifier
