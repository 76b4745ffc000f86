// For the state-file tests: a private temporary folder (used as data
// directory and as $HOME) and a scoped $HOME.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testutil/temp_dir.h"

namespace testutil {

// Points $HOME at a folder for the life of the object.
class ScopedHome {
 public:
  explicit ScopedHome(const std::string& home) {
    if (const char* h = std::getenv("HOME")) old_ = h, had_ = true;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    if (had_) ::setenv("HOME", old_.c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace testutil
