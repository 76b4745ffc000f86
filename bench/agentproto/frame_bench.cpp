// Encoding and decoding the two frames the daemon handles most: a run.token
// (one piece of reply text) and a global_agent.wake carrying three 384-float
// routing vectors.
#include <benchmark/benchmark.h>

#include <random>

#include <nlohmann/json.hpp>

#include "../paired.h"
#include "agentproto/codec.h"
#include "agentproto/global_agent.h"
#include "agentproto/run.h"

namespace agentproto {
namespace {

RunToken Token() {
  RunToken t;
  t.TaskID = "0f3a9c21d4e5b687";
  t.Delta = "The function returns early when the list is empty, so ";
  t.Index = 1234;
  t.PartID = "msg_01H8XK:0";
  return t;
}

Vector Embedding(uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0, 0.05f);
  Vector v(384);
  for (auto& x : v) x = d(rng);
  return v;
}

AgentWake Wake() {
  AgentWake w;
  w.ChannelID = "ch_7d1e";
  w.MessageID = "msg_93f0";
  w.TraceID = "5a1c0e9f7b3d2a64";
  w.AuthorID = "user_12";
  w.AuthorKind = "human";
  w.Text = "Can someone review the retry logic in the uploader and tell me whether the back-off is capped?";
  w.MessageCount = 42;
  w.CreatedAt = 1733900000000;
  w.GlobalAgentID = "agent_reviewer";
  w.Candidates = {{"agent_reviewer", "reviewer"}, {"agent_writer", "writer"}, {"agent_ops", "ops"}};
  w.NeedVecs = {{"agent_writer", Embedding(1)}};
  w.OfferVecs = {{"agent_ops", Embedding(2)}};
  w.ProfileVecs = {{"agent_reviewer", Embedding(3)}};
  w.Context.Server = {"srv_1", "Acme"};
  w.Context.Channel = {"ch_7d1e", "backend", "text", "auto"};
  w.Context.Message = {"msg_93f0", {"user_12", "Dana", "human"}, "text", ""};
  w.Context.Session.ID = "sess_4";
  return w;
}

std::string Frame(const Typed& t) { return MarshalFrame(t).value(); }

void BM_EncodeRunToken(benchmark::State& state) {
  RunToken t = Token();
  for (auto _ : state) benchmark::DoNotOptimize(MarshalFrame(t));
}
BENCHMARK(BM_EncodeRunToken);

void BM_DecodeRunToken(benchmark::State& state) {
  std::string frame = Frame(Token());
  Message meta;
  for (auto _ : state) benchmark::DoNotOptimize(UnmarshalFrameWithMeta(frame, meta));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeRunToken);

void BM_EncodeWake(benchmark::State& state) {
  AgentWake w = Wake();
  for (auto _ : state) benchmark::DoNotOptimize(MarshalFrame(w));
}
BENCHMARK(BM_EncodeWake);

void BM_DecodeWake(benchmark::State& state) {
  std::string frame = Frame(Wake());
  Message meta;
  for (auto _ : state) benchmark::DoNotOptimize(UnmarshalFrameWithMeta(frame, meta));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeWake);

// The typed decoders against the general parser building a tree of the same
// bytes (the frame without its wire byte), timed alternately in one run.
void DecodeAgainstDOM(benchmark::State& state, const std::string& frame) {
  Message meta;
  const std::string_view json = std::string_view(frame).substr(1);
  corund_bench::Paired(
      state, [&] { benchmark::DoNotOptimize(UnmarshalFrameWithMeta(frame, meta)); },
      [&] { benchmark::DoNotOptimize(nlohmann::json::parse(json)); });
}

void BM_DecodeRunTokenAgainstDOM(benchmark::State& state) { DecodeAgainstDOM(state, Frame(Token())); }
BENCHMARK(BM_DecodeRunTokenAgainstDOM);

void BM_DecodeWakeAgainstDOM(benchmark::State& state) { DecodeAgainstDOM(state, Frame(Wake())); }
BENCHMARK(BM_DecodeWakeAgainstDOM);

// The typed encoders against the general library writing the same content
// from a tree built in advance (the frame's own JSON, parsed once), timed
// alternately in one run. The tree's numbers print as the frame's do, so
// both write the same text.
void EncodeAgainstDOM(benchmark::State& state, const Typed& t) {
  const nlohmann::json dom = nlohmann::json::parse(Frame(t).substr(1));
  corund_bench::Paired(
      state, [&] { benchmark::DoNotOptimize(MarshalFrame(t)); },
      [&] {
        std::string out(1, kWireJSON);
        out += dom.dump();
        benchmark::DoNotOptimize(out);
      });
}

void BM_EncodeRunTokenAgainstDOM(benchmark::State& state) { EncodeAgainstDOM(state, Token()); }
BENCHMARK(BM_EncodeRunTokenAgainstDOM);

void BM_EncodeWakeAgainstDOM(benchmark::State& state) { EncodeAgainstDOM(state, Wake()); }
BENCHMARK(BM_EncodeWakeAgainstDOM);

}  // namespace
}  // namespace agentproto
