// A private temporary folder per test, used as data directory and as $HOME
// for the state files; removed with everything in it afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace testutil {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corund-state-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    // Restore modes a test may have taken away so removal succeeds.
    for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec))
      std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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
