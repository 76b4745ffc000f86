// manager.yaml: the file that switches multi-agent rounds on and tunes the
// round manager.
//
//   manager:
//     t_max: 10              # [1, 1000]
//     gamma_success: 0.8     # confidence at which a round halts, (0, 1]
//     sigma_strategy: topo_sort   # topo_sort | greedy_break | lexical
//     tau_edge: 0.6          # relevance above which an edge joins two agents, (0, 1]
//     manager_prompt: ...    # system text of the manager's model call
//     worker_prompt: ...     # instruction appended to round runs ("{round_id}")
//
// enabled, encoder_provider, encoder_timeout_ms and host_base_url are read
// too; nothing acts on them: a present, valid file turns the manager on, and
// the manager encodes with the daemon's own text encoder.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace manager {

inline constexpr int kDefaultTMax = 10;
inline constexpr int kMaxTMax = 1000;
inline constexpr float kDefaultGammaSuccess = 0.8f;
inline constexpr float kDefaultTauEdge = 0.6f;
inline constexpr const char* kDefaultSigmaStrategy = "topo_sort";
inline constexpr const char* kDefaultEncoderProvider = "all-MiniLM-L6-v2";
inline constexpr std::chrono::milliseconds kDefaultEncoderTimeout{5000};

// The manager's configuration, defaults applied.
struct Config {
  int TMax = 0;
  float GammaSuccess = 0;
  std::string SigmaStrategy;
  float TauEdge = 0;
  std::string EncoderProvider;
  std::string ManagerPrompt;
  std::string WorkerPrompt;
  std::chrono::milliseconds EncoderTimeout{0};

  // The first rule broken, in the order t_max, gamma_success, tau_edge,
  // sigma_strategy ("manager.Config: TMax=1001 out of range [1,1000]").
  base::Error Validate() const;
};

// The `manager` mapping as written in the file (absent keys stay zero).
struct YAMLConfig {
  bool Enabled = false;
  int TMax = 0;
  float GammaSuccess = 0;
  std::string SigmaStrategy;
  float TauEdge = 0;
  std::string ManagerPrompt;
  std::string WorkerPrompt;
  std::string EncoderProvider;
  int EncoderTimeoutMs = 0;
  std::string HostBaseURL;

  // The values with the defaults of unset or out-of-range keys: a t_max
  // below 1 is 10; gamma_success and tau_edge outside (0, 1] are 0.8 and
  // 0.6; an empty strategy is topo_sort; empty prompts are the built-in ones.
  Config ToInternalConfig() const;
};

struct YAMLRoot {
  YAMLConfig Manager;
};

// Reads and decodes the file. An empty file, or one without the `manager`
// key, gives a root of zero values. Failures: "read manager yaml <path>:
// <cause>" and "parse manager yaml <path>: <cause>" (also for a value of
// the wrong kind).
base::Result<YAMLRoot> LoadYAMLConfig(const std::string& path);
// The decoding step of LoadYAMLConfig, for text already read.
base::Result<YAMLRoot> DecodeYAMLConfig(std::string_view text);

}  // namespace manager
