// Which OpenCode session belongs to which (agent, chat server, workspace
// conversation) in one project, kept in .opencode-sessions.json there so a
// later message continues the same conversation after a daemon restart.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "runtimes/agent_launcher.h"

namespace runtimes {

inline constexpr const char* kOpencodeSessionsFile = ".opencode-sessions.json";

struct OpencodeSessionEntry {
  std::string SessionID;
  std::string MetaJSON;  // the "meta" object as read or written, kept unchanged
};

// What minting a new session needs.
struct SessionMintContext {
  std::string BinPath;            // empty: "opencode"
  base::Context Context;          // ends the wait for a mint
  std::string ProviderAPIKeyEnv;  // variable holding the provider's key
  // The short-lived serve process is started through it (it loads the
  // project's plugins and MCP servers); null: no sandbox available.
  std::shared_ptr<const AgentLauncher> Launcher;
};

using MintFunc = std::function<base::Result<std::string>(const SessionMintContext&, const std::string& workdir,
                                                         const std::string& title, const std::string& slug)>;

// The key of an agent program's own session: "slug@server", then "#scope"
// when the scope is not empty; empty when the slug or the server is, so no
// two agents or servers ever share a key.
std::string SessionKeyFor(const std::string& slug, const std::string& server, const std::string& scope);
// "slug@server", then "#scope" when the scope is not empty.
std::string SessionKeyScoped(const std::string& slug, const std::string& server, const std::string& scope);
// The workspace session id, then "~e" and the epoch when one is given.
std::string SessionScope(const std::string& workspace_session_id, const std::string& context_epoch);

class OpencodeSessionStore {
 public:
  using Resolver = std::function<std::string(const std::string&)>;

  // Loads the project's file when workdir is not empty; a load error leaves
  // the store empty, and its next write replaces the file. Keys of the
  // legacy form "agent id|server id" are kept as they are until both
  // resolvers are known, then moved to "slug@server" once.
  static std::shared_ptr<OpencodeSessionStore> NewWithResolvers(std::string workdir, Resolver agent_slug,
                                                                Resolver server_name, MintFunc mint = nullptr);

  // The second of the two resolvers to arrive moves the legacy keys (and
  // writes the file when one moved); it may ask the host, so it is called
  // without the store's lock held.
  void SetResolveAgentSlug(Resolver fn);
  void SetResolveServerName(Resolver fn);

  // The session of the key, minting one when there is none; concurrent
  // callers for one key share one mint.
  base::Result<std::string> GetOrCreateInWorkspaceSession(const SessionMintContext& mctx, const std::string& slug,
                                                          const std::string& server_name, const std::string& scope,
                                                          const std::string& title);
  // Forgets every session and saves the empty map.
  void InvalidateAll();

  std::map<std::string, OpencodeSessionEntry> Entries() const;
  std::string Path() const;

 private:
  OpencodeSessionStore() = default;
  base::Error Load();
  base::Error PersistLocked();
  // Drops the "color:" keys and the keys of no known form; legacy pair
  // keys stay.
  static std::map<std::string, OpencodeSessionEntry> DropStaleKeys(std::map<std::string, OpencodeSessionEntry> in);
  // Moves the legacy pair keys once both resolvers are set; those that do
  // not resolve stay.
  void MigrateLegacyKeys();

  mutable std::mutex mu_;
  std::map<std::string, OpencodeSessionEntry> entries_;
  std::map<std::string, std::shared_ptr<base::Signal>> inflight_;
  std::map<std::string, base::Error> mint_errors_;
  std::string workdir_;
  MintFunc mint_;
  Resolver resolve_agent_slug_;
  Resolver resolve_server_name_;
  bool migrated_ = false;
};

}  // namespace runtimes
