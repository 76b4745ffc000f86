/*
 * Reads a configuration file under a size cap and decodes it into a RawConfigFile only to find out
 * whether it is broken; the decoded values are thrown away.
 */
#include "clientconfig/config_file.h"

#include "base/format.h"
#include "clientconfig/config_error.h"
#include "platform/bounded_file.h"

namespace clientconfig {

base::Error CheckConfigFile(const std::string& path) {
  auto text = platform::ReadFileAtMost(path, kMaxConfigFileBytes);
  if (!text.ok()) {
    // A missing file counts as no configuration, not as a failure.
    if (text.error().Is(base::ErrNotExist())) return {};
    return ConfigError{"config", base::Sprintf("could not read %s: %v", path, text.error()),
                       "check the file exists and is readable (chmod 600 for the user config)"}
        .AsError();
  }
  if (text->empty()) return {};
  RawConfigFile record;
  // The record is only a target for decoding; nothing reads it afterwards.
  if (base::Error err = base::json::Unmarshal(*text, record))
    return ConfigError{"config", base::Sprintf("%s is not valid JSON: %v", path, err),
                       "fix the JSON syntax (trailing commas, unquoted keys, mismatched braces are common causes)"}
        .AsError();
  return {};
}

}  // namespace clientconfig
