// The two outside addresses the cloudflared package depends on: the GitHub
// REST API that lists cloudflared's releases, and the domain of the public
// quick-tunnel URLs that cloudflared prints. Both hold their public values;
// the setters exist for unit tests and nothing in corund calls them. A test
// build (KELVANE_TEST_OVERRIDES) also takes the API's base URL from
// KELVANE_TEST_GITHUB_API_URL, for tests of the whole daemon.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace cloudflared {

inline constexpr std::string_view kGitHubAPIBase = "https://api.github.com";
inline constexpr std::string_view kQuickTunnelDomain = "trycloudflare.com";

std::string GitHubAPIBase();
std::string QuickTunnelDomain();
// "https://" + one label of lower-case letters, digits and "-" + "." + the
// domain (its dots literal), as its one group; compiled once per domain.
std::shared_ptr<const re2::RE2> QuickTunnelURLPattern();

void SetGitHubAPIBase(std::string base);
void SetQuickTunnelDomain(std::string domain);

}  // namespace cloudflared
