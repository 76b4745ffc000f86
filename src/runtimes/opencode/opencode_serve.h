// The daemon's one long-lived `opencode serve` process on a loopback port,
// shared by every OpenCode run, and the reload interface through which the
// daemon replaces it when the agent definitions or the provider key
// variable it runs with no longer fit a run.
//
// This file holds the process side only: starting it, telling when it is
// up, replacing it. Runs through it are the OpenCode runtime's.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "platform/process.h"
#include "runtimes/runtime.h"

namespace runtimes {

struct ServeReloadOptions {
  std::string ProviderAPIKeyEnv;
  std::string Reason;                          // only logged; empty means "requested"
  std::chrono::nanoseconds QuiesceTimeout{0};  // zero or less: 30 s
};

// What a serve process offers for being reloaded.
class ServeReloader {
 public:
  virtual ~ServeReloader() = default;
  // Whether the process must be reloaded before a run of that agent with
  // that key variable.
  virtual bool NeedsReload(const std::string& agent_slug, const std::string& api_key_env) = 0;
  virtual base::Error Reload(const base::Context& ctx, const ServeReloadOptions& opts) = 0;
};

class OpenCodeServeSession : public Runtime, public ServeReloader {
 public:
  ~OpenCodeServeSession() override;
  std::string Name() const override { return "opencode"; }
  // Runs through the serve process belong to the OpenCode runtime, which
  // this build does not carry.
  base::Result<std::shared_ptr<RunHandle>> Start(const base::Context& ctx, const std::string& run_id,
                                                 const RunInput& input) override;
  bool NeedsReload(const std::string& agent_slug, const std::string& api_key_env) override;
  base::Error Reload(const base::Context& ctx, const ServeReloadOptions& opts) override;

  // "http://127.0.0.1:PORT" of the running process.
  std::string URL() const;
  int PID() const;

 private:
  friend base::Result<std::shared_ptr<OpenCodeServeSession>> NewOpenCodeServeSession(const base::Context&,
                                                                                     const Config&);
  explicit OpenCodeServeSession(Config cfg) : cfg_(std::move(cfg)) {}
  base::Error Launch(const base::Context& ctx, const std::string& key_env);

  const Config cfg_;
  mutable std::mutex mu_;
  std::unique_ptr<platform::Process> proc_;
  std::string url_;
  std::string key_env_;  // the provider key variable the process runs with
};

// Finds `opencode` (or cfg.BinaryPath), starts `opencode serve` on a free
// loopback port in cfg.WorkingDir and waits until it answers, or until ctx
// ends.
base::Result<std::shared_ptr<OpenCodeServeSession>> NewOpenCodeServeSession(const base::Context& ctx,
                                                                            const Config& cfg);

}  // namespace runtimes
