// The routing evaluation log, eval.jsonl in the daemon's data folder: one
// JSON line per routing decision with its score and threshold, and hashes
// in place of every text, so thresholds can be tuned from real traffic
// without keeping anyone's messages.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace classifier {

inline constexpr std::string_view kEvalLogFile = "eval.jsonl";
// The file is moved to eval.jsonl.1 before a line is appended once it has
// reached this size, so the log holds at most two generations.
inline constexpr int64_t kEvalLogRotateBytes = 104857600;

// One line of the log, its keys in this order.
struct Entry {
  base::Time TS;
  std::string ProfileTextHash;
  std::string MsgTextHash;
  float Cosine = 0;
  float Threshold = 0;
  std::string Decision;
  std::string Reason;
};

// The line (without its line feed); an error for a non-finite number.
base::Result<std::string> EncodeEntry(const Entry& e);

class EvalLog {
 public:
  explicit EvalLog(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }
  // Appends one line. Lines of concurrent callers never interleave.
  base::Error Append(base::Time ts, const std::string& profile_text_hash, const std::string& msg_text_hash,
                     float cosine, float threshold, const std::string& decision, const std::string& reason);

 private:
  std::string path_;
  std::mutex mu_;  // makes size test, rotation and write one unit
};

std::shared_ptr<EvalLog> NewEvalLog(std::string path);

// The first 8 bytes of the text's SHA-256, as 16 lower-case hex digits.
std::string HashText(std::string_view text);

}  // namespace classifier
