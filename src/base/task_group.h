// A group of tasks with one owner. Every task the owner starts holds the
// owner, so the owner may only go away once each of them has ended: the
// group cancels them together (its context ends) and joins them, and it
// refuses new tasks from then on. Each task is a thread the group keeps and
// joins: none is ever detached. An exception that escapes a task is caught
// at the task's boundary and handed to the group's failure function; it
// never ends the process.
//
//   base::TaskGroup tasks([](auto& name, auto& what) { log(...); });
//   tasks.Spawn("reader", [&] { while (!tasks.Context().IsDone()) ...; });
//   ...
//   tasks.Cancel();
//   if (!tasks.Join(10s)) { /* still running: keep what they hold alive */ }
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"

namespace base {

class TaskGroup {
 public:
  // Told the task's name and what escaped it.
  using FailureFunc = std::function<void(const std::string& task, const std::string& what)>;

  explicit TaskGroup(FailureFunc on_failure = {});
  // Cancels and joins; the owner must not rely on this when a task may
  // outlive its limit (see Join).
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Sets where escaped exceptions go; call before the first Spawn.
  void SetFailureFunc(FailureFunc on_failure);

  // Starts fn on a task of its own; false, and fn not run, once the group
  // is cancelled or when no thread can be started (a process limit).
  bool Spawn(std::string name, std::function<void()> fn);

  // Ends when the group is cancelled; tasks that wait watch it.
  const base::Context& Context() const { return ctx_; }

  // Ends the context and refuses further tasks; later calls do nothing.
  void Cancel();
  bool Cancelled() const;

  // Waits until every task has ended or `limit` has passed; true when none
  // is left (their threads are joined by then). A task must not join its
  // own group.
  bool Join(std::chrono::nanoseconds limit);
  // Waits, without a limit, until every task has ended, and joins them.
  void Wait();
  // The names of the tasks still running, sorted.
  std::vector<std::string> Running() const;

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::string> running_;
  // Every thread not yet joined; an ended task leaves its id in ended_ for
  // the next Spawn, Join or Wait to join.
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> ended_;
  FailureFunc on_failure_;

  void RunTask(uint64_t id, const std::string& name, std::function<void()>& fn, FailureFunc& on_failure);
  // Joins the threads of ended tasks. Under mu_: an ended task no longer
  // needs the lock, so the join cannot wait for it.
  void JoinEndedLocked();
};

}  // namespace base
