// A desktop session in a temporary folder for the program's tests: the
// folders a person's session has, a chromium first on PATH that records
// each window it is asked to open (one line of arguments each, in
// root/windows), and the environment the program runs with: nothing
// signed in and the host out of reach unless a test says otherwise.
#pragma once

#include <map>
#include <string>

#include "base/files.h"

namespace desktopapptest {

inline base::Error MakeSession(const std::string& root) {
  for (const char* d : {"bin", "run", "data", "config", "cache", "home"})
    if (auto err = base::MkdirAll(root + "/" + d, 0700)) return err;
  return base::WriteFileAtomic(root + "/bin/chromium",
                               "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + root + "/windows'\n", 0755);
}

inline std::map<std::string, std::string> SessionEnv(const std::string& root, const std::string& bus_address) {
  return {{"PATH", root + "/bin:/usr/bin:/bin"},
          {"HOME", root + "/home"},
          {"XDG_RUNTIME_DIR", root + "/run"},
          {"XDG_DATA_HOME", root + "/data"},
          {"XDG_CONFIG_HOME", root + "/config"},
          {"XDG_CACHE_HOME", root + "/cache"},
          {"DBUS_SESSION_BUS_ADDRESS", bus_address},
          {"KELVANE_KEYCHAIN_BACKEND", "file"},
          {"KELVANE_TEST_HOST_URL", "http://127.0.0.1:9"}};
}

}  // namespace desktopapptest
