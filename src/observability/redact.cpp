/*
 * Decides from an attribute key alone whether its value is hidden: the key is lower-cased and
 * searched for each word of a fixed list as a substring.
 */
#include "observability/redact.h"

#include <cctype>

namespace observability {

const std::vector<std::string>& RedactKeys() {
  static const std::vector<std::string> words = {
      "bearer",   "authorization", "access_token", "refresh_token", "code_verifier",
      "api_key",  "apikey",        "secret",       "password",      "private_key",
      "session_token", "id_token", "csrf",         "x-session-cookie", "cookie",
      "trycloudflare", "_body",    "_content",     "_payload",
  };
  return words;
}

bool ShouldRedact(std::string_view key, const std::vector<std::string>& words) {
  if (key.empty()) return false;
  std::string lower(key);
  // The cast to unsigned char keeps std::tolower defined for bytes above 127, so «Session_Token_X»
  // becomes «session_token_x» and matches.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& w : words)
    if (!w.empty() && lower.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace observability
