/*
 * Redact replaces a credential with its byte length, keeping a leading "Bearer " scheme, and
 * AuthHeader logs the redacted header at debug level through a given or the process-wide logger.
 */
#include "clientconfig/redact.h"

#include "base/format.h"
#include "base/strings.h"
#include "clientconfig/logger.h"

namespace clientconfig {

std::string Redact(std::string_view text) {
  if (text.empty()) return "";
  constexpr std::string_view kBearer = "Bearer ";
  if (base::HasPrefix(text, kBearer)) return base::Sprintf("%s<redacted:%d>", kBearer, text.size() - kBearer.size());
  return base::Sprintf("<redacted:%d>", text.size());
}

void AuthHeader(const Logger& logger, std::string_view header) {
  logger.Debug("auth header fetched", {{"header", Redact(header)}});
}

void AuthHeader(std::string_view header) { AuthHeader(*Default(), header); }

}  // namespace clientconfig
