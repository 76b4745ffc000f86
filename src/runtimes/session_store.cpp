/*
 * Keeps, for each conversation key, which agent-program session id to use. The map lives in memory
 * and, when a path is set, also in a JSON file that is rewritten on every change. BeginWaiting
 * gives out one lease per key by recording the key in busy_, along with a list of signals for its
 * waiters. Release raises every one of those signals and drops the key. Each waiter then retries,
 * the first to take the lock wins, and the rest wait again. The lease's MarkStarted, Adopt and
 * Reset change the entry and persist it under the store's mutex, which the lease reaches as a
 * friend.
 */
#include "runtimes/session_store.h"

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "runtimes/log.h"

namespace runtimes {

// Sets the version nibble of byte 6 to 4 and the top two bits of byte 8 to 10, then groups the 32
// hex digits as 8-4-4-4-12.
std::string NewSessionUUID() {
  std::string b = base::RandomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string hex = base::HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::shared_ptr<ClaudeSessionStore> ClaudeSessionStore::Open(const std::string& dir, const std::string& file_name) {
  auto store = std::shared_ptr<ClaudeSessionStore>(new ClaudeSessionStore());
  // With no dir, path_ stays empty, so PersistLocked writes nothing and the store lives only in
  // memory.
  if (dir.empty()) return store;
  store->path_ = base::JoinPath(dir, file_name);
  auto data = base::ReadFile(store->path_);
  // A missing or unreadable file leaves the store empty without any log line.
  if (!data.ok()) return store;
  try {
    auto doc = nlohmann::json::parse(*data);
    if (!doc.is_object()) throw std::runtime_error("not a JSON object of session entries");
    // Entries go into a local map that is swapped in only once the whole document parses, so a
    // single bad entry discards every entry.
    std::map<std::string, Entry> entries;
    for (auto& [key, v] : doc.items()) {
      if (!v.is_object()) throw std::runtime_error(base::Sprintf("entry %q is not an object", key));
      Entry e;
      e.id = v.value("id", std::string());
      e.started = v.value("started", false);
      // A missing lastUsed becomes the zero time, but a malformed one rejects the whole file.
      auto when = base::ParseRFC3339(v.value("lastUsed", std::string("0001-01-01T00:00:00Z")));
      if (!when.ok()) throw std::runtime_error(when.error().Message());
      e.last_used = *when;
      entries[key] = std::move(e);
    }
    store->entries_ = std::move(entries);
  } catch (const std::exception& e) {
    LogLine(base::Sprintf("claude_code: ignoring unreadable %s: %v", store->path_, std::string(e.what())));
  }
  return store;
}

std::shared_ptr<ClaudeSessionStore> NewClaudeSessionStore(const std::string& dir) {
  return ClaudeSessionStore::Open(dir, "claude-sessions.json");
}
std::shared_ptr<ClaudeSessionStore> NewACPSessionStore(const std::string& dir) {
  return ClaudeSessionStore::Open(dir, "acp-sessions.json");
}

base::Result<std::shared_ptr<ClaudeSessionLease>> ClaudeSessionStore::BeginWaiting(
    const base::Context& ctx, const std::string& key, const std::function<void()>& on_wait) {
  if (key.empty()) return base::Error::New("claude session store: key is required");
  bool waited = false;
  for (;;) {
    auto wake = std::make_shared<base::Signal>();
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = busy_.find(key);
      if (it == busy_.end()) {
        // Creating the key with an empty waiter list is what marks it leased.
        busy_[key];
        Entry& e = entries_[key];
        // A new key, or one stored without an id, gets a fresh unstarted UUID. It reaches disk
        // only when the lease later persists.
        if (e.id.empty()) e = Entry{NewSessionUUID(), false, base::Time()};
        return std::make_shared<ClaudeSessionLease>(shared_from_this(), key, e.id, e.started);
      }
      // Each pass uses a fresh signal, so a raise from an earlier pass cannot end this wait.
      it->second.push_back(wake);
    }
    if (on_wait && !waited) on_wait();
    waited = true;
    // Wakes on the release of the key or the end of ctx, whichever comes first.
    auto id = ctx.OnDone([wake] { wake->Raise(); });
    wake->Wait();
    ctx.RemoveOnDone(id);
    // When ctx ends, this signal is taken off the waiter list so a later Release finds no dead
    // waiter. Otherwise the loop tries for the lease again.
    if (ctx.IsDone()) {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto it = busy_.find(key); it != busy_.end()) std::erase(it->second, wake);
      return ctx.Err();
    }
  }
}

// Writes each entry as id, started and lastUsed under its key, using an atomic file write. A
// failure is logged and never returned. The caller holds mu_.
void ClaudeSessionStore::PersistLocked() {
  if (path_.empty()) return;
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [key, e] : entries_) {  // std::map: ascending byte order
    doc[key] = nlohmann::ordered_json{{"id", e.id}, {"started", e.started}, {"lastUsed", e.last_used.Format()}};
  }
  base::Error err = base::MkdirAll(base::DirName(path_));
  // Session keys carry host-given names: bytes that are not UTF-8 become
  // U+FFFD rather than an exception.
  if (!err) err = base::WriteFileAtomic(path_, doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  if (err) LogLine(base::Sprintf("claude_code: persist sessions: %v", err));
}

void ClaudeSessionLease::MarkStarted() {
  std::lock_guard<std::mutex> lock(store_->mu_);
  // Keeps the current ID, marks it started and stamps the time, so the next BeginWaiting for this
  // key returns Resume true.
  store_->entries_[key_] = {ID, true, base::Time::Now()};
  Resume = true;
  store_->PersistLocked();
}

void ClaudeSessionLease::Adopt(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard<std::mutex> lock(store_->mu_);
  ID = id;
  Resume = true;
  store_->entries_[key_] = {id, true, base::Time::Now()};
  store_->PersistLocked();
}

void ClaudeSessionLease::Reset() {
  std::lock_guard<std::mutex> lock(store_->mu_);
  // Stores a new id with started false and a zero time, so until MarkStarted the next lease also
  // creates a session rather than resuming one.
  ID = NewSessionUUID();
  Resume = false;
  store_->entries_[key_] = {ID, false, base::Time()};
  store_->PersistLocked();
}

void ClaudeSessionLease::Release() {
  // call_once makes the destructor's Release do nothing after an explicit one. Every waiter is
  // raised, not just one, and they race for the key in BeginWaiting.
  std::call_once(once_, [this] {
    std::lock_guard<std::mutex> lock(store_->mu_);
    auto it = store_->busy_.find(key_);
    if (it == store_->busy_.end()) return;
    for (auto& waiter : it->second) waiter->Raise();
    store_->busy_.erase(it);
  });
}

}  // namespace runtimes
