// The daemon's process-wide logger and the two ways to log through it.
//
// Structured records carry their own level:
//   observability::Warn("metrics report failed", {{"error", err}});
// Plain lines (most begin with "corund: ") are bridged into records at the
// configured minimum level, so they are never filtered out:
//   observability::Logf("claude_code: spawn run=%s bin=%s", run_id, bin);
//
// Before Setup the default logger writes info and above to standard error.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/result.h"
#include "observability/attr.h"
#include "observability/level.h"
#include "observability/logger.h"
#include "observability/redact.h"

namespace observability {

// Builds a logger writing to standard error and, when log_file is not
// empty, to that file too (opened for appending, created 0600), installs it
// as the process default and returns it. A file that cannot be opened is
// an error and changes nothing. A later call replaces the earlier logger.
base::Result<std::shared_ptr<Logger>> SetupWith(Level level, const std::string& log_file,
                                                std::vector<std::string> redact_words);
// SetupWith(level, no file, RedactKeys()); cannot fail.
void Setup(Level level);

std::shared_ptr<Logger> Default();
void SetDefault(std::shared_ptr<Logger> logger);

void Debug(std::string_view msg, const std::vector<Attr>& attrs = {});
void Info(std::string_view msg, const std::vector<Attr>& attrs = {});
void Warn(std::string_view msg, const std::vector<Attr>& attrs = {});
void Error(std::string_view msg, const std::vector<Attr>& attrs = {});

// One plain line through the default logger (the bridge for line logging).
void Print(std::string_view line);
template <class... A>
void Logf(std::string_view fmt, const A&... args) {
  Print(base::Sprintf(fmt, args...));
}
// Logs the line like Print, then ends the process with exit code 1.
[[noreturn]] void Fatal(std::string_view line);
template <class... A>
[[noreturn]] void Fatalf(std::string_view fmt, const A&... args) {
  Fatal(base::Sprintf(fmt, args...));
}

}  // namespace observability
