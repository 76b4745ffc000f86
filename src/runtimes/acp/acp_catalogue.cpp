/*
 * Builds the fixed table of ACP agent launch specs and the two other runtimes, and answers lookups
 * on them. The acp_internal helpers derive an agent's environment and ACP-mode arguments from the
 * Config and the program's help text. BuildCatalogue wires those helpers into the specs, and
 * Catalogue builds the table once through a function-local static. ACPSpecFor searches only the
 * catalogue; RequirementFor and RuntimeAvailable try OtherRuntimes first, then the catalogue,
 * whose resolve checks PATH for the spec's programs.
 */
#include "runtimes/acp/acp_catalogue.h"

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/strings.h"
#include "platform/lookpath.h"
#include "runtimes/acp/git_ssh_command.h"
#include "providers/env_key.h"

namespace runtimes {

namespace acp_internal {

std::optional<std::string> ConfiguredModel(const Config& cfg) {
  std::string model(base::TrimSpace(cfg.Model));
  // The "default" check ignores case and surrounding space: " Default " trims to "Default", lowers
  // to "default" and yields nullopt.
  if (model.empty() || base::Lower(model) == "default") return std::nullopt;
  return model;
}

bool CodexNeedsCustomProvider(const Config& cfg) {
  // Both a non-openai provider and a base URL are needed: provider "groq" with an empty BaseURL
  // gives false, so Codex keeps its built-in providers.
  return !cfg.Provider.empty() && cfg.Provider != "openai" && !cfg.BaseURL.empty();
}

std::string OpenAICompatibleBase(std::string_view url) {
  std::string api(base::TrimSpace(url));
  while (!api.empty() && api.back() == '/') api.pop_back();
  static const RE2 versioned("/v[0-9]+$");
  if (api.empty() || RE2::PartialMatch(api, versioned)) return api;
  return api + "/v1";
}

std::map<std::string, std::string> CodexACPEnv(const Config& cfg) {
  // The key is resolved once and used by both the custom-provider branch and the plain openai
  // branch.
  std::string key = providers::EnvKey(cfg.APIKeyEnv, cfg.BaseURL);
  std::map<std::string, std::string> env;
  if (CodexNeedsCustomProvider(cfg)) {
    nlohmann::json provider = {{"name", cfg.Provider}, {"base_url", OpenAICompatibleBase(cfg.BaseURL)}};
    if (!cfg.APIKeyEnv.empty()) {
      provider["env_key"] = cfg.APIKeyEnv;
      // The config names env_key whenever a variable is configured, but the key itself is only
      // passed when it resolved to something.
      if (!key.empty()) env[cfg.APIKeyEnv] = key;
    }
    nlohmann::json config = {{"model_provider", cfg.Provider}, {"model_providers", {{cfg.Provider, provider}}}};
    if (auto model = ConfiguredModel(cfg)) config["model"] = *model;
    try {
      env["CODEX_CONFIG"] = config.dump();
    } catch (const std::exception&) {
      // Text that is not UTF-8 cannot be encoded: Codex runs on its own settings.
    }
    // MODEL_PROVIDER is set even when CODEX_CONFIG could not be encoded.
    env["MODEL_PROVIDER"] = cfg.Provider;
    return env;
  }
  // Without a custom provider only the "openai" provider gets a key; any other provider leaves the
  // map empty.
  if (!key.empty() && cfg.Provider == "openai") env["OPENAI_API_KEY"] = key;
  return env;
}

std::string ProviderKeyVariable(std::string_view provider) {
  static const std::map<std::string_view, std::string_view> kVariables{
      {"anthropic", "ANTHROPIC_API_KEY"}, {"openai", "OPENAI_API_KEY"},   {"google", "GEMINI_API_KEY"},
      {"openrouter", "OPENROUTER_API_KEY"}, {"groq", "GROQ_API_KEY"},     {"mistral", "MISTRAL_API_KEY"},
      {"xai", "XAI_API_KEY"},             {"cerebras", "CEREBRAS_API_KEY"},
  };
  // Any provider beginning with "openrouter", such as "openrouter/auto", uses the openrouter
  // variable.
  if (provider.substr(0, 10) == "openrouter") provider = "openrouter";
  auto it = kVariables.find(provider);
  return it == kVariables.end() ? "" : std::string(it->second);
}

std::map<std::string, std::string> PiACPEnv(const Config& cfg) {
  if (cfg.APIKeyEnv.empty()) return {};
  std::string key = providers::EnvKey(cfg.APIKeyEnv, cfg.BaseURL);
  if (key.empty()) return {};
  std::map<std::string, std::string> env{{cfg.APIKeyEnv, key}};
  // Pi also gets the key under the provider's usual variable when the provider is in the table; an
  // unknown provider adds nothing.
  if (std::string var = ProviderKeyVariable(cfg.Provider); !var.empty()) env[var] = key;
  return env;
}

std::map<std::string, std::string> KeyEnv(const std::string& name, const Config& cfg) {
  if (cfg.APIKeyEnv.empty()) return {};
  std::string key = providers::EnvKey(cfg.APIKeyEnv, cfg.BaseURL);
  if (key.empty()) return {};
  // When name equals the configured variable, the initializer's duplicate key collapses to one
  // entry with the same value.
  return {{name, key}, {cfg.APIKeyEnv, key}};
}

std::string GeminiACPFlag(const std::string& help) {
  static const RE2 acp_flag(R"((^|[\s,])--acp\b)");
  // The flag must stand as its own word at the start or after a space or comma; otherwise the
  // experimental flag is used.
  return RE2::PartialMatch(help, acp_flag) ? "--acp" : "--experimental-acp";
}

std::vector<std::string> KimiACPArgs(const std::string& help) {
  static const RE2 acp_flag(R"((^|[\s,])--acp\b)");
  static const RE2 acp_subcommand(R"((?m)^\s+acp\b)");
  // A help text that lists both the flag and an indented "acp" subcommand line gets the subcommand
  // form.
  if (RE2::PartialMatch(help, acp_flag) && !RE2::PartialMatch(help, acp_subcommand)) return {"--acp"};
  return {"acp"};
}

}  // namespace acp_internal

namespace {

using namespace acp_internal;

std::function<std::map<std::string, std::string>(const Config&)> KeyVariable(std::string name) {
  // The name is captured by value so the returned function outlives the caller's string.
  return [name](const Config& cfg) { return KeyEnv(name, cfg); };
}

// Gemini CLI leaves out every MCP server the client hands it, the chat
// bridge included, unless it trusts the working folder. The run trusts the
// project it was started in through Gemini's own variable for that, which
// reaches this run only: the user's trusted-folders file stays untouched.
// Its shell commands get git's ssh command in the one place Gemini leaves
// to them (git_ssh_command.h).
std::map<std::string, std::string> GeminiEnv(const Config& cfg) {
  auto env = KeyEnv("GEMINI_API_KEY", cfg);
  env["GEMINI_CLI_TRUST_WORKSPACE"] = "true";
  env["GIT_SSH_COMMAND"] = GitSshCommandIn(cfg.WorkingDir, cfg.Launcher.get());
  return env;
}

using ArgsFunc = std::function<std::vector<std::string>(const std::string&, const Config&, ProgramHelp&)>;

ArgsFunc Fixed(std::vector<std::string> args) {
  // The same arguments come back on every call; help and config are ignored.
  return [args](const std::string&, const Config&, ProgramHelp&) { return args; };
}

std::map<std::string, ACPLaunchSpec, std::less<>> BuildCatalogue() {
  std::map<std::string, ACPLaunchSpec, std::less<>> table;
  // emplace keeps the first spec for a repeated runtime id.
  auto add = [&](ACPLaunchSpec spec) { table.emplace(spec.Runtime, std::move(spec)); };
  // A spec using never leaves the model to be set after launch.
  auto never = [](const Config&) { return false; };

  // Codex reports the model as given at launch only with a custom provider, the one case where
  // CodexACPEnv writes it into CODEX_CONFIG.
  add({"codex_cli", "Codex", {"codex-acp"}, {}, "npm install -g @agentclientprotocol/codex-acp", "codex login",
       Fixed({}), CodexACPEnv, CodexNeedsCustomProvider});
  // Gemini always counts as model-at-launch because any configured model goes on its command line
  // here.
  add({"gemini_cli", "Gemini CLI", {"gemini"}, {}, "npm install -g @google/gemini-cli", "gemini",
       [](const std::string& program, const Config& cfg, ProgramHelp& help) {
         std::vector<std::string> args{GeminiACPFlag(help.Text(program))};
         if (auto model = ConfiguredModel(cfg)) args.insert(args.end(), {"--model", *model});
         return args;
       },
       GeminiEnv, [](const Config&) { return true; }});
  add({"cursor_cli", "Cursor CLI", {"agent", "cursor-agent"}, {}, "curl -fsS https://cursor.com/install | bash",
       "agent login", Fixed({"acp"}), KeyVariable("CURSOR_API_KEY"), never});
  // Copilot's env is empty, so it gets no extra entries.
  add({"copilot_cli", "Copilot CLI", {"copilot"}, {}, "npm install -g @github/copilot", "copilot (then /login)",
       Fixed({"--acp", "--stdio"}), nullptr, never});
  ACPLaunchSpec kimi{"kimi_code", "Kimi Code", {"kimi", "kimi-cli"}, {}, "uv tool install --python 3.13 kimi-cli",
                     "kimi (then /setup)",
                     [](const std::string& program, const Config&, ProgramHelp& help) {
                       return KimiACPArgs(help.Text(program));
                     },
                     KeyVariable("MOONSHOT_API_KEY"), never};
  // add takes the spec by value, so renaming kimi below leaves this kimi_code entry unchanged;
  // both ids share every other field.
  add(kimi);
  // Pi needs the pi program on PATH beside pi-acp and has no login hint.
  add({"pi", "Pi", {"pi-acp"}, {"pi"}, "npm install -g @earendil-works/pi-coding-agent pi-acp", "", Fixed({}),
       PiACPEnv, never});
  kimi.Runtime = "kimi_cli";
  add(kimi);
  return table;
}

const std::map<std::string, ACPLaunchSpec, std::less<>>& Catalogue() {
  static const auto table = BuildCatalogue();
  return table;
}

const std::map<std::string, RuntimeRequirement, std::less<>>& OtherRuntimes() {
  static const std::map<std::string, RuntimeRequirement, std::less<>> table{
      {"claude_code", {"claude_code", "Claude Code", "claude", "npm install -g @anthropic-ai/claude-code"}},
      {"opencode", {"opencode", "OpenCode", "opencode", "curl -fsSL https://opencode.ai/install | bash"}},
  };
  return table;
}

bool OnPath(const std::string& name) { return platform::LookPath(name).ok(); }

}  // namespace

ACPLaunchSpec::Resolved ACPLaunchSpec::resolve() const {
  Resolved out;
  // The first listed binary found wins, so "agent" is preferred over "cursor-agent".
  for (const auto& name : Binaries) {
    if (auto found = platform::LookPath(name); found.ok()) {
      out.path = *found;
      break;
    }
  }
  if (out.path.empty()) {
    // Only the first binary is named as missing, even though every one was tried.
    out.missing = Binaries.empty() ? "" : Binaries.front();
    return out;
  }
  for (const auto& name : Requires) {
    // A missing required program clears the found path, so callers see the spec as unavailable.
    if (!OnPath(name)) return {"", name};
  }
  return out;
}

const ACPLaunchSpec* ACPSpecFor(std::string_view id) {
  auto it = Catalogue().find(id);
  return it == Catalogue().end() ? nullptr : &it->second;
}

bool IsACPRuntime(std::string_view id) { return ACPSpecFor(id) != nullptr; }

std::vector<std::string> ACPRuntimeIDs() {
  std::vector<std::string> ids;
  for (const auto& [id, spec] : Catalogue()) ids.push_back(id);  // the map keeps byte order
  return ids;
}

std::optional<RuntimeRequirement> RequirementFor(std::string_view id) {
  // An id in OtherRuntimes takes precedence over a catalogue entry.
  if (auto it = OtherRuntimes().find(id); it != OtherRuntimes().end()) return it->second;
  if (const ACPLaunchSpec* spec = ACPSpecFor(id))
    return RuntimeRequirement{spec->Runtime, spec->Display, spec->Binaries.empty() ? "" : spec->Binaries.front(),
                              spec->Install};
  return std::nullopt;
}

bool RuntimeAvailable(std::string_view id) {
  if (auto it = OtherRuntimes().find(id); it != OtherRuntimes().end()) return OnPath(it->second.Binary);
  // Available only when resolve finds a binary and every required program.
  if (const ACPLaunchSpec* spec = ACPSpecFor(id)) return !spec->resolve().path.empty();
  return false;
}

}  // namespace runtimes
