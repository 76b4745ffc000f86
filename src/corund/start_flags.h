// The options of `corund start`: a small parser with the command-line
// conventions the desktop launcher and users already rely on (one or two
// leading dashes, "--name value" or "--name=value", parsing stops at the
// first argument that is not an option), each option's default taken from
// its CORUND_ environment twin.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/startup_flags.h"

namespace corund {

inline constexpr std::string_view kDefaultHost = "http://127.0.0.1:4317";

// Reads one environment variable; empty when unset.
using Getenv = std::function<std::string(const std::string& name)>;
Getenv ProcessGetenv();

struct ParsedStart {
  daemon::StartFlags flags;
  bool json = false;
};

// The outcome of parsing: the options, or the text to show on standard error
// and the exit code to return (2 for usage errors, 0 for help).
struct StartParse {
  std::optional<ParsedStart> parsed;
  std::string message;
  int exit_code = 0;
};

// Parses the arguments after "start" and applies the required-option rules.
// `working_dir` supplies the project root when none is given (it may fail
// and return empty).
StartParse ParseStartArgs(const std::vector<std::string>& args, const Getenv& getenv,
                          const std::function<std::string()>& working_dir);

// The option parser's own listing of the registered options ("Usage of
// start:" and one entry per option), as printed after a parse error.
std::string StartOptionListing(const Getenv& getenv);

// True when an argument is exactly --help, -h or help.
bool WantsHelp(const std::vector<std::string>& args);

}  // namespace corund
