// routing_replay: the daemon's single-agent routing over recorded wake
// frames, without a host. It builds the routing state as the daemon does
// (same encoder search, same store sizes), serves one agent, reads wake
// frames (the global_agent.wake payload) as JSON lines on standard input and
// prints every decision handed to the wake function as one JSON line. With a
// data folder the decisions also reach the evaluation log, so a threshold
// sweep over recorded frames is a loop over --threshold values.
//
//   routing_replay --agent-id ID --slug SLUG --profile TEXT
//                  [--vectors FILE]      fixed vectors: {"text": [floats] | null}; null fails the encode
//                  [--threshold T]       else threshold.json of --data-dir, else 0.65
//                  [--data-dir DIR]      eval.jsonl and threshold.json
//                  [--need TEXT]         the served agent's need text
//                  [--host-agent ID,SLUG,TEXT]...   more agents hosted here
//                  [--busy-slots N]      encode slots held for the whole replay
//                  [--counters]          a last line with the routing counters
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agentproto/codec.h"
#include "agentproto/global_agent.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "classifier/caches.h"
#include "classifier/encoder.h"
#include "classifier/loop_gates.h"
#include "classifier/threshold.h"
#include "daemon/daemon.h"
#include "global/wake.h"
#include "metrics/counter.h"
#include "metrics/daemon_metrics.h"
#include "observability/logger.h"
#include "routing/wake_handler.h"

namespace {

// Answers the texts of its table; a null entry fails, any other text is
// zeros like the daemon's fallback.
class FixedEncoder : public classifier::Encoder {
 public:
  explicit FixedEncoder(std::map<std::string, std::optional<std::vector<float>>> table) : table_(std::move(table)) {}
  base::Result<std::vector<float>> Encode(const base::Context&, const std::string& text) override {
    auto it = table_.find(text);
    if (it == table_.end()) return std::vector<float>(classifier::kMockDimension, 0.0f);
    if (!it->second) return base::Errorf("fixed encoder: encoding %q fails", text);
    return *it->second;
  }

 private:
  const std::map<std::string, std::optional<std::vector<float>>> table_;
};

base::Result<std::shared_ptr<classifier::Encoder>> LoadFixed(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return text.error();
  auto v = base::json::Parse(*text);
  if (!v.ok()) return base::Errorf("parse %s: %w", path, v.error());
  if (!v->is_object()) return base::Errorf("parse %s: not an object", path);
  std::map<std::string, std::optional<std::vector<float>>> table;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_null()) {
      table[it.key()] = std::nullopt;
      continue;
    }
    std::vector<float> vec;
    for (const auto& x : *it) vec.push_back(x.get<float>());
    table[it.key()] = std::move(vec);
  }
  return std::shared_ptr<classifier::Encoder>(std::make_shared<FixedEncoder>(std::move(table)));
}

std::string DecisionLine(const corund::daemon::WakeDecision& d) {
  base::json::Value j = base::json::Value::object();
  const agentproto::AgentWake* w = d.Wake.get();
  j["trace_id"] = w ? w->TraceID : "";
  j["message_id"] = w ? w->MessageID : "";
  j["decision"] = std::string(corund::daemon::VerdictText(d.Decision));
  j["reason"] = d.Reason;
  j["cosine"] = base::FormatFloat32(d.Cosine);
  j["loop_gates"] = {{"self_filter", d.LoopGates.SelfFilter},
                     {"message_cap", d.LoopGates.MessageCap},
                     {"mention_bypass", d.LoopGates.MentionBypass},
                     {"edge_check", d.LoopGates.EdgeCheck}};
  j["messages"] = d.Messages ? d.Messages->size() : 0;
  j["duration_ms"] = d.DurationMs;
  j["recipient_agent_id"] = d.RecipientAgentID;
  j["recipient_slug"] = d.RecipientSlug;
  return base::json::Dump(j);
}

int Usage(const std::string& why) {
  std::cerr << "routing_replay: " << why << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string agent_id, slug, profile, vectors, data_dir, need, threshold_arg;
  std::vector<std::string> host_agents;
  int busy_slots = 0;
  bool counters = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string n;
    bool ok = true;
    if (a == "--agent-id") ok = value(agent_id);
    else if (a == "--slug") ok = value(slug);
    else if (a == "--profile") ok = value(profile);
    else if (a == "--vectors") ok = value(vectors);
    else if (a == "--data-dir") ok = value(data_dir);
    else if (a == "--need") ok = value(need);
    else if (a == "--threshold") ok = value(threshold_arg);
    else if (a == "--host-agent") ok = value(n), host_agents.push_back(n);
    else if (a == "--busy-slots") ok = value(n), busy_slots = std::atoi(n.c_str());
    else if (a == "--counters") counters = true;
    else return Usage("unknown argument " + a);
    if (!ok) return Usage(a + " needs a value");
  }

  observability::Logger::Options lo;
  lo.level = observability::Level::kDebug;
  lo.sinks.push_back(observability::FdSink(2));
  auto log = std::make_shared<observability::Logger>(lo);

  // The encoder as the daemon chooses it, unless fixed vectors are given.
  std::shared_ptr<classifier::Encoder> encoder;
  bool semantic = false;
  if (!vectors.empty()) {
    auto fixed = LoadFixed(vectors);
    if (!fixed.ok()) return Usage(fixed.error().Message());
    encoder = *fixed;
    semantic = true;
  } else if (auto real = classifier::DefaultEncoder(); real.ok() && *real) {
    encoder = *real;
    semantic = true;
  } else {
    log->Warn("semantic routing disabled: real encoder unavailable, every message scores cosine 0",
              {{"err", real.ok() ? base::Error::New("encoder missing") : real.error()}});
    encoder = std::make_shared<classifier::MockEncoder>();
  }

  float threshold = classifier::kDefaultCosineThreshold;
  if (!threshold_arg.empty()) {
    threshold = std::strtof(threshold_arg.c_str(), nullptr);
  } else {
    auto loaded = classifier::LoadThresholdFromFile(data_dir);
    if (!loaded.ok()) {
      std::cerr << "routing_replay: threshold load: " << loaded.error().Message() << "\n";
      return 1;
    }
    threshold = *loaded;
  }

  corund::daemon::Daemon d;
  d.Logger = log;
  d.DaemonMetrics = metrics::NewDaemonMetrics();
  d.Routing().Build(encoder, semantic, threshold, data_dir, d.Log());

  // Serving the agent, as a scaffold makes the daemon do.
  d.Routing().Gates->SetSelf(agent_id, slug);
  if (auto err = d.Routing().Profiles->Upsert(agent_id, profile, slug)) return Usage("profile: " + err.Message());
  if (auto err = d.Routing().Profile->Update(profile, slug)) return Usage("profile: " + err.Message());
  if (auto err = d.Routing().Need->Update(need)) return Usage("need: " + err.Message());
  for (const auto& spec : host_agents) {
    auto c1 = spec.find(','), c2 = spec.find(',', c1 == std::string::npos ? c1 : c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos) return Usage("--host-agent wants ID,SLUG,TEXT");
    if (auto err = d.Routing().Profiles->Upsert(spec.substr(0, c1), spec.substr(c2 + 1), spec.substr(c1 + 1, c2 - c1 - 1)))
      return Usage("host agent: " + err.Message());
  }
  for (int i = 0; i < busy_slots; ++i) (void)d.Routing().EncodeSem.try_acquire();

  corund::daemon::Daemon* hub = &d;
  corund::daemon::WakeReceiverFunc receiver([hub](const corund::daemon::WakeDecision& decision) {
    std::string line = DecisionLine(decision) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return global::RealWakeFn(*hub, decision);
  });

  std::string line;
  int lineno = 0;
  while (std::getline(std::cin, line)) {
    ++lineno;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    agentproto::AgentWake wake;
    if (auto err = base::json::Unmarshal(line, wake)) {
      std::cerr << "routing_replay: line " << lineno << ": " << err.Message() << "\n";
      continue;
    }
    routing::HandleAgentWake(d, &receiver, nullptr, wake);
  }

  if (counters) {
    base::json::Value c = base::json::Value::object();
    c["corund_classifier_queue_full_total"] = d.DaemonMetrics->QueueFull->Load();
    c["corund_classifier_errors_total"] = d.DaemonMetrics->ClassifierErrors->Load();
    std::cout << base::json::Dump(base::json::Value{{"counters", c}}) << "\n";
  }
  return 0;
}
