// The daemon's in-memory record of each scaffolded agent's connectors, and
// what the agent programs need from it: Claude Code's MCP server entries
// (secrets filled in), OpenCode's `mcp` entries (secrets named only as
// environment references), the variables that carry those secrets into the
// shared OpenCode serve process with their digest, Claude Code's allowed
// connector tools and the OpenCode agent file's connector permission lines.
// Nothing of it is written to disk; the scaffolder refills it on every
// scaffold.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentproto/global_agent.h"
#include "base/json.h"

namespace connectors {

using agentproto::ScaffoldConnector;
using ConnectorList = std::vector<ScaffoldConnector>;

// A stored secret's value by (connector id, secret name); "" when none.
using SecretLookupFunc = std::function<std::string(const std::string& id, const std::string& name)>;
// A variable of the daemon's own environment; "" when unset.
using GetenvFunc = std::function<std::string(const std::string& name)>;

// SHA-256 of data as 64 lower-case hex digits.
std::string sha256Hex(std::string_view data);

// The daemon's own environment.
std::string DaemonGetenv(const std::string& name);

// The local MCP bridge's base URL ("http://<addr>/mcp/<token>"), under which
// Google connectors are served; "" while the bridge has no address.
void SetConnectorBridgeURL(const std::string& url);
std::string currentBridgeURL();

// Where store-backed secrets are read; none makes them all empty. The
// function is called with the registry's lock held shared, so it must not
// call back into the registry.
void SetConnectorSecretLookup(SecretLookupFunc lookup);

// The agent's connectors, replacing whatever was recorded: an empty id
// changes nothing, an empty list forgets the agent.
void RecordAgentConnectors(const std::string& agent_id, const std::string& slug, const std::string& runtime,
                           const ConnectorList& connectors);
void ForgetAgentConnectors(const std::string& agent_id);

// One agent's record, copied out of the registry.
struct AgentConnectors {
  std::string slug;
  std::string runtime;
  std::shared_ptr<const ConnectorList> connectors;  // never null
};
std::optional<AgentConnectors> agentRecord(const std::string& agent_id);

// A copy of the first recorded connector with this id, of any agent.
std::optional<ScaffoldConnector> ConnectorByID(const std::string& id);

// The MCP server name of a connector key: lower case, each run of
// characters outside [a-z0-9-] one "-", "-" trimmed from both ends;
// "connector" when nothing is left.
std::string ConnectorKey(std::string_view key);
// The agent's part of its OpenCode connector names: the slug when it is its
// own server key, else its server key, "-" and 8 hex digits of the slug's
// digest (so "a_b", "A-b" and "a-b" stay apart). It never holds "_".
std::string OpencodeAgentTag(std::string_view slug);
// "kvc_<agent tag>_<server key>": neither part holds "_", so the name and
// the "<name>_*" pattern of its tools belong to one agent's one connector
// (agent a's connector b is never agent a_b's connector x).
std::string OpencodeServerName(std::string_view slug, std::string_view key);
// The connector's own name of a tool OpenCode shows as one of a connector
// server's ("kvc_<agent tag>_<server key>_<tool>" gives "<tool>"); none for
// any other tool.
std::optional<std::string> OpencodeConnectorTool(std::string_view opencode_tool);
// "KVC_<SLUG>_<KEY>_<NAME>" in upper case, "-" as "_", other runs outside
// [A-Z0-9_] one "_", "_" trimmed from both ends.
std::string ConnectorEnvName(std::string_view slug, std::string_view key, std::string_view secret_name);

// The secret's value with its prefix in front ("" when there is none):
// from the daemon's environment when the secret names a variable, else
// from the lookup.
std::string secretValue(const ScaffoldConnector& c, const agentproto::ConnectorSecretRef& s,
                        const SecretLookupFunc& lookup, const GetenvFunc& getenv);

// Claude Code's MCP server entries by server key, secret values filled in;
// a later connector with the same server key wins.
std::map<std::string, nlohmann::json> ClaudeMCPServers(const ConnectorList& connectors, const SecretLookupFunc& lookup,
                                                       const GetenvFunc& getenv);
// The recorded agent's entries; none for an agent without connectors.
std::optional<std::map<std::string, nlohmann::json>> claudeConnectorServers(const std::string& agent_id,
                                                                            const GetenvFunc& getenv);
// A Google connector's entry on the bridge; none while the bridge URL is
// unknown.
std::optional<nlohmann::json> claudeGoogleEntry(const ScaffoldConnector& c);
// "mcp__<key>__<tool>" for each read tool of the agent's connectors.
std::vector<std::string> ClaudeGoogleAllowedTools(const std::string& agent_id);

// The `mcp` object of opencode.jsonc with the agent's connector entries
// replaced by the current ones; members of other names are kept.
base::json::Value MergeOpencodeConnectorMCP(const base::json::Value& existing, const std::string& slug,
                                            const ConnectorList& connectors);
// The bridge serves a Google connector only to a caller that shows whom
// it acts for: the serve process's bridge credential, as with the chat
// bridge's entry.
base::json::Value opencodeGoogleEntry(const ScaffoldConnector& c);
// Whether an `mcp` member is one of the slug's connector entries:
// OpencodeServerName of the slug and any key, or the name an earlier daemon
// gave it ("kvc_" + the slug as given + "_" + a server key).
bool isAgentConnectorEntry(std::string_view name, std::string_view slug);

// The secret variables of every OpenCode agent's connectors, bare values
// (no prefix); empty values are left out.
std::map<std::string, std::string> OpencodeConnectorEnv(const GetenvFunc& getenv);
// SHA-256 over the sorted (name NUL value NUL) pairs as hex; "" for none.
std::string connectorEnvDigest(const std::map<std::string, std::string>& env);
std::string currentConnectorEnvDigest();

// The connector lines of an OpenCode agent file's permission block, each
// with its two leading blanks: all connector tools denied, the agent's own
// servers allowed one by one, and each of their tools that sends or
// changes something asked.
std::vector<std::string> opencodeConnectorPermissionLines(const std::string& slug, const ConnectorList& connectors);
std::vector<std::string> opencodeGooglePermissionLines(const std::string& slug, const ConnectorList& connectors);

// Whether a connector is a Google connector that lacks its reference or id
// (such a connector has no tools).
bool brokenGoogleConnector(const ScaffoldConnector& c);

}  // namespace connectors
