// One single-agent routing decision (frame in, decision handed to a no-op
// wake function) against the bare encoder run it rests on.
//
// The encoder here is a fixed-vector stand-in that spends a fixed, small
// amount of work per text; the routing overhead is the difference between
// the two figures, and the ratio against the real model follows from the
// model's own encode time.
#include <benchmark/benchmark.h>

#include <cmath>

#include "agentproto/global_agent.h"
#include "classifier/caches.h"
#include "classifier/encoder.h"
#include "classifier/loop_gates.h"
#include "daemon/daemon.h"
#include "metrics/daemon_metrics.h"
#include "observability/logger.h"
#include "routing/wake_handler.h"

namespace {

constexpr size_t kDim = 384;

// A 384-float vector derived from the text's bytes: deterministic, cheap,
// and as long as the sentence model's.
class FixedEncoder : public classifier::Encoder {
 public:
  base::Result<std::vector<float>> Encode(const base::Context&, const std::string& text) override {
    std::vector<float> v(kDim);
    uint32_t h = 2166136261u;
    for (unsigned char c : text) h = (h ^ c) * 16777619u;
    for (size_t i = 0; i < kDim; ++i) {
      h = h * 1664525u + 1013904223u;
      v[i] = static_cast<float>(h >> 8) / 16777216.0f - 0.5f;
    }
    return v;
  }
};

std::unique_ptr<corund::daemon::Daemon> Hub(std::shared_ptr<classifier::Encoder> enc) {
  auto d = std::make_unique<corund::daemon::Daemon>();
  observability::Logger::Options o;
  o.level = observability::Level::kError;  // decisions log at info: kept out of the figure
  d->Logger = std::make_shared<observability::Logger>(o);
  d->DaemonMetrics = metrics::NewDaemonMetrics();
  corund::daemon::BuildRoutingState(*d, enc, true, 0.65f, "");
  d->Gates->SetSelf("agent-1", "builder");
  (void)d->Profiles->Upsert("agent-1", "builds and ships the backend services", "builder");
  (void)d->Profile->Update("builds and ships the backend services", "builder");
  d->WakeFn = [](const corund::daemon::WakeDecision&) { return base::Error(); };
  return d;
}

agentproto::AgentWake Wake(const std::string& channel, int i) {
  agentproto::AgentWake w;
  w.ChannelID = channel;
  w.MessageID = "m" + std::to_string(i);
  w.TraceID = "t" + std::to_string(i);
  w.AuthorKind = "human";
  w.AuthorID = "u1";
  w.Text = "could someone look at why the deploy of the billing service failed last night?";
  w.MessageCount = 1;
  return w;
}

void BM_BareEncode(benchmark::State& state) {
  FixedEncoder enc;
  const std::string text = Wake("c", 0).Text;
  for (auto _ : state) benchmark::DoNotOptimize(enc.Encode(base::Context(), text));
}
BENCHMARK(BM_BareEncode);

// A channel's first message: one encode.
void BM_DecisionFirstInChannel(benchmark::State& state) {
  auto d = Hub(std::make_shared<FixedEncoder>());
  int i = 0;
  for (auto _ : state) {
    auto w = Wake("c" + std::to_string(i), i);
    ++i;
    routing::HandleAgentWake(*d, nullptr, w);
  }
}
BENCHMARK(BM_DecisionFirstInChannel);

// A busy channel: the message and its turn window, two encodes.
void BM_DecisionWithTurnWindow(benchmark::State& state) {
  auto d = Hub(std::make_shared<FixedEncoder>());
  int i = 0;
  for (auto _ : state) {
    auto w = Wake("busy", i++);
    routing::HandleAgentWake(*d, nullptr, w);
  }
}
BENCHMARK(BM_DecisionWithTurnWindow);

// The gates and the mention test alone (no encode): the floor of a decision.
void BM_DecisionByMention(benchmark::State& state) {
  auto d = Hub(std::make_shared<FixedEncoder>());
  int i = 0;
  for (auto _ : state) {
    auto w = Wake("c", i++);
    w.Text = "@builder " + w.Text;
    routing::HandleAgentWake(*d, nullptr, w);
  }
}
BENCHMARK(BM_DecisionByMention);

}  // namespace
