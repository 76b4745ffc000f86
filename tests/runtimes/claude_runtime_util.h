// Helpers of the Claude Code runtime tests: drain a run, find events.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "agentproto/run.h"
#include "runtimes/runtime.h"

namespace runtimes {

struct Drained {
  std::vector<RunEvent> events;
  base::Error wait_err;
  bool closed = false;  // the queue closed within the limit
};

// Reads the run's events until its queue closes (at most limit), then Wait.
inline Drained Drain(RunHandle& h, std::chrono::seconds limit = std::chrono::seconds(120)) {
  Drained d;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto ev = h.Events().ReceiveFor(std::chrono::milliseconds(200));
    if (ev) {
      d.events.push_back(std::move(*ev));
      continue;
    }
    if (h.Events().Closed() && h.Events().Size() == 0) {
      d.closed = true;
      break;
    }
  }
  if (d.closed) d.wait_err = h.Wait();
  return d;
}

template <class T>
std::vector<const T*> Of(const Drained& d) {
  std::vector<const T*> out;
  for (const auto& ev : d.events)
    if (auto* p = agentproto::As<T>(*ev)) out.push_back(p);
  return out;
}

inline int Terminals(const Drained& d) {
  return static_cast<int>(Of<agentproto::RunFinish>(d).size() + Of<agentproto::RunError>(d).size());
}

inline std::string Tokens(const Drained& d) {
  std::string s;
  for (auto* t : Of<agentproto::RunToken>(d)) s += t->Delta;
  return s;
}

}  // namespace runtimes
