// An in-process daemon hub with the routing state over fixed vectors, a
// recording wake function and a log that tests read back.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agentproto/global_agent.h"
#include "base/json.h"
#include "classifier/caches.h"
#include "classifier/encoder.h"
#include "classifier/history.h"
#include "classifier/loop_gates.h"
#include "daemon/daemon.h"
#include "metrics/counter.h"
#include "metrics/daemon_metrics.h"
#include "observability/logger.h"
#include "routing/wake_handler.h"

namespace routingtest {

using corund::daemon::WakeDecision;
using Vec = std::vector<float>;

// A unit vector in the plane of the first two axes whose cosine with the
// first axis is c.
inline Vec AtCosine(float c, size_t dim = 4) {
  Vec v(dim, 0.0f);
  v[0] = c;
  v[1] = static_cast<float>(std::sqrt(std::max(0.0, 1.0 - double(c) * double(c))));
  return v;
}
// The first axis: the message vector the AtCosine vectors are measured from.
inline Vec Axis(size_t i, size_t dim = 4) {
  Vec v(dim, 0.0f);
  v[i] = 1.0f;
  return v;
}

// Fails every encode of its failing texts; otherwise the fixed table.
class TableEncoder : public classifier::Encoder {
 public:
  TableEncoder(std::map<std::string, Vec> table, std::vector<std::string> failing)
      : table_(std::move(table)), failing_(std::move(failing)) {}
  // Every encode takes this long (a model under load).
  void SetDelay(std::chrono::milliseconds d) { delay_ = d; }
  base::Result<Vec> Encode(const base::Context&, const std::string& text) override {
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    std::lock_guard<std::mutex> lock(mu_);
    ++calls_[text];
    for (const auto& f : failing_)
      if (f == text) return base::Errorf("table encoder: %q fails", text);
    auto it = table_.find(text);
    return it == table_.end() ? Vec(classifier::kMockDimension, 0.0f) : it->second;
  }
  int Calls(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_[text];
  }
  int TotalCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (auto& [k, v] : calls_) n += v;
    return n;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Vec> table_;
  std::vector<std::string> failing_;
  std::map<std::string, int> calls_;
  std::chrono::milliseconds delay_{0};
};

class Hub {
 public:
  explicit Hub(std::map<std::string, Vec> table = {}, bool semantic = true, std::vector<std::string> failing = {}) {
    encoder = std::make_shared<TableEncoder>(std::move(table), std::move(failing));
    observability::Logger::Options lo;
    lo.level = observability::Level::kDebug;
    lo.sinks.push_back([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      log_.append(line);
      if (log_.empty() || log_.back() != '\n') log_ += '\n';
    });
    d.Logger = std::make_shared<observability::Logger>(lo);
    d.DaemonMetrics = metrics::NewDaemonMetrics();
    d.Routing().Build(encoder, semantic, 0.65f, "", d.Log());
  }

  // Hosts an agent whose profile text maps to vec.
  void Host(const std::string& id, const std::string& slug, const std::string& profile_text) {
    ASSERT_FALSE(d.Routing().Profiles->Upsert(id, profile_text, slug));
  }

  void Wake(const agentproto::AgentWake& w) { routing::HandleAgentWake(d, &receiver, nullptr, w); }

  std::vector<WakeDecision> Decisions() {
    std::lock_guard<std::mutex> lock(mu_);
    return decisions_;
  }
  std::string Log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }
  // The log records with this message.
  std::vector<base::json::Value> Records(const std::string& msg) {
    std::vector<base::json::Value> out;
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);) {
      auto j = base::json::Parse(line);
      if (j.ok() && j->is_object() && j->value("msg", "") == msg) out.push_back(*j);
    }
    return out;
  }

  corund::daemon::Daemon d;
  std::shared_ptr<TableEncoder> encoder;

 private:
  std::mutex mu_;
  std::vector<WakeDecision> decisions_;

 public:
  // Records every decision it receives.
  corund::daemon::WakeReceiverFunc receiver{[this](const WakeDecision& decision) {
    std::lock_guard<std::mutex> lock(mu_);
    decisions_.push_back(decision);
    return base::Error();
  }};
  std::string log_;
};

// A human message with candidates.
inline agentproto::AgentWake HumanWake(const std::string& message_id, const std::string& text,
                                       std::vector<agentproto::WakeCandidate> candidates,
                                       const std::string& addressee = "") {
  agentproto::AgentWake w;
  w.ChannelID = "ch";
  w.MessageID = message_id;
  w.TraceID = "trace-" + message_id + "-" + addressee;
  w.AuthorID = "u1";
  w.AuthorKind = "human";
  w.Text = text;
  w.MessageCount = 1;
  w.GlobalAgentID = addressee;
  w.Candidates = std::move(candidates);
  return w;
}

}  // namespace routingtest
