/*
 * Keeps the GitHub API base URL, the quick-tunnel domain and that domain's compiled URL pattern in
 * one function-local static, guarded by one mutex. Every getter returns a copy, or a shared
 * pointer, taken under the lock. The pattern is compiled when first asked for and again each time
 * the domain is set, so a caller holding an older pointer keeps a pattern that stays valid.
 */
#include "cloudflared/settings.h"

#include <cstdlib>
#include <mutex>

#include <re2/re2.h>

namespace cloudflared {

namespace {

struct QuickTunnelSettings {
  std::mutex mu;
  std::string api_base{kGitHubAPIBase};
  std::string domain{kQuickTunnelDomain};
  std::shared_ptr<const re2::RE2> pattern;
};

QuickTunnelSettings& TheSettings() {
  static QuickTunnelSettings s;
  return s;
}

std::shared_ptr<const re2::RE2> CompileURLPattern(const std::string& domain) {
  return std::make_shared<const re2::RE2>("(https://[a-z0-9-]+\\." + re2::RE2::QuoteMeta(domain) + ")");
}

}  // namespace

std::string GitHubAPIBase() {
#ifdef KELVANE_TEST_OVERRIDES
  // A test build lets a test started daemon ask a loopback stand-in.
  if (const char* url = std::getenv("KELVANE_TEST_GITHUB_API_URL"); url && *url) return url;
#endif
  auto& s = TheSettings();
  std::lock_guard lock(s.mu);
  return s.api_base;
}

std::string QuickTunnelDomain() {
  auto& s = TheSettings();
  std::lock_guard lock(s.mu);
  return s.domain;
}

std::shared_ptr<const re2::RE2> QuickTunnelURLPattern() {
  auto& s = TheSettings();
  std::lock_guard lock(s.mu);
  // This only fills an empty slot; SetQuickTunnelDomain replaces the slot eagerly.
  if (!s.pattern) s.pattern = CompileURLPattern(s.domain);
  return s.pattern;
}

void SetGitHubAPIBase(std::string base) {
  auto& s = TheSettings();
  std::lock_guard lock(s.mu);
  s.api_base = std::move(base);
}

void SetQuickTunnelDomain(std::string domain) {
  auto& s = TheSettings();
  std::lock_guard lock(s.mu);
  s.domain = std::move(domain);
  s.pattern = CompileURLPattern(s.domain);
}

}  // namespace cloudflared
