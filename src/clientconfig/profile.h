// The host profile the desktop works with and the result of resolving it.
#pragma once

#include <string>
#include <vector>

namespace clientconfig {

struct Profile {
  std::string Name;
  std::string Mode;
  std::string HostURL;
  std::string OIDCIssuer;
  std::string ClientID;
  std::vector<std::string> Scopes;
  bool operator==(const Profile&) const = default;
};

// The one profile the desktop has: "cloud", remote, on the given host, with
// the scopes sign-in asks for.
inline Profile CloudProfile(std::string host_url) {
  return Profile{"cloud", "remote", std::move(host_url), "", "", {"openid", "offline_access", "profile", "email"}};
}

struct ResolvedConfig {
  ::clientconfig::Profile Profile;
  std::string OIDCIssuer;
  // True when the issuer was derived from a loopback host rather than taken
  // from the build's default.
  bool IssuerOverridden = false;
};

}  // namespace clientconfig
