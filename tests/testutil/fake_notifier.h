// A notifier the test feeds: events, errors and the end of the queue come
// when the test pushes them, so a watch loop's handling of each can be
// checked without waiting for the kernel.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/notifier.h"

namespace testutil {

class FakeNotifier {
 public:
  // What the test holds; the notifier handed to the code under test shares it.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    platform::NotifyBatch pending;
    bool woken = false;
    bool closed = false;
    std::vector<std::string> added;
    std::set<std::string> refuse;  // folders Add fails for
  };

  FakeNotifier() : state_(std::make_shared<State>()) {}

  // A factory for the code under test; every notifier it makes shares this state.
  platform::NotifierFactory Factory() const {
    auto state = state_;
    return [state]() -> base::Result<std::unique_ptr<platform::Notifier>> {
      return std::unique_ptr<platform::Notifier>(std::make_unique<Impl>(state));
    };
  }

  void Push(std::string path, unsigned ops) {
    Change([&](State& s) { s.pending.events.push_back({std::move(path), ops}); });
  }
  void PushError(base::Error err) {
    Change([&](State& s) { s.pending.errors.push_back(std::move(err)); });
  }
  // The queue ends, as when the system closes it.
  void End() {
    Change([](State& s) { s.pending.closed = true; });
  }
  void Refuse(const std::string& dir) {
    Change([&](State& s) { s.refuse.insert(dir); });
  }
  std::vector<std::string> Added() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->added;
  }
  bool Closed() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->closed;
  }

 private:
  class Impl : public platform::Notifier {
   public:
    explicit Impl(std::shared_ptr<State> s) : s_(std::move(s)) {}
    base::Error Add(const std::string& dir, platform::FollowLink) override {
      std::lock_guard<std::mutex> lock(s_->mu);
      if (s_->refuse.count(dir)) return base::Error::New("watch " + dir + ": no space left on device");
      s_->added.push_back(dir);
      return {};
    }
    platform::NotifyBatch Wait(Clock::time_point until) override {
      std::unique_lock<std::mutex> lock(s_->mu);
      s_->cv.wait_until(lock, until, [&] {
        return s_->woken || s_->closed || s_->pending.closed || !s_->pending.events.empty() ||
               !s_->pending.errors.empty();
      });
      s_->woken = false;
      platform::NotifyBatch out = std::move(s_->pending);
      s_->pending = {};
      if (s_->closed) out.closed = true;
      if (out.closed) s_->pending.closed = true;
      return out;
    }
    void Wake() override { Change([](State& s) { s.woken = true; }); }
    void Close() override { Change([](State& s) { s.closed = true; }); }

   private:
    template <class F>
    void Change(F f) {
      std::lock_guard<std::mutex> lock(s_->mu);
      f(*s_);
      s_->cv.notify_all();
    }
    std::shared_ptr<State> s_;
  };

  template <class F>
  void Change(F f) {
    std::lock_guard<std::mutex> lock(state_->mu);
    f(*state_);
    state_->cv.notify_all();
  }
  std::shared_ptr<State> state_;
};

}  // namespace testutil
