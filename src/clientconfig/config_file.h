// The configuration file config.json: the user's (~/.kelvane/config.json)
// and the project's (.kelvane/config.json in the working folder).
//
// The desktop decodes both only to report a broken file: none of their
// values changes the host it talks to, and it never writes them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace clientconfig {

struct RawProfile {
  std::string Mode;
  std::string HostURL;
  std::string OIDCIssuer;
  std::string ClientID;
  std::vector<std::string> Scopes;
  static constexpr std::string_view kJsonName = "RawProfile";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("mode", &RawProfile::Mode), F("hostUrl", &RawProfile::HostURL),
                      F("oidcIssuer", &RawProfile::OIDCIssuer), F("clientId", &RawProfile::ClientID),
                      F("scopes", &RawProfile::Scopes)};
  }
};

struct RawConfigFile {
  std::string DefaultProfile;
  std::string ProjectID;
  std::string ProjectName;
  int64_t MaxFileBytes = 0;
  std::map<std::string, RawProfile> Profiles;
  static constexpr std::string_view kJsonName = "RawConfigFile";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("defaultProfile", &RawConfigFile::DefaultProfile),
                      F("projectId", &RawConfigFile::ProjectID), F("projectName", &RawConfigFile::ProjectName),
                      F("maxFileBytes", &RawConfigFile::MaxFileBytes), F("profiles", &RawConfigFile::Profiles)};
  }
};

// Larger files are refused unread: a configuration file is a few lines.
inline constexpr size_t kMaxConfigFileBytes = 1 << 20;

// Checks the file at path: missing or empty is fine (an empty record); a
// file that cannot be read or does not decode is a ConfigError
// ("could not read %s: %v", "%s is not valid JSON: %v") with its hint.
base::Error CheckConfigFile(const std::string& path);

}  // namespace clientconfig
