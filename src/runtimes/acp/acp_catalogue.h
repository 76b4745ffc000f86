// The agent programs the daemon drives over the Agent Client Protocol, and
// the two it drives in its own ways (Claude Code, OpenCode): for each ACP
// agent its runtime id, the name used in messages, the programs to look
// for, how to start it in ACP mode, the environment it gets, whether the
// model goes on its command line, and what to tell the user when it is
// missing or not signed in. Built once on first use and never changed.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtimes/program_help.h"
#include "runtimes/runtime.h"

namespace runtimes {

struct ACPLaunchSpec {
  std::string Runtime;
  std::string Display;
  std::vector<std::string> Binaries;  // searched on PATH in order; the first found is used
  std::vector<std::string> Requires;  // further programs that must be on PATH
  std::string Install;
  std::string Login;  // may be empty
  // The arguments that put the program in ACP mode; some depend on what
  // the installed version's help lists.
  std::function<std::vector<std::string>(const std::string& program, const Config&, ProgramHelp& help)> args;
  // Extra environment entries; may be empty.
  std::function<std::map<std::string, std::string>(const Config&)> env;
  // True when the configured model is already given at launch; may be empty.
  std::function<bool(const Config&)> modelAtLaunch;

  struct Resolved {
    std::string path;     // empty when something is missing
    std::string missing;  // the first missing program
  };
  Resolved resolve() const;
};

// The entry of an ACP runtime id, or null.
const ACPLaunchSpec* ACPSpecFor(std::string_view id);
bool IsACPRuntime(std::string_view id);
// Every ACP runtime id, ascending by bytes.
std::vector<std::string> ACPRuntimeIDs();

// What a runtime id needs on the computer.
struct RuntimeRequirement {
  std::string Runtime;
  std::string Display;
  std::string Binary;
  std::string Install;
  bool operator==(const RuntimeRequirement&) const = default;
};
std::optional<RuntimeRequirement> RequirementFor(std::string_view id);
// Whether the runtime's program (and every program an ACP agent requires)
// is on PATH; false for ids in neither table.
bool RuntimeAvailable(std::string_view id);

// The entry functions and their pieces, each a pure function of its inputs.
namespace acp_internal {
// The trimmed model when one is configured (not empty, not "default").
std::optional<std::string> ConfiguredModel(const Config& cfg);
bool CodexNeedsCustomProvider(const Config& cfg);
std::map<std::string, std::string> CodexACPEnv(const Config& cfg);
std::map<std::string, std::string> PiACPEnv(const Config& cfg);
// The provider key under both `name` and the configured key variable.
std::map<std::string, std::string> KeyEnv(const std::string& name, const Config& cfg);
// From the program's help text.
std::string GeminiACPFlag(const std::string& help);
std::vector<std::string> KimiACPArgs(const std::string& help);
// A base address with "/v1" appended unless it already ends in "/v<digits>".
std::string OpenAICompatibleBase(std::string_view url);
// The variable a provider's key is also given under, for Pi ("" for none).
std::string ProviderKeyVariable(std::string_view provider);
}  // namespace acp_internal

}  // namespace runtimes
