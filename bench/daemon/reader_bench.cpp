// The reader's work per inbound message (telling a device event from a
// frame and decoding it, each message read once) against the general parser
// building a tree of the same bytes, timed alternately in one run.
#include <benchmark/benchmark.h>

#include <random>

#include <nlohmann/json.hpp>

#include "../paired.h"
#include "agentproto/codec.h"
#include "agentproto/global_agent.h"
#include "agentproto/run.h"
#include "daemon/connection.h"

namespace {

using namespace corund::daemon;

std::string RunTokenFrame() {
  agentproto::RunToken t;
  t.TaskID = "0f3a9c21d4e5b687";
  t.Delta = "The function returns early when the list is empty, so ";
  t.Index = 1234;
  t.PartID = "msg_01H8XK:0";
  return agentproto::MarshalFrame(t).value();
}

agentproto::Vector Embedding(uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0, 0.05f);
  agentproto::Vector v(384);
  for (auto& x : v) x = d(rng);
  return v;
}

std::string WakeFrame() {
  agentproto::AgentWake w;
  w.ChannelID = "ch_7d1e";
  w.MessageID = "msg_93f0";
  w.TraceID = "5a1c0e9f7b3d2a64";
  w.Text = "Can someone review the retry logic in the uploader and tell me whether the back-off is capped?";
  w.GlobalAgentID = "agent_reviewer";
  w.Candidates = {{"agent_reviewer", "reviewer"}, {"agent_writer", "writer"}, {"agent_ops", "ops"}};
  w.NeedVecs = {{"agent_writer", Embedding(1)}};
  w.OfferVecs = {{"agent_ops", Embedding(2)}};
  w.ProfileVecs = {{"agent_reviewer", Embedding(3)}};
  return agentproto::MarshalFrame(w).value();
}

// A terminal's input as the dashboard sends it: the commonest device event.
std::string DeviceEvent() {
  return R"({"event":"device:terminal:input","data":{"terminalId":"term_4f1c","data":"git status\r","seq":118}})";
}

// The general parser's tree of the JSON the message carries.
std::string_view JSONOf(const std::string& message) {
  return message[0] == '{' ? std::string_view(message) : std::string_view(message).substr(1);
}

void ReaderAgainstDOM(benchmark::State& state, const std::string& message) {
  corund_bench::Paired(
      state, [&] { benchmark::DoNotOptimize(ReadInbound(message)); },
      [&] { benchmark::DoNotOptimize(nlohmann::json::parse(JSONOf(message))); });
}

void BM_ReaderRunToken(benchmark::State& state) { ReaderAgainstDOM(state, RunTokenFrame()); }
BENCHMARK(BM_ReaderRunToken);

void BM_ReaderWake(benchmark::State& state) { ReaderAgainstDOM(state, WakeFrame()); }
BENCHMARK(BM_ReaderWake);

void BM_ReaderDeviceEvent(benchmark::State& state) { ReaderAgainstDOM(state, DeviceEvent()); }
BENCHMARK(BM_ReaderDeviceEvent);

}  // namespace
