// Which agent-program session each chat conversation continues, kept in a
// JSON file so conversations survive daemon restarts, and the lease that
// lets only one run of a conversation run at a time.
//
//   auto lease = store->BeginWaiting(ctx, key, on_wait);  // waits while busy
//   ... run the program with lease->ID (resume when lease->Resume) ...
//   lease->MarkStarted();   // the program took the session: resume next time
//   lease->Release();       // wakes the next run of the key
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/time.h"

namespace runtimes {

class ClaudeSessionLease;

class ClaudeSessionStore : public std::enable_shared_from_this<ClaudeSessionStore> {
 public:
  // A store on dir/file_name; memory only when dir is empty. An unreadable
  // file is logged and the store starts empty.
  static std::shared_ptr<ClaudeSessionStore> Open(const std::string& dir, const std::string& file_name);

  // Takes the key's lease, waiting while another run holds it (on_wait is
  // called once, when the wait begins). Fails with the context's error when
  // ctx ends first.
  base::Result<std::shared_ptr<ClaudeSessionLease>> BeginWaiting(const base::Context& ctx, const std::string& key,
                                                                   const std::function<void()>& on_wait = {});

  const std::string& path() const { return path_; }

 private:
  friend class ClaudeSessionLease;
  struct Entry {
    std::string id;
    bool started = false;
    base::Time last_used;
  };
  void PersistLocked();

  std::string path_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  // A key is leased exactly when it is here; the signals of its waiters.
  std::map<std::string, std::vector<std::shared_ptr<base::Signal>>> busy_;
};

// The stores the daemon keeps in its session folder.
std::shared_ptr<ClaudeSessionStore> NewClaudeSessionStore(const std::string& dir);  // "claude-sessions.json"
std::shared_ptr<ClaudeSessionStore> NewACPSessionStore(const std::string& dir);     // "acp-sessions.json"

// A fresh random UUID (version 4, lower case).
std::string NewSessionUUID();

class ClaudeSessionLease {
 public:
  ClaudeSessionLease(std::shared_ptr<ClaudeSessionStore> store, std::string key, std::string id, bool resume)
      : store_(std::move(store)), key_(std::move(key)), ID(std::move(id)), Resume(resume) {}
  ~ClaudeSessionLease() { Release(); }

  // The program reported its start: the next run resumes this id.
  void MarkStarted();
  // The agent created its own session id; an empty id does nothing.
  void Adopt(const std::string& id);
  // The stored session is gone: a new id, created rather than resumed.
  void Reset();
  // Gives the key back; later calls do nothing.
  void Release();

  const std::string& key() const { return key_; }

 private:
  std::shared_ptr<ClaudeSessionStore> store_;
  std::string key_;
  std::once_flag once_;

 public:
  // Changed only by the holder, under the store's lock.
  std::string ID;
  bool Resume = false;
};

}  // namespace runtimes
