// `corund admin`: host-side administrative actions, each a short-lived
// process making one REST call. Its one action, release-session, asks the
// host to delete a daemon session so a daemon can register again (for
// example with another project root) while the host still holds the old one.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace observability {
class Logger;
}

namespace admin {

// The most of an answer body that is read (and logged).
inline constexpr size_t kMaxBody = 1 << 20;

// What a command touches outside itself; tests replace any of it.
struct Env {
  std::ostream* out = nullptr;  // standard output when null
  std::ostream* err = nullptr;  // standard error when null
  std::function<std::optional<std::string>(const std::string&)> getenv;  // the process environment when null
  std::shared_ptr<observability::Logger> logger;                         // the process logger when null
};

// The arguments after `admin`; returns the exit code.
int Run(const std::vector<std::string>& args, const Env& env = {});
// The arguments after `admin release-session`; returns the exit code
// (0, 1 or 2; never 3 or 4).
int RunReleaseSession(const std::vector<std::string>& args, const Env& env = {});

// The admin help page.
std::string_view HelpPage();

}  // namespace admin
