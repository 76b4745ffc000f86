// A rooted directory over a real one whose chosen calls fail with a chosen
// errno: how a file held open by another program (Windows' sharing
// violation, EBUSY here), a full disk or a failed rename reach the code
// under test, which cannot be made to happen on demand in a test folder.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/rooted_dir.h"
#include "platform/sys_error.h"

namespace testutil {

class FaultyRootedDir : public platform::RootedDir {
 public:
  // Calls named "Resolve", "Lstat", "ReadDir", "ReadFile", "CreateFile",
  // "Rename", "Mkdir" or "Remove", each mapped to the errno it fails with.
  using Faults = std::map<std::string, int>;

  // An opener for the code under test: the real directory with the faults.
  static platform::RootedDirOpener Opener(Faults faults) {
    return [faults](const std::string& root) -> base::Result<std::unique_ptr<platform::RootedDir>> {
      auto real = platform::OpenRootedDir(root);
      if (!real.ok()) return real.error();
      return std::unique_ptr<platform::RootedDir>(std::make_unique<FaultyRootedDir>(std::move(*real), faults));
    };
  }

  FaultyRootedDir(std::unique_ptr<platform::RootedDir> real, Faults faults)
      : real_(std::move(real)), faults_(std::move(faults)) {}

  base::Result<std::string> Resolve(std::string_view rel, platform::FollowLast f) override {
    if (auto e = Fault("Resolve", rel)) return e;
    return real_->Resolve(rel, f);
  }
  base::Result<platform::FileInfo> Lstat(std::string_view rel) override {
    if (auto e = Fault("Lstat", rel)) return e;
    return real_->Lstat(rel);
  }
  base::Result<std::vector<platform::DirEntry>> ReadDir(std::string_view rel) override {
    if (auto e = Fault("ReadDir", rel)) return e;
    return real_->ReadDir(rel);
  }
  base::Result<std::string> ReadFile(std::string_view rel, size_t limit) override {
    if (auto e = Fault("ReadFile", rel)) return e;
    return real_->ReadFile(rel, limit);
  }
  base::Error CreateFile(std::string_view rel, std::string_view data, unsigned mode) override {
    if (auto e = Fault("CreateFile", rel)) return e;
    return real_->CreateFile(rel, data, mode);
  }
  base::Error Rename(std::string_view from, std::string_view to, bool replace) override {
    if (auto e = Fault("Rename", from)) return e;
    return real_->Rename(from, to, replace);
  }
  base::Error Mkdir(std::string_view rel, unsigned mode) override {
    if (auto e = Fault("Mkdir", rel)) return e;
    return real_->Mkdir(rel, mode);
  }
  base::Error Remove(std::string_view rel) override {
    if (auto e = Fault("Remove", rel)) return e;
    return real_->Remove(rel);
  }

 private:
  base::Error Fault(const std::string& call, std::string_view rel) const {
    auto it = faults_.find(call);
    if (it == faults_.end()) return {};
    return platform::SysError(call + " " + std::string(rel), it->second);
  }
  std::unique_ptr<platform::RootedDir> real_;
  Faults faults_;
};

}  // namespace testutil
