/*
 * Keeps a map from a key built from agent slug, server name and optional scope to an OpenCode
 * session id plus its JSON meta object, guarded by mu_ and mirrored to a JSON file in the workdir.
 * NewWithResolvers loads the file first and then moves legacy "agent|server" keys once both
 * resolvers are set; each resolver setter retries that move. GetOrCreateInWorkspaceSession returns
 * a stored id or mints one outside the lock. The inflight_ signals and mint_errors_ let concurrent
 * callers for one key wait on that single mint and read its outcome. Every change is saved through
 * PersistLocked, which writes a .tmp file and renames it over the file.
 */
#include "runtimes/opencode/opencode_sessions.h"

#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "observability/log.h"
#include "runtimes/opencode/opencode_mint.h"

namespace runtimes {

namespace {

std::string NowStamp() {
  // RFC 3339 with fractional seconds and the local offset.
  return base::Time::Now().Local().Format();
}

// Meta for a freshly minted session: both timestamps hold the same current moment, the count
// starts at zero and the two lists are null.
std::string MintedMeta() {
  base::json::Value meta = base::json::Value::object();
  std::string now = NowStamp();
  meta["firstActive"] = now;
  meta["lastActive"] = now;
  meta["messageCount"] = 0;
  meta["channelHistory"] = nullptr;
  meta["agentRunIds"] = nullptr;
  return base::json::Dump(meta);
}

// Meta for entries that came without one (bare ids, plain string values, or an empty MetaJSON at
// save time); it uses the earliest timestamp instead of the current time.
std::string BareMeta() {
  base::json::Value meta = base::json::Value::object();
  meta["firstActive"] = "0001-01-01T00:00:00Z";
  meta["lastActive"] = "0001-01-01T00:00:00Z";
  meta["messageCount"] = 0;
  meta["channelHistory"] = nullptr;
  meta["agentRunIds"] = nullptr;
  return base::json::Dump(meta);
}

}  // namespace

// Does not check for empty parts, so callers must check first. For example, ("coder", "main", "")
// gives "coder@main", and ("coder", "main", "s1") gives "coder@main#s1".
std::string SessionKeyScoped(const std::string& slug, const std::string& server, const std::string& scope) {
  std::string key = slug + "@" + server;
  if (!scope.empty()) key += "#" + scope;
  return key;
}

// An empty result means no key, so the scoped form is never built from a missing slug or server.
std::string SessionKeyFor(const std::string& slug, const std::string& server, const std::string& scope) {
  if (slug.empty() || server.empty()) return "";
  return SessionKeyScoped(slug, server, scope);
}

// For example, ("ws1", "3") gives "ws1~e3" and ("ws1", "") gives "ws1"; used as the scope, a new
// epoch yields a new key and so a new session.
std::string SessionScope(const std::string& workspace_session_id, const std::string& context_epoch) {
  return context_epoch.empty() ? workspace_session_id : workspace_session_id + "~e" + context_epoch;
}

std::shared_ptr<OpencodeSessionStore> OpencodeSessionStore::NewWithResolvers(std::string workdir, Resolver agent_slug,
                                                                             Resolver server_name, MintFunc mint) {
  // The constructor is private, so stores exist only as shared_ptr built here. An empty workdir
  // gives a store that never loads or saves and cannot mint.
  std::shared_ptr<OpencodeSessionStore> s(new OpencodeSessionStore());
  s->workdir_ = std::move(workdir);
  s->resolve_agent_slug_ = std::move(agent_slug);
  s->resolve_server_name_ = std::move(server_name);
  // A null mint falls back to the default minter, so mint_ is always callable.
  s->mint_ = mint ? std::move(mint) : MintFunc([](const SessionMintContext& mctx, const std::string& workdir,
                                                     const std::string& title, const std::string& slug) {
    return DefaultMintOpencodeSession(mctx, workdir, title, slug);
  });
  // A store that cannot be read starts empty: each conversation then gets a
  // new OpenCode session, which loses history but not the run.
  if (!s->workdir_.empty()) {
    if (auto err = s->Load()) observability::Logf("opencode session store: load: %v", err);
  }
  // Runs after Load so the loaded keys are seen; it returns at once unless both resolvers are set.
  s->MigrateLegacyKeys();
  return s;
}

void OpencodeSessionStore::SetResolveAgentSlug(Resolver fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    resolve_agent_slug_ = std::move(fn);
  }
  // Called after the lock is released, because MigrateLegacyKeys takes mu_ itself and std::mutex
  // is not recursive.
  MigrateLegacyKeys();
}

void OpencodeSessionStore::SetResolveServerName(Resolver fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    resolve_server_name_ = std::move(fn);
  }
  MigrateLegacyKeys();
}

std::string OpencodeSessionStore::Path() const { return base::JoinPath(workdir_, kOpencodeSessionsFile); }

// Returns a copy, so callers read it without holding the store's lock.
std::map<std::string, OpencodeSessionEntry> OpencodeSessionStore::Entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_;
}

namespace {

// "agent id|server id" with both parts present: the key form of older
// versions, before sessions were named by slug and server name.
bool IsLegacyPairKey(const std::string& key) {
  // Keys with '@' are already in the new form. The bar checks require both parts to be non-empty:
  // "a|b" matches, while "|b" and "a|" do not.
  if (key.find('@') != std::string::npos) return false;
  const size_t bar = key.find('|');
  return bar != std::string::npos && bar > 0 && bar + 1 < key.size();
}

}  // namespace

// Load applies this only to a file in the bare-id form; entries read from the object form keep
// whatever keys they had.
std::map<std::string, OpencodeSessionEntry> OpencodeSessionStore::DropStaleKeys(
    std::map<std::string, OpencodeSessionEntry> in) {
  std::map<std::string, OpencodeSessionEntry> out;
  for (auto& [key, entry] : in) {
    if (key.find('@') != std::string::npos || IsLegacyPairKey(key)) {
      out[key] = std::move(entry);
    } else if (key.rfind("color:", 0) == 0) {
      observability::Logf("opencode session store: dropping legacy color entry %q", key);
    } else {
      observability::Logf("opencode session store: dropping malformed key %q", key);
    }
  }
  return out;
}

void OpencodeSessionStore::MigrateLegacyKeys() {
  std::vector<std::string> legacy;
  Resolver slug_of, server_of;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // migrated_ is set before any key is tried, so a key whose resolvers return empty stays in the
    // legacy form for the life of the store and is not retried.
    if (migrated_ || !resolve_agent_slug_ || !resolve_server_name_) return;
    migrated_ = true;
    for (const auto& [key, entry] : entries_)
      if (IsLegacyPairKey(key)) legacy.push_back(key);
    slug_of = resolve_agent_slug_;
    server_of = resolve_server_name_;
  }
  if (legacy.empty()) return;
  // The resolvers may ask the host: called without the lock.
  std::map<std::string, std::string> moves;
  for (const auto& key : legacy) {
    // IsLegacyPairKey guarantees a bar with text on both sides, so both substrings are non-empty.
    const size_t bar = key.find('|');
    const std::string slug = slug_of(key.substr(0, bar));
    const std::string server = server_of(key.substr(bar + 1));
    if (slug.empty() || server.empty()) {
      observability::Logf("opencode session store: keeping unresolvable key %q (agentSlug=%q serverName=%q)", key,
                          slug, server);
      continue;
    }
    moves[key] = slug + "@" + server;
  }
  // The map may have changed while the lock was released, so each move is checked again against
  // the current entries.
  std::lock_guard<std::mutex> lock(mu_);
  bool changed = false;
  for (const auto& [from, to] : moves) {
    auto it = entries_.find(from);
    if (it == entries_.end()) continue;  // forgotten meanwhile (InvalidateAll)
    // A session minted under the new key meanwhile is the newer one.
    if (!entries_.count(to)) entries_[to] = it->second;
    entries_.erase(it);
    observability::Logf("opencode session store: moved legacy key %q to %q", from, to);
    changed = true;
  }
  // The file is rewritten only when at least one key actually moved.
  if (!changed) return;
  if (auto err = PersistLocked()) observability::Logf("opencode session store: persist: %v", err);
}

// Reads either the legacy form (every value a bare id string) or the object form; only the legacy
// form is rewritten at once.
base::Error OpencodeSessionStore::Load() {
  std::string path = Path();
  std::string tmp = path + ".tmp";
  // PersistLocked renames its .tmp over the file, so a .tmp still present was never renamed and is
  // discarded.
  if (base::FileExists(tmp)) {
    if (auto err = base::RemoveFile(tmp)) observability::Logf("opencode session store: failed to remove stale %s: %v", tmp, err);
  }
  auto text = base::ReadFile(path);
  // A missing file is not an error: the store simply starts empty.
  if (!text.ok()) return text.error().Is(base::ErrNotExist()) ? base::Error() : text.error();
  auto parsed = base::json::Parse(*text);
  if (!parsed.ok() || !parsed->is_object())
    return base::Errorf("opencode session store: parse %s: %w", path,
                        parsed.ok() ? base::Error::New("not a JSON object") : parsed.error());
  // The legacy form: every value a bare session id.
  bool legacy = true;
  // A value counts as a bare id only if it is a string not starting with "{". An empty JSON object
  // leaves legacy true, so it is rewritten in the object form.
  for (auto& [k, v] : parsed->items())
    if (!v.is_string() || v.get<std::string>().rfind("{", 0) == 0) legacy = false;
  std::map<std::string, OpencodeSessionEntry> entries;
  if (legacy) {
    for (auto& [k, v] : parsed->items()) entries[k] = {v.get<std::string>(), BareMeta()};
    std::lock_guard<std::mutex> lock(mu_);
    entries_ = DropStaleKeys(std::move(entries));
    return PersistLocked();
  }
  // Object form: a value with a string opencodeSessionId keeps its meta as dumped text, which is
  // "null" when absent. Any plain string, even one starting with "{", is taken as a bare id.
  for (auto& [k, v] : parsed->items()) {
    if (v.is_object() && v.contains("opencodeSessionId") && v["opencodeSessionId"].is_string()) {
      auto meta = v.contains("meta") ? v["meta"] : base::json::Value(nullptr);
      entries[k] = {v["opencodeSessionId"].get<std::string>(), base::json::Dump(meta)};
    } else if (v.is_string()) {
      entries[k] = {v.get<std::string>(), BareMeta()};
    } else {
      observability::Logf("opencode session store: dropping unreadable entry %q", k);
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  entries_ = std::move(entries);
  return {};
}

// The caller must hold mu_. The whole map is serialized on every call, and an empty workdir makes
// this a successful no-op.
base::Error OpencodeSessionStore::PersistLocked() {
  if (workdir_.empty()) return {};
  if (auto err = base::MkdirAll(workdir_, base::kPrivateDir)) return err;
  base::json::Value root = base::json::Value::object();
  for (const auto& [key, e] : entries_) {
    base::json::Value v = base::json::Value::object();
    v["opencodeSessionId"] = e.SessionID;
    // An empty meta falls back to BareMeta, and meta text that does not parse is written as null.
    auto meta = base::json::Parse(e.MetaJSON.empty() ? BareMeta() : e.MetaJSON);
    v["meta"] = meta.ok() ? *meta : base::json::Value(nullptr);
    root[key] = v;
  }
  std::string path = Path();
  std::string tmp = path + ".tmp";
  // Keys carry host-given names: bytes that are not UTF-8 become U+FFFD
  // rather than an exception.
  std::string doc = root.dump(2, ' ', false, base::json::Value::error_handler_t::replace);
  // Writing to .tmp and then renaming replaces the file with a complete document rather than
  // overwriting it in place.
  if (auto err = base::WriteFileInPlace(tmp, doc, base::kPrivateFile)) return err;
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return base::ErrnoError("rename", tmp, errno);
  return {};
}

base::Result<std::string> OpencodeSessionStore::GetOrCreateInWorkspaceSession(const SessionMintContext& mctx,
                                                                              const std::string& slug,
                                                                              const std::string& server_name,
                                                                              const std::string& scope,
                                                                              const std::string& title) {
  if (slug.empty() || server_name.empty())
    return base::Error::New("opencode session store: agentSlug and serverName are required");
  std::string key = SessionKeyScoped(slug, server_name, scope);
  // This is checked before the lookup; with an empty workdir nothing is ever loaded or minted, so
  // no entry could be found anyway.
  if (workdir_.empty()) return base::Error::New("opencode session store: workdir is required to mint a session");
  std::shared_ptr<base::Signal> done;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) return it->second.SessionID;
    // Another caller is minting this key. Polling every 50 ms lets a finished context end the
    // wait, while that mint keeps running.
    if (auto it = inflight_.find(key); it != inflight_.end()) {
      auto wait = it->second;
      lock.unlock();
      while (!wait->WaitFor(std::chrono::milliseconds(50)))
        if (mctx.Context.IsDone()) return mctx.Context.Err();
      lock.lock();
      // After the signal, the result is the mint's error or its entry. If InvalidateAll cleared
      // both in between, the result is an empty id rather than an error.
      if (auto e = mint_errors_.find(key); e != mint_errors_.end() && e->second) return e->second;
      auto got = entries_.find(key);
      return got == entries_.end() ? std::string() : got->second.SessionID;
    }
    // This caller becomes the minter: a stale error from an earlier attempt is cleared and the
    // signal is registered before the lock is dropped.
    done = std::make_shared<base::Signal>();
    mint_errors_.erase(key);
    inflight_[key] = done;
  }
  // Minting can be slow, so it runs without the lock; other callers for this key wait on done.
  auto minted = mint_(mctx, workdir_, title, slug);
  std::lock_guard<std::mutex> lock(mu_);
  inflight_.erase(key);
  if (!minted.ok()) {
    // The error stays until the next mint of this key or InvalidateAll, so every waiter sees it.
    mint_errors_[key] = minted.error();
    // Raised while mu_ is still held, so woken waiters take the lock only after the error is
    // recorded.
    done->Raise();
    return minted.error();
  }
  mint_errors_.erase(key);
  entries_[key] = {*minted, MintedMeta()};
  // The minted session serves this process either way; unsaved, a restart
  // mints another.
  if (auto err = PersistLocked()) observability::Logf("opencode session store: persist: %v", err);
  done->Raise();
  return *minted;
}

// A mint already in progress still holds its signal, so it will add its entry after this clears
// the map.
void OpencodeSessionStore::InvalidateAll() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
  inflight_.clear();
  mint_errors_.clear();
  if (auto err = PersistLocked()) observability::Logf("opencode session store: persist: %v", err);
}

}  // namespace runtimes
