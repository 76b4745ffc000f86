// The project's opencode.jsonc as the scaffolder keeps it: a generated
// header, then one JSON object holding the agents' providers and models,
// the chat bridge's MCP entry, and whatever the user put there.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "observability/logger.h"
#include "providers/provider.h"

namespace agentproto {
struct GlobalAgentScaffold;
}

namespace runtimes {

struct ScaffoldHeader;

inline constexpr std::string_view kOpencodeConfigFile = "opencode.jsonc";
inline constexpr std::string_view kOpencodeSchemaURL = "https://opencode.ai/config.json";
inline constexpr std::string_view kChatBridgeMCPName = "kelvane-chat-bridge";

// The bytes of <root>/opencode.jsonc; none when it cannot be read.
std::optional<std::string> readOpencodeConfigBody(const std::string& root);

// Drops the "//" comment lines in front of the first "{" (the generated
// header, a user's leading comments) and keeps the rest as it is.
std::string stripJSONCComments(std::string_view bytes);

std::string buildAutoGenHeader(base::Time at, std::string_view server_id, std::string_view owner_id,
                               std::string_view template_digest, int opencode_agents, int claude_code_agents);

// The key a provider is filed under in the provider block: the base key,
// or "<base> (n)" when the base key already holds another base URL.
std::string dedupeProviderKey(const base::json::Value& block, const std::string& base_key,
                              const std::string& base_url, const observability::Logger* log);

// The model entry: name, options and variants (each left out when empty).
base::Result<base::json::Value> renderModelBlock(std::string_view name, std::string_view id,
                                                 std::string_view variants, std::string_view options);

struct MergedProvider {
  base::json::Value Block;  // the whole provider object
  std::string Key;          // where the frame's provider is filed
};
MergedProvider mergeProviderBlock(const base::json::Value* existing, const std::vector<providers::Provider>& saved,
                                  const observability::Logger* log, const agentproto::GlobalAgentScaffold& frame);

// Every existing server but the chat bridge, then the standard bridge entry.
base::json::Value mergeChatBridgeMCP(const base::json::Value* existing);

// The existing file's object: an empty object without a file (or for an
// empty file or JSON null); an error when the text does not parse as an
// object after comments are removed, so the caller leaves it alone.
base::Result<base::json::Value> parseOpencodeConfig(const std::optional<std::string>& body);

struct RenderedOpencodeConfig {
  std::string Text;
  std::string ProviderKey;  // empty when the frame names no provider
};
// The file anew from the existing one: $schema, the frame's provider, the
// chat bridge, everything else carried over.
base::Result<RenderedOpencodeConfig> renderOpencodeConfig(const std::optional<std::string>& existing,
                                                          const std::vector<providers::Provider>& saved,
                                                          const agentproto::GlobalAgentScaffold& frame,
                                                          const ScaffoldHeader& header, const observability::Logger* log);

// The provider key the frame's provider would be filed under in this file.
std::string opencodeProviderKeyIn(const std::optional<std::string>& existing,
                                  const std::vector<providers::Provider>& saved,
                                  const agentproto::GlobalAgentScaffold& frame);

}  // namespace runtimes
