/*
 * Implements Context as a tree of shared State nodes. Each child links to its parent and registers
 * an OnDone callback there, so ending a parent finishes its whole subtree. Finish keeps the first
 * cause, wakes waiters and runs callbacks outside the lock. One process-wide timer thread holds
 * deadlines through weak references, so a pending deadline never keeps a context alive. The
 * background state never ends and stores no callbacks.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

struct Context::State {
  // Holds the parent alive, because Value() walks up through it and Detach() erases from its map.
  std::shared_ptr<State> parent;
  bool never_ends = false;
  std::optional<Clock::time_point> deadline;
  std::string key;
  std::any value;
  // Marks states made by WithValue; Value() skips the other states even for an empty key.
  bool has_value = false;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool done = false;
  Error err;
  // Ids start at 1 because OnDone returns 0 to mean the callback already ran.
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The id of this state's callback in the parent's map; 0 when none is registered or it was
  // already erased.
  uint64_t parent_registration = 0;

  // A child dropped before it ends erases its callback from the parent, so a long-lived parent
  // does not collect dead entries.
  ~State() { Detach(); }

  // Stops listening to the parent (once this state has ended or is gone).
  void Detach() {
    uint64_t id;
    {
      // The id is read and cleared under this state's lock, so Finish and the destructor erase it
      // at most once; the parent's lock is taken only after this one is released.
      std::lock_guard<std::mutex> lock(mu);
      id = parent_registration;
      parent_registration = 0;
    }
    if (parent && id) {
      std::lock_guard<std::mutex> lock(parent->mu);
      parent->callbacks.erase(id);
    }
  }

  void Finish(Error why) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Only the first cause counts; later cancels and a late deadline do nothing.
      if (done) return;
      done = true;
      err = std::move(why);
      // Callbacks are moved out and run after the lock is released, because they finish children
      // that take their own locks.
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
    // Once this state is done it no longer needs its callback in the parent.
    Detach();
  }
};

namespace {

// One timer task serves every deadline in the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }
  void Add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The multimap keeps entries sorted by time, and the weak pointer lets a dropped context go
      // away before its deadline.
      entries_.emplace(when, std::move(s));
    }
    // Wakes the loop so a deadline earlier than the one it sleeps on is seen.
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();  // never joined: it and the timer it serves live as long as the process
  }
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (Clock::now() < first->first) {
        // Sleeps until the earliest deadline or a new entry; either way the loop starts over,
        // which also absorbs spurious wakeups.
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto weak = first->second;
      entries_.erase(first);
      // Released while finishing, because Finish runs callbacks that may call WithDeadline and so
      // Add, which takes this lock.
      lock.unlock();
      // A state already gone is skipped; one already cancelled ignores this second Finish.
      if (auto s = weak.lock()) s->Finish(ErrDeadlineExceeded());
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> entries_;
};

std::shared_ptr<Context::State> BackgroundState() {
  // One shared state for every background Context, marked never_ends so the accessors skip its
  // lock.
  static auto s = [] {
    auto st = std::make_shared<Context::State>();
    st->never_ends = true;
    return st;
  }();
  return s;
}

}  // namespace

struct ContextFactory {
  static std::shared_ptr<Context::State> StateOf(const Context& c) { return c.s_; }
  static Context Make(std::shared_ptr<Context::State> s) { return Context(std::move(s)); }

  // A child state that ends when the parent does.
  static std::shared_ptr<Context::State> Child(const Context& parent) {
    auto child = std::make_shared<Context::State>();
    auto p = parent.s_;
    child->parent = p;
    // The child inherits the parent's deadline for Deadline(); WithDeadline can only make it
    // earlier.
    child->deadline = p->deadline;
    // Nothing is registered on a state that never ends, since OnDone there returns 0 and stores
    // nothing.
    if (!p->never_ends) {
      std::weak_ptr<Context::State> weak = child;
      // Capturing the parent's shared_ptr in its own callback map would form a cycle that keeps
      // the parent alive, so a raw pointer is used.
      Context::State* praw = p.get();  // alive while it runs its callbacks
      // If the parent has already ended, OnDone runs this at once and returns 0, so the child
      // starts finished with the parent's cause.
      uint64_t id = parent.OnDone([weak, praw] {
        if (auto c = weak.lock()) c->Finish(praw->err);
      });
      std::lock_guard<std::mutex> lock(child->mu);
      child->parent_registration = id;
    }
    return child;
  }
};

Context::Context() : s_(BackgroundState()) {}

bool Context::IsDone() const {
  if (s_->never_ends) return false;
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->done;
}

Error Context::Err() const {
  if (s_->never_ends) return {};
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->err;
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lock(s_->mu);
  // On the background context this waits forever, because its done flag is never set.
  s_->cv.wait(lock, [&] { return s_->done; });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  std::unique_lock<std::mutex> lock(s_->mu);
  // The predicate's value is returned: false when t passes before the context ends.
  return s_->cv.wait_until(lock, t, [&] { return s_->done; });
}

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

uint64_t Context::OnDone(std::function<void()> fn) const {
  // The background context never ends, so fn is dropped and 0 returned.
  if (s_->never_ends) return 0;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (!s_->done) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  // Run outside the lock, because fn may call back into this context.
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) const {
  // Id 0 stands for a callback that already ran or was never stored.
  if (id == 0 || s_->never_ends) return;
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->callbacks.erase(id);
}

Context Context::WithValue(std::string key, std::any value) const {
  auto child = ContextFactory::Child(*this);
  child->key = std::move(key);
  child->value = std::move(value);
  child->has_value = true;
  if (IsDone()) child->Finish(Err());
  return ContextFactory::Make(child);
}

const std::any* Context::Value(std::string_view key) const {
  // Walks from this node up to the root, so the nearest value for a key shadows those of its
  // ancestors.
  for (const State* s = s_.get(); s; s = s->parent.get())
    if (s->has_value && s->key == key) return &s->value;
  return nullptr;
}

std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent) {
  auto child = ContextFactory::Child(parent);
  if (parent.IsDone()) child->Finish(parent.Err());
  std::weak_ptr<Context::State> weak = child;
  // The cancel function holds the state weakly, so keeping it does not keep the context alive.
  return {ContextFactory::Make(child), [weak](Error why) {
            // A nil cause becomes ErrCanceled, so Err() is never empty after this cancel.
            if (auto c = weak.lock()) c->Finish(why ? why : ErrCanceled());
          }};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  return {ctx, [cancel = std::move(cancel)] { cancel(ErrCanceled()); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto st = ContextFactory::StateOf(ctx);
  // A deadline later than an inherited one is ignored: a parent due in 5s with a child asking for
  // 10s keeps 5s, and no timer entry is added.
  if (!st->deadline || deadline < *st->deadline) {
    st->deadline = deadline;
    // A deadline already past ends the context at once instead of going through the timer.
    if (deadline <= Clock::now()) st->Finish(ErrDeadlineExceeded());
    else DeadlineTimer::Get().Add(deadline, st);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace base
