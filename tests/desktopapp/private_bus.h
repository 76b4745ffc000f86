// A private session bus for one test: dbus-daemon of its own, ended with
// the object.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include "platform/process.h"

namespace desktopapptest {

class PrivateBus {
 public:
  PrivateBus() {
    platform::ProcessOptions opts;
    opts.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"};
    opts.stdout_mode = platform::Stdio::kPipe;
    auto p = platform::Process::Start(opts);
    if (!p.ok()) return;
    proc_ = std::move(*p);
    out_ = proc_->TakeStdout();
    std::string line;
    char c;
    while (::read(out_.get(), &c, 1) == 1 && c != '\n') line += c;
    address_ = line;
  }
  // Empty when no bus started.
  const std::string& Address() const { return address_; }

 private:
  std::unique_ptr<platform::Process> proc_;
  platform::Fd out_;
  std::string address_;
};

}  // namespace desktopapptest
