// The dashboard's terminals: one shell on a pseudo-terminal per terminal
// id, its output streamed back as events, its input typed in, its size
// changed, and every shell ended when the daemon shuts down.
//
// Handle takes the five incoming events in arrival order on the host
// connection's reader and never waits for a shell: starting, stopping and
// output run on tasks the Manager asks its owner for (Deps::spawn). The
// owner keeps the Manager until every one of those tasks has ended: it
// calls KillAll, then joins its tasks, then drops the Manager.
//
// While the host cannot be reached, ready and exit events are lost, but
// output is held (the newest max_pending bytes) and retried every `retry`,
// for at most a minute once the shell's output has ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "observability/logger.h"
#include "platform/pty.h"

namespace terminal {

class Session;

// Sends one event with its data as JSON text; fails while no attested
// host connection exists (nothing is queued).
using Sender = std::function<base::Error(const std::string& event, const std::string& data_json)>;
// Starts a shell (platform::pty::Start).
using Starter = std::function<base::Result<std::shared_ptr<platform::pty::Process>>(const platform::pty::Options&)>;
// Runs task on a task of the owner's; false, and task not run, once the
// owner refuses new tasks (it is shutting down).
using Spawner = std::function<bool(std::string name, std::function<void()> task)>;

class Manager {
 public:
  struct Deps {
    Sender send;
    // The shells' working folder: the project root.
    std::string root;
    // The process logger when null.
    std::shared_ptr<observability::Logger> log;
    // platform::pty::Start when empty.
    Starter start;
    // The environment of each new shell, read at every start; ShellEnv of
    // the daemon's environment when empty.
    std::function<std::vector<std::string>()> env;
    Spawner spawn;
    // How often held output is offered again while sends fail.
    std::chrono::milliseconds retry{250};
    // The newest output kept while sends fail.
    size_t max_pending = 524288;
    // Input held for a shell that has not taken it yet (one still
    // starting, or one that reads slower than it is typed to); more is
    // dropped.
    size_t max_input = 1 << 20;
  };

  explicit Manager(Deps deps);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // One terminal event: its name and its data's JSON text.
  void Handle(const std::string& event, const std::string& data);
  // Ends every terminal without an exit event; the daemon's shut-down.
  void KillAll();

 private:
  friend class Session;

  void create(const std::string& term, int64_t cols, int64_t rows);
  std::shared_ptr<Session> get(const std::string& term);
  std::shared_ptr<Session> take(const std::string& term);
  // Removes the session only while the map still holds that very one.
  bool release(const std::shared_ptr<Session>& s);
  // Sends, and logs a failure at debug level.
  void emit(std::string_view event, const std::string& data_json);
  // Halts s at once and stops it on a task of its own, or here when none
  // is granted.
  void stopLater(std::shared_ptr<Session> s);

  const Deps deps_;
  std::shared_ptr<observability::Logger> log_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> terms_;
};

}  // namespace terminal
