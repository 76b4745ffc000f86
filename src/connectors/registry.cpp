/*
 * Keeps a process-wide record of each agent's connectors and turns it into the MCP server settings
 * each agent program reads. RecordAgentConnectors stores a list per agent id.
 * claudeConnectorServers and ClaudeMCPServers build Claude entries with secret values filled in.
 * MergeOpencodeConnectorMCP writes opencode entries that name env variables, which
 * OpencodeConnectorEnv fills from the same records. Server, tag and env names all come from the
 * normalising ConnectorKey. Google connectors point at the bridge URL set by
 * SetConnectorBridgeURL, and their tool allow or ask lines come from the guides' tool names.
 */
#include "connectors/registry.h"

#include <algorithm>
#include <set>
#include <shared_mutex>
#include <sodium.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "connectors/guides.h"
#include "httpclient/httpclient.h"
#include "observability/log.h"
#include "platform/env.h"

namespace connectors {

namespace {

// The agents map and the secret lookup share mu, while the bridge URL has its own lock, url_mu.
struct Registry {
  std::shared_mutex mu;  // agents and lookup
  std::map<std::string, AgentConnectors> agents;
  SecretLookupFunc lookup;
  std::shared_mutex url_mu;
  std::string bridge_url;
};

Registry& reg() {
  static Registry* r = new Registry();  // outlives every task that may still read it
  return *r;
}

// Characters kept by ConnectorKey: lower-case letters, digits and '-'.
bool InKeySet(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
// Characters kept by ConnectorEnvName: upper-case letters, digits and '_'.
bool InEnvSet(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Keeps characters in the set and turns each run of other characters into a single `with`. For
// example, "my app!" with '-' gives "my-app-".
std::string CollapseOutside(std::string_view s, bool (*in)(char), char with) {
  std::string out;
  bool run = false;
  for (char c : s) {
    if (in(c)) {
      out += c;
      run = false;
    } else if (!run) {
      out += with;
      run = true;
    }
  }
  return out;
}

std::string Trim(std::string_view s, char c) { return std::string(base::TrimChars(s, std::string_view(&c, 1))); }

// The id is escaped as one path segment, so a '/' in it cannot add a path level under /google/.
std::string GoogleURL(std::string_view base, const std::string& id) {
  return std::string(base) + "/google/" + httpclient::EscapePathSegment(id);
}

}  // namespace

// Returns 64 lower-level hex characters for the 32-byte SHA-256 sum.
std::string sha256Hex(std::string_view data) {
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), sizeof sum));
}

std::string DaemonGetenv(const std::string& name) { return platform::env::Get(name); }

// An empty URL makes claudeGoogleEntry return nothing, so Google connectors drop out of Claude
// settings.
void SetConnectorBridgeURL(const std::string& url) {
  std::unique_lock lock(reg().url_mu);
  reg().bridge_url = url;
}

std::string currentBridgeURL() {
  std::shared_lock lock(reg().url_mu);
  return reg().bridge_url;
}

// The lookup is called with the connector ID and the secret's name; see secretValue.
void SetConnectorSecretLookup(SecretLookupFunc lookup) {
  std::unique_lock lock(reg().mu);
  reg().lookup = std::move(lookup);
}

// An empty agent id is ignored, and an empty list erases the record. The list is stored as a
// shared pointer to a const copy, so readers can keep using it after releasing mu.
void RecordAgentConnectors(const std::string& agent_id, const std::string& slug, const std::string& runtime,
                           const ConnectorList& connectors) {
  if (agent_id.empty()) return;
  std::unique_lock lock(reg().mu);
  if (connectors.empty()) {
    reg().agents.erase(agent_id);
    return;
  }
  reg().agents[agent_id] = AgentConnectors{slug, runtime, std::make_shared<const ConnectorList>(connectors)};
}

void ForgetAgentConnectors(const std::string& agent_id) {
  std::unique_lock lock(reg().mu);
  reg().agents.erase(agent_id);
}

std::optional<AgentConnectors> agentRecord(const std::string& agent_id) {
  std::shared_lock lock(reg().mu);
  auto it = reg().agents.find(agent_id);
  if (it == reg().agents.end()) return std::nullopt;
  return it->second;
}

// Scans agents in id byte order and returns the first connector with that ID, so an ID listed
// under two agents comes from the agent with the smaller id.
std::optional<ScaffoldConnector> ConnectorByID(const std::string& id) {
  std::shared_lock lock(reg().mu);
  for (const auto& [agent, rec] : reg().agents)
    for (const auto& c : *rec.connectors)
      if (c.ID == id) return c;
  return std::nullopt;
}

// "My App!" becomes "my-app". A key with no usable character, such as "!!!", collapses to "-",
// trims to empty and becomes "connector".
std::string ConnectorKey(std::string_view key) {
  std::string k = Trim(CollapseOutside(base::Lower(key), InKeySet, '-'), '-');
  return k.empty() ? "connector" : k;
}

// An already normal slug is its own tag. Otherwise the normalised form gets eight hex characters
// of the raw slug's hash, so "My Bot" and "my-bot" get different tags.
std::string OpencodeAgentTag(std::string_view slug) {
  std::string tag = ConnectorKey(slug);
  if (tag == slug) return tag;
  return tag + "-" + sha256Hex(slug).substr(0, 8);
}

// Gives "kvc_<tag>_<key>". Neither tag nor key can hold '_', which is what OpencodeConnectorTool
// and isAgentConnectorEntry split on.
std::string OpencodeServerName(std::string_view slug, std::string_view key) {
  return "kvc_" + OpencodeAgentTag(slug) + "_" + ConnectorKey(key);
}

// Returns what follows "kvc_<tag>_<key>_". The tag, key and tool must each be non-empty. The tool
// part may hold '_': "kvc_bot_gh_list_issues" gives "list_issues".
std::optional<std::string> OpencodeConnectorTool(std::string_view opencode_tool) {
  constexpr std::string_view kPrefix = "kvc_";
  if (!base::HasPrefix(opencode_tool, kPrefix)) return std::nullopt;
  const size_t tag_end = opencode_tool.find('_', kPrefix.size());
  if (tag_end == std::string_view::npos || tag_end == kPrefix.size()) return std::nullopt;
  const size_t key_end = opencode_tool.find('_', tag_end + 1);
  if (key_end == std::string_view::npos || key_end == tag_end + 1 || key_end + 1 >= opencode_tool.size())
    return std::nullopt;
  return std::string(opencode_tool.substr(key_end + 1));
}

// The slug is not passed through ConnectorKey here. Slug "my-bot", key "GitHub" and secret "token"
// give "KVC_MY-BOT_GITHUB_TOKEN", then "KVC_MY_BOT_GITHUB_TOKEN".
std::string ConnectorEnvName(std::string_view slug, std::string_view key, std::string_view secret_name) {
  std::string name = "KVC_" + std::string(slug) + "_" + ConnectorKey(key) + "_" + std::string(secret_name);
  name = base::Upper(name);
  std::replace(name.begin(), name.end(), '-', '_');
  return Trim(CollapseOutside(name, InEnvSet, '_'), '_');
}

// FromEnv takes precedence and reads through getenv, giving empty without one. Otherwise the
// lookup is asked. The prefix is added only to a non-empty value, so a missing secret stays empty.
std::string secretValue(const ScaffoldConnector& c, const agentproto::ConnectorSecretRef& s,
                        const SecretLookupFunc& lookup, const GetenvFunc& getenv) {
  std::string v;
  if (!s.FromEnv.empty())
    v = getenv ? getenv(s.FromEnv) : std::string();
  else if (lookup)
    v = lookup(c.ID, s.Name);
  return v.empty() ? v : s.Prefix + v;
}

// False for every other kind. A Google connector without its Google data or ID is skipped by every
// builder here.
bool brokenGoogleConnector(const ScaffoldConnector& c) {
  return c.Kind == "google" && (!c.Google || c.ID.empty());
}

std::optional<nlohmann::json> claudeGoogleEntry(const ScaffoldConnector& c) {
  const std::string base = currentBridgeURL();
  if (base.empty()) return std::nullopt;
  return nlohmann::json{{"type", "http"}, {"url", GoogleURL(base, c.ID)}};
}

// Entries are keyed by ConnectorKey, so a later connector whose key normalises the same replaces
// an earlier one. A missing required secret is only logged, and the entry is still written without
// it. Any transport but "sse" becomes "http". Other kinds, and local or remote connectors without
// a command or URL, get no entry.
std::map<std::string, nlohmann::json> ClaudeMCPServers(const ConnectorList& connectors, const SecretLookupFunc& lookup,
                                                       const GetenvFunc& getenv) {
  std::map<std::string, nlohmann::json> out;
  for (const auto& c : connectors) {
    const std::string key = ConnectorKey(c.Key);
    if (c.Kind == "local_mcp" && !c.Command.empty()) {
      std::map<std::string, std::string> env = c.Env;
      for (const auto& s : c.Secrets) {
        if (s.Target != "env") continue;
        const std::string v = secretValue(c, s, lookup, getenv);
        if (!v.empty())
          env[s.Name] = v;
        else if (!s.Optional)
          observability::Logf("connectors: %s has no value for %s on this computer", key, s.Name);
      }
      nlohmann::json e = {{"type", "stdio"}, {"command", c.Command}, {"args", nlohmann::json::array()}};
      for (const auto& a : c.Args) e["args"].push_back(a);
      if (!env.empty()) e["env"] = env;
      out[key] = std::move(e);
    } else if (c.Kind == "remote_mcp" && !c.URL.empty()) {
      std::map<std::string, std::string> headers = c.Headers;
      for (const auto& s : c.Secrets) {
        if (s.Target != "header") continue;
        const std::string v = secretValue(c, s, lookup, getenv);
        if (!v.empty())
          headers[s.Name] = v;
        else if (!s.Optional)
          observability::Logf("connectors: %s has no value for header %s on this computer", key, s.Name);
      }
      nlohmann::json e = {{"type", c.Transport == "sse" ? "sse" : "http"}, {"url", c.URL}};
      if (!headers.empty()) e["headers"] = headers;
      out[key] = std::move(e);
    } else if (c.Kind == "google" && !brokenGoogleConnector(c)) {
      if (auto e = claudeGoogleEntry(c)) out[key] = std::move(*e);
    }
  }
  return out;
}

// The list pointer and lookup are copied under the lock and the entries built after it is
// released, so lookup calls run without holding mu. Returns none for an unknown agent or an empty
// list.
std::optional<std::map<std::string, nlohmann::json>> claudeConnectorServers(const std::string& agent_id,
                                                                            const GetenvFunc& getenv) {
  std::shared_ptr<const ConnectorList> list;
  SecretLookupFunc lookup;
  {
    std::shared_lock lock(reg().mu);
    auto it = reg().agents.find(agent_id);
    if (it == reg().agents.end() || it->second.connectors->empty()) return std::nullopt;
    list = it->second.connectors;
    lookup = reg().lookup;
  }
  return ClaudeMCPServers(*list, lookup, getenv);
}

// Each non-broken connector's read tools become "mcp__<key>__<tool>". Tools of a connector other
// than a Google one come from its guide.
std::vector<std::string> ClaudeGoogleAllowedTools(const std::string& agent_id) {
  auto rec = agentRecord(agent_id);
  std::vector<std::string> out;
  if (!rec) return out;
  for (const auto& c : *rec->connectors) {
    if (brokenGoogleConnector(c)) continue;
    for (const auto& tool : connectorToolNames(true, c)) out.push_back("mcp__" + ConnectorKey(c.Key) + "__" + tool);
  }
  return out;
}

// Matches "kvc_<agent>_<part>" where the part is non-empty and has no '_'. Both the current tag
// and, when it differs, the raw slug are tried. For slug "My Bot", both "kvc_my-bot-<hash>_gh" and
// "kvc_My Bot_gh" match.
bool isAgentConnectorEntry(std::string_view name, std::string_view slug) {
  auto under = [name](const std::string& agent) {
    const std::string prefix = "kvc_" + agent + "_";
    if (!base::HasPrefix(name, prefix)) return false;
    std::string_view rest = name.substr(prefix.size());
    return !rest.empty() && rest.find('_') == std::string_view::npos;
  };
  const std::string tag = OpencodeAgentTag(slug);
  return under(tag) || (tag != slug && under(std::string(slug)));
}

// The URL and bearer are "{env:...}" placeholders, so no address or token is written into the
// settings.
base::json::Value opencodeGoogleEntry(const ScaffoldConnector& c) {
  return base::json::Value{{"type", "remote"},
                           {"url", GoogleURL("{env:KELVANE_MCP_URL}", c.ID)},
                           {"headers", base::json::Value{{"Authorization", "Bearer {env:CORUND_BEARER}"}}},
                           {"enabled", true}};
}

// Keeps the existing entries except this agent's own, then adds the current ones. With an empty
// slug it only copies. A non-object existing value yields an empty object. Secrets become
// "{env:NAME}" references, and a header's prefix is written before the reference.
base::json::Value MergeOpencodeConnectorMCP(const base::json::Value& existing, const std::string& slug,
                                            const ConnectorList& connectors) {
  base::json::Value out = base::json::Value::object();
  if (existing.is_object())
    for (auto it = existing.begin(); it != existing.end(); ++it)
      if (slug.empty() || !isAgentConnectorEntry(it.key(), slug)) out[it.key()] = it.value();
  if (slug.empty()) return out;
  auto ref = [&](const ScaffoldConnector& c, const std::string& name) {
    return "{env:" + ConnectorEnvName(slug, c.Key, name) + "}";
  };
  for (const auto& c : connectors) {
    const std::string name = OpencodeServerName(slug, c.Key);
    if (c.Kind == "local_mcp" && !c.Command.empty()) {
      base::json::Value env = base::json::Value::object();
      for (const auto& [k, v] : c.Env) env[k] = v;
      for (const auto& s : c.Secrets)
        if (s.Target == "env") env[s.Name] = ref(c, s.Name);
      base::json::Value cmd = base::json::Value::array({c.Command});
      for (const auto& a : c.Args) cmd.push_back(a);
      base::json::Value e = {{"type", "local"}, {"command", cmd}, {"enabled", true}};
      if (!env.empty()) e["environment"] = env;
      out[name] = std::move(e);
    } else if (c.Kind == "remote_mcp" && !c.URL.empty()) {
      base::json::Value headers = base::json::Value::object();
      for (const auto& [k, v] : c.Headers) headers[k] = v;
      for (const auto& s : c.Secrets)
        if (s.Target == "header") headers[s.Name] = s.Prefix + ref(c, s.Name);
      base::json::Value e = {{"type", "remote"}, {"url", c.URL}, {"enabled", true}};
      if (!headers.empty()) e["headers"] = headers;
      out[name] = std::move(e);
    } else if (c.Kind == "google" && !brokenGoogleConnector(c)) {
      out[name] = opencodeGoogleEntry(c);
    }
  }
  return out;
}

// Covers every opencode agent. The prefix is cleared because the header already carries it before
// the reference; see MergeOpencodeConnectorMCP. Empty values are left out.
std::map<std::string, std::string> OpencodeConnectorEnv(const GetenvFunc& getenv) {
  std::map<std::string, std::string> out;
  // Held across the lookups: the store answers while no record changes.
  std::shared_lock lock(reg().mu);
  for (const auto& [agent, rec] : reg().agents) {
    if (rec.runtime != "opencode") continue;
    for (const auto& c : *rec.connectors)
      for (const auto& s : c.Secrets) {
        agentproto::ConnectorSecretRef bare = s;
        bare.Prefix.clear();
        std::string v = secretValue(c, bare, reg().lookup, getenv);
        if (!v.empty()) out[ConnectorEnvName(rec.slug, c.Key, s.Name)] = std::move(v);
      }
  }
  return out;
}

// Hashes each pair as name, NUL, value, NUL. The separators keep ("ab","c") and ("a","bc") apart.
// An empty env gives an empty string rather than the hash of nothing.
std::string connectorEnvDigest(const std::map<std::string, std::string>& env) {
  if (env.empty()) return "";
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  const unsigned char zero = 0;
  for (const auto& [name, value] : env) {  // std::map: names in byte order
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(name.data()), name.size());
    crypto_hash_sha256_update(&st, &zero, 1);
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(value.data()), value.size());
    crypto_hash_sha256_update(&st, &zero, 1);
  }
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, out);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

std::string currentConnectorEnvDigest() { return connectorEnvDigest(OpencodeConnectorEnv(DaemonGetenv)); }

// One ask line per change tool of each non-broken connector, for example '
// "kvc_bot_gh_create_issue": ask'. An empty slug gives none.
std::vector<std::string> opencodeGooglePermissionLines(const std::string& slug, const ConnectorList& connectors) {
  std::vector<std::string> out;
  if (slug.empty()) return out;
  for (const auto& c : connectors) {
    if (brokenGoogleConnector(c)) continue;
    for (const auto& tool : connectorToolNames(false, c))
      out.push_back("  \"" + OpencodeServerName(slug, c.Key) + "_" + tool + "\": ask");
  }
  return out;
}

// The deny line is always first. With no connectors or no slug it is the only line. The set drops
// duplicate allow lines when two keys normalise to the same server.
std::vector<std::string> opencodeConnectorPermissionLines(const std::string& slug, const ConnectorList& connectors) {
  std::vector<std::string> out = {"  \"kvc_*\": deny"};
  if (connectors.empty() || slug.empty()) return out;
  // One allow line per server: a slug-wide "kvc_<slug>_*" would also match
  // the tools of an agent whose slug is this one followed by "_".
  std::set<std::string> seen;
  for (const auto& c : connectors) {
    const std::string server = OpencodeServerName(slug, c.Key);
    if (seen.insert(server).second) out.push_back("  \"" + server + "_*\": allow");
  }
  for (auto& line : opencodeGooglePermissionLines(slug, connectors)) out.push_back(std::move(line));
  return out;
}

}  // namespace connectors
