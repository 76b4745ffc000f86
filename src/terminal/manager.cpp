/*
 * Holds one Session per terminal id in terms_, guarded by mu_, and routes the five incoming events
 * to it. Handle parses each frame and dispatches on the event name; create, take and stopLater
 * change the map and stop sessions, while get only looks one up. Shells start and stop on tasks
 * from Deps::spawn, so the caller's thread never waits on a shell.
 */
#include "terminal/manager.h"

#include "base/json.h"
#include "observability/log.h"
#include "platform/env.h"
#include "terminal/session.h"
#include "terminal/shell_env.h"
#include "terminal/wire.h"

namespace terminal {
namespace {

// An empty spawn becomes one that refuses every task, so each new terminal is stopped in create
// and never starts.
Manager::Deps WithDefaults(Manager::Deps d) {
  if (!d.start) d.start = [](const platform::pty::Options& o) { return platform::pty::Start(o); };
  if (!d.env) d.env = [] { return ShellEnv(platform::env::Environ()); };
  if (!d.spawn) d.spawn = [](std::string, std::function<void()>) { return false; };
  return d;
}

}  // namespace

Manager::Manager(Deps deps)
    : deps_(WithDefaults(std::move(deps))), log_(deps_.log ? deps_.log : observability::Default()) {}

void Manager::Handle(const std::string& event, const std::string& data) {
  Frame f;
  base::Error err = base::json::Unmarshal(data, f);
  // A frame that fails to parse, or has no term id, is logged and dropped; nothing answers it.
  if (err || f.Term.empty()) {
    log_->Warn("terminal: bad frame", {{"event", event}, {"err", err}});
    return;
  }
  if (event == kCreate) {
    create(f.Term, f.Cols, f.Rows);
  } else if (event == kResume) {
    // Resume is answered from the map alone: ready while a session is held for the id, otherwise
    // exit with kExitNotLive.
    if (get(f.Term)) emit(kReady, ReadyData(f.Term));
    else emit(kExit, ExitData(f.Term, kExitNotLive));
  } else if (event == kInput) {
    if (auto s = get(f.Term)) s->queueInput(std::move(f.Data));
  } else if (event == kResize) {
    if (auto s = get(f.Term)) s->resize(ClampCols(f.Cols), ClampRows(f.Rows));
  } else if (event == kKill) {
    // take removes the entry first, so a later resume for this id gets exit not-live.
    if (auto s = take(f.Term)) stopLater(std::move(s));
  }
}

void Manager::KillAll() {
  std::map<std::string, std::shared_ptr<Session>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The map is emptied under the lock and the sessions are stopped after it, because stopping
    // can wait on a send and session tasks take mu_ in release. With the map empty, their release
    // fails and no exit event goes out.
    all.swap(terms_);
  }
  for (auto& [term, s] : all) s->stop();
}

void Manager::create(const std::string& term, int64_t cols, int64_t rows) {
  auto s = std::make_shared<Session>(*this, term, ClampCols(cols), ClampRows(rows));
  std::shared_ptr<Session> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // operator[] inserts an empty slot for a new id; an existing session is swapped out and
    // stopped below.
    auto& slot = terms_[term];
    old = std::move(slot);
    slot = s;
  }
  if (old) stopLater(std::move(old));
  // release checks identity, so a session already replaced by a second create is not removed.
  if (!deps_.spawn("terminal-run", [s] { s->run(); })) {
    // The owner is shutting down: the terminal never starts.
    release(s);
    s->stop();
  }
}

std::shared_ptr<Session> Manager::get(const std::string& term) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = terms_.find(term);
  return it == terms_.end() ? nullptr : it->second;
}

std::shared_ptr<Session> Manager::take(const std::string& term) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = terms_.find(term);
  if (it == terms_.end()) return nullptr;
  auto s = std::move(it->second);
  terms_.erase(it);
  return s;
}

bool Manager::release(const std::shared_ptr<Session>& s) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = terms_.find(s->id());
  // Comparing pointers keeps a stale session from erasing the one that replaced it under the same
  // id.
  if (it == terms_.end() || it->second != s) return false;
  terms_.erase(it);
  return true;
}

void Manager::emit(std::string_view event, const std::string& data_json) {
  if (base::Error err = deps_.send(std::string(event), data_json))
    log_->Debug("terminal: send failed", {{"event", std::string(event)}, {"err", err}});
}

void Manager::stopLater(std::shared_ptr<Session> s) {
  // Silenced here, before the next event is read: no output of a killed or
  // replaced terminal follows its kill, however long the shell takes to end.
  s->halt();
  // With no task granted, the stop runs on the caller's thread.
  if (!deps_.spawn("terminal-stop", [s] { s->stop(); })) s->stop();
}

}  // namespace terminal
