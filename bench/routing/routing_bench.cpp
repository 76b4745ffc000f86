// One single-agent routing decision (frame in, decision handed to a no-op
// wake function) on the MiniLM-shaped model, against the bare ONNX Runtime
// run of the same model with its tensors filled in advance. The two
// alternate within one loop, so a busy machine slows both alike and the
// ratio stays meaningful.
//
// Two decisions are measured: the first message of a channel (one encode)
// and a message in a busy channel, where the turn window of the agent's
// recent turns is encoded as well (two encodes).
//
// Then the decisions of several candidates, each against the same bare run:
// the responder decision of a human message whose N candidates' vectors come
// in the frame (one message encode and N cosines), the same with every
// candidate hosted here (one turn-window encode per candidate, within the
// scoring step's 150 ms), and multi-agent addressing of N hosted agents at or
// above the threshold (one message encode) or below it (a turn window per
// candidate, within 150 ms).
#include <benchmark/benchmark.h>

#include <chrono>

#include <re2/re2.h>

#include "../paired.h"
#include "agentproto/global_agent.h"
#include "classifier/caches.h"
#include "classifier/loop_gates.h"
#include "classifier/wordpiece.h"
#include "daemon/daemon.h"
#include "encoder_bench_util.h"
#include "metrics/daemon_metrics.h"
#include "observability/logger.h"
#include "routing/wake_handler.h"
#include "classifier/encoder.h"

namespace {

using classifier::bench::BareRun;
using classifier::bench::kTypicalMessage;
using classifier::bench::Summarize;
using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::unique_ptr<corund::daemon::Daemon> Hub(std::shared_ptr<classifier::Encoder> enc) {
  auto d = std::make_unique<corund::daemon::Daemon>();
  observability::Logger::Options o;
  o.level = observability::Level::kError;  // decisions log at info: kept out of the figure
  d->Logger = std::make_shared<observability::Logger>(o);
  d->DaemonMetrics = metrics::NewDaemonMetrics();
  d->Routing().Build(enc, true, 0.65f, "", d->Log());
  const std::string profile = "Backend engineer: builds, deploys and debugs the staging and production services.";
  d->Routing().Gates->SetSelf("agent-1", "builder");
  (void)d->Routing().Profiles->Upsert("agent-1", profile, "builder");
  (void)d->Routing().Profile->Update(profile, "builder");
  return d;
}

// Decisions end here: the figure is the routing alone.
corund::daemon::WakeReceiver& NoRun() {
  static corund::daemon::WakeReceiverFunc none([](const corund::daemon::WakeDecision&) { return base::Error(); });
  return none;
}

agentproto::AgentWake Wake(const std::string& channel, int i) {
  agentproto::AgentWake w;
  w.ChannelID = channel;
  w.MessageID = "m" + std::to_string(i);
  w.TraceID = "t" + std::to_string(i);
  w.AuthorKind = "human";
  w.AuthorID = "u1";
  w.Text = kTypicalMessage;
  w.MessageCount = 1;
  return w;
}

void DecisionVsBareRun(benchmark::State& state, bool busy_channel) {
  auto enc = classifier::bench::LoadBenchEncoder();
  if (!enc.ok()) {
    state.SkipWithError(enc.error().Message().c_str());
    return;
  }
  auto tok = classifier::buildTokenizer(enc->model + ".vocab");
  auto ids = tok->Tokenize(kTypicalMessage);
  auto bare = BareRun::New(*enc->runtime, enc->model, *ids);
  if (!bare.ok()) {
    state.SkipWithError(bare.error().Message().c_str());
    return;
  }
  auto d = Hub(enc->embedder);
  for (int i = 0; i < 5; ++i) {
    (void)(*bare)->Run();
    routing::HandleAgentWake(*d, &NoRun(), nullptr, Wake("warm", i));
  }
  std::vector<double> decision_us, run_us;
  int i = 0;
  for (auto _ : state) {
    // A window needs two turns: in the busy channel every message after the
    // first has one.
    auto w = Wake(busy_channel ? "busy" : "c" + std::to_string(i), i);
    ++i;
    auto t0 = Clock::now();
    auto err = (*bare)->Run();
    auto t1 = Clock::now();
    routing::HandleAgentWake(*d, &NoRun(), nullptr, w);
    auto t2 = Clock::now();
    if (err) {
      state.SkipWithError("run failed");
      return;
    }
    run_us.push_back(Micros(t1 - t0));
    decision_us.push_back(Micros(t2 - t1));
  }
  auto dec = Summarize(decision_us), r = Summarize(run_us);
  state.counters["decision_p50_us"] = dec.p50;
  state.counters["decision_p99_us"] = dec.p99;
  state.counters["run_p50_us"] = r.p50;
  state.counters["run_p99_us"] = r.p99;
  state.counters["ratio_p50"] = dec.p50 / r.p50;
  state.counters["ratio_p99"] = dec.p99 / r.p99;
}

// Times `decide(i)` against the bare run, alternating, and reports both.
template <class Decide>
void AgainstBareRun(benchmark::State& state, BareRun& bare, Decide&& decide) {
  std::vector<double> decision_us, run_us;
  int i = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto err = bare.Run();
    auto t1 = Clock::now();
    decide(i++);
    auto t2 = Clock::now();
    if (err) {
      state.SkipWithError("run failed");
      return;
    }
    run_us.push_back(Micros(t1 - t0));
    decision_us.push_back(Micros(t2 - t1));
  }
  auto dec = Summarize(decision_us), r = Summarize(run_us);
  state.counters["decision_p50_us"] = dec.p50;
  state.counters["decision_p99_us"] = dec.p99;
  state.counters["run_p50_us"] = r.p50;
  state.counters["run_p99_us"] = r.p99;
  state.counters["ratio_p50"] = dec.p50 / r.p50;
  state.counters["ratio_p99"] = dec.p99 / r.p99;
}

// Agent profiles unlike the typical message, one per candidate.
std::string ProfileText(int i) {
  return "Agent " + std::to_string(i) + " writes the quarterly marketing newsletter and answers questions about holidays.";
}

// N candidates of a human message. In the frame: their vectors come with it
// and none is hosted here. Local: each is hosted here with its profile, and
// the channel is busy, so each gets a turn window.
void ResponderVsBareRun(benchmark::State& state, bool local) {
  const int n = static_cast<int>(state.range(0));
  auto enc = classifier::bench::LoadBenchEncoder();
  if (!enc.ok()) {
    state.SkipWithError(enc.error().Message().c_str());
    return;
  }
  auto tok = classifier::buildTokenizer(enc->model + ".vocab");
  auto bare = BareRun::New(*enc->runtime, enc->model, *tok->Tokenize(kTypicalMessage));
  if (!bare.ok()) {
    state.SkipWithError(bare.error().Message().c_str());
    return;
  }
  auto d = Hub(enc->embedder);
  std::vector<agentproto::WakeCandidate> candidates;
  std::map<std::string, agentproto::Vector> vecs;
  for (int c = 0; c < n; ++c) {
    const std::string id = "cand-" + std::to_string(c);
    candidates.push_back({id, "agent" + std::to_string(c)});
    auto v = enc->embedder->Encode(base::Context::Background(), ProfileText(c));
    if (!v.ok()) {
      state.SkipWithError(v.error().Message().c_str());
      return;
    }
    if (local) (void)d->Routing().Profiles->Upsert(id, ProfileText(c), "agent" + std::to_string(c));
    else vecs[id] = *v;
  }
  auto frame = [&](int i) {
    auto w = Wake(local ? "busy" : "c" + std::to_string(i), i);
    w.Candidates = candidates;
    w.ProfileVecs = vecs;
    w.GlobalAgentID = candidates.front().AgentID;
    return w;
  };
  for (int i = 0; i < 3; ++i) routing::HandleAgentWake(*d, &NoRun(), nullptr, frame(-1 - i));
  AgainstBareRun(state, **bare, [&](int i) { routing::HandleAgentWake(*d, &NoRun(), nullptr, frame(i)); });
}

void BM_ResponderFrameVectorsVsBareRun(benchmark::State& state) { ResponderVsBareRun(state, false); }
BENCHMARK(BM_ResponderFrameVectorsVsBareRun)
    ->Arg(2)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

void BM_ResponderAllLocalVsBareRun(benchmark::State& state) { ResponderVsBareRun(state, true); }
BENCHMARK(BM_ResponderAllLocalVsBareRun)
    ->Arg(2)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);

// N hosted agents. At the threshold: every profile is the message itself,
// so all are accepted with one encode. Below it: profiles unlike the
// message in a busy channel, so each candidate gets a turn window.
void MultiAgentVsBareRun(benchmark::State& state, bool above) {
  const int n = static_cast<int>(state.range(0));
  auto enc = classifier::bench::LoadBenchEncoder();
  if (!enc.ok()) {
    state.SkipWithError(enc.error().Message().c_str());
    return;
  }
  auto tok = classifier::buildTokenizer(enc->model + ".vocab");
  auto bare = BareRun::New(*enc->runtime, enc->model, *tok->Tokenize(kTypicalMessage));
  if (!bare.ok()) {
    state.SkipWithError(bare.error().Message().c_str());
    return;
  }
  auto d = Hub(enc->embedder);
  // The generated model's vectors are all alike, so "below the threshold"
  // is made by the threshold: every candidate short of it gets a window.
  if (!above) d->Routing().CosineThreshold = 1.0f;
  for (int c = 1; c < n; ++c)
    (void)d->Routing().Profiles->Upsert("agent-" + std::to_string(c + 1), above ? kTypicalMessage : ProfileText(c),
                              "agent" + std::to_string(c + 1));
  if (above) (void)d->Routing().Profiles->Upsert("agent-1", kTypicalMessage, "builder");
  auto frame = [&](int i) {
    auto w = Wake(above ? "c" + std::to_string(i) : "busy", i);
    w.AuthorKind = "agent";
    w.AuthorAgentID = "author";
    w.ThreadID = "t" + std::to_string(i);  // no edge from earlier wakes
    return w;
  };
  for (int i = 0; i < 3; ++i) routing::HandleAgentWake(*d, &NoRun(), nullptr, frame(-1 - i));
  AgainstBareRun(state, **bare, [&](int i) { routing::HandleAgentWake(*d, &NoRun(), nullptr, frame(i)); });
}

void BM_MultiAgentAtThresholdVsBareRun(benchmark::State& state) { MultiAgentVsBareRun(state, true); }
BENCHMARK(BM_MultiAgentAtThresholdVsBareRun)
    ->Arg(2)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

void BM_MultiAgentTurnWindowsVsBareRun(benchmark::State& state) { MultiAgentVsBareRun(state, false); }
BENCHMARK(BM_MultiAgentTurnWindowsVsBareRun)
    ->Arg(2)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);

void BM_DecisionFirstInChannelVsBareRun(benchmark::State& state) { DecisionVsBareRun(state, false); }
BENCHMARK(BM_DecisionFirstInChannelVsBareRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

void BM_DecisionWithTurnWindowVsBareRun(benchmark::State& state) { DecisionVsBareRun(state, true); }
BENCHMARK(BM_DecisionWithTurnWindowVsBareRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

// A mention wakes without an encode: the gates, the mention test, the inbox
// and the hand-over alone.
void BM_DecisionByMention(benchmark::State& state) {
  auto d = Hub(classifier::NewMockEncoder());
  int i = 0;
  for (auto _ : state) {
    auto w = Wake("c", i++);
    w.Text = std::string("@builder ") + kTypicalMessage;
    routing::HandleAgentWake(*d, &NoRun(), nullptr, w);
  }
}
BENCHMARK(BM_DecisionByMention)->Unit(benchmark::kMicrosecond);

// The same decision against a bare RE2 match of the agent's mention over the
// same text, alternating.
void BM_DecisionByMentionVsBareRE2(benchmark::State& state) {
  auto d = Hub(classifier::NewMockEncoder());
  const std::string text = std::string("@builder ") + kTypicalMessage;
  const re2::RE2 mention(R"((?:^|\s)@builder(?:\s|$|[.,!?]))");
  int i = 0;
  corund_bench::Paired(
      state,
      [&] {
        auto w = Wake("c", i++);
        w.Text = text;
        routing::HandleAgentWake(*d, &NoRun(), nullptr, w);
      },
      [&] { benchmark::DoNotOptimize(re2::RE2::PartialMatch(text, mention)); });
}
BENCHMARK(BM_DecisionByMentionVsBareRE2);

}  // namespace
