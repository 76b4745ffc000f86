/*
 * Sets up the optional round manager on the daemon. The manager config comes from a YAML file
 * named by an environment variable or by the home-folder default. A missing config leaves the
 * manager off and sets the default worker emit prompt. Otherwise a manager is built from the
 * daemon's descriptor service (if any), classifier and frame emitter. It is stored along with a
 * round supervisor, and it gets a resolver that builds model clients from provider records on
 * demand. Small adapter classes give the manager the daemon's logger and the descriptor service's
 * texts.
 */
#include "corund/manager_wiring.h"

#include "base/files.h"
#include "base/format.h"
#include "descriptor/llm_client.h"
#include "manager/round_supervisor.h"
#include "manager/prompts.h"
#include "observability/log.h"
#include "observability/logger.h"
#include "providers/models.h"

namespace corund {

namespace {

// The hub as the manager's host: its logger.
class HubHost final : public manager::DaemonHost {
 public:
  // Holds a raw daemon pointer, so the daemon must outlive the manager that owns this host.
  explicit HubHost(daemon::Daemon* d) : d_(d) {}
  std::shared_ptr<observability::Logger> Log() const override { return d_->Log(); }

 private:
  daemon::Daemon* d_;
};

// The descriptor service's cached texts as the manager's descriptor source.
class ServiceDescriptors final : public manager::DescriptorService {
 public:
  // Forwards refreshes through the global adapter, which wraps the shared descriptor service.
  explicit ServiceDescriptors(std::shared_ptr<global::DescriptorService> svc) : adapter_(std::move(svc)) {}
  base::Result<std::vector<agentproto::GlobalAgentDescriptorEmit>> RefreshAll(const base::Context& ctx,
                                                                              const std::string& channel_id,
                                                                              int64_t round_id) override {
    return adapter_.RefreshAll(ctx, channel_id, round_id);
  }

 private:
  global::DescriptorServiceAdapter adapter_;
};

}  // namespace

namespace {

// The orchestrator configuration's model time-out; 0 without one.
std::chrono::milliseconds OrchestratorModelTimeout(const daemon::Daemon& d) {
  // The descriptor config is optional; without it the result is 0, which LLMResolver treats as no
  // timeout from this source.
  return d.Orchestration().DescriptorCfg ? d.Orchestration().DescriptorCfg->Config.LLM.Timeout : std::chrono::milliseconds(0);
}

}  // namespace

// An unset variable falls back to ~/.kelvane/manager.yaml. No home folder, or a file that does not
// exist, gives an empty optional, meaning the manager is off. This holds for an explicit path too.
// Any other load or parse error is returned.
base::Result<std::optional<manager::Config>> loadManagerConfig(const Getenv& getenv) {
  std::string path = getenv ? getenv("CORUND_MANAGER_CONFIG") : "";
  if (path.empty()) {
    const std::string home = base::HomeDir();
    if (home.empty()) return std::optional<manager::Config>();
    path = base::JoinPath(base::JoinPath(home, ".kelvane"), "manager.yaml");
  }
  auto root = manager::LoadYAMLConfig(path);
  if (!root.ok()) {
    if (root.error().Is(base::ErrNotExist())) return std::optional<manager::Config>();
    return root.error();
  }
  return std::optional<manager::Config>(root->Manager.ToInternalConfig());
}

// If construction fails, only a warning is logged. Manager and RoundSupervisor stay unset, and the
// frame handlers then skip the supervisor steps.
void WireManager(daemon::Daemon& d, std::shared_ptr<manager::Client> client,
                 std::shared_ptr<classifier::Encoder> encoder, std::shared_ptr<manager::DescriptorService> descriptors,
                 global::FrameEmitter emitter, const manager::Config& cfg) {
  auto m = manager::NewManager(std::move(client), std::move(encoder), std::move(descriptors),
                               std::make_shared<HubHost>(&d), cfg);
  if (!m.ok()) {
    d.Log()->Warn("manager.wire_failed", {{"err", m.error().Message()}});
    return;
  }
  // Without an emitter the manager keeps whatever Emitter it was built with. The wrapper passes
  // the context and frame by address to the daemon's emitter.
  if (emitter) {
    (*m)->Emitter = [emitter](const base::Context& ctx, const agentproto::Typed& frame) {
      return emitter(&ctx, &frame);
    };
  }
  d.Orchestration().Manager = *m;
  // The supervisor is built on the same manager instance, after it is stored.
  d.Orchestration().RoundSupervisor = manager::newRoundSupervisor(&d, *m);
}

// Works on a copy of the stored provider record, so a model override never changes the store.
// Timeout order: a positive timeout_ms wins, then a positive orchestrator timeout, else 0. For
// example, timeout_ms 0 with an orchestrator timeout of 30000 ms gives 30 s.
base::Result<std::shared_ptr<manager::Client>> LLMResolver(daemon::Daemon& d, const std::string& provider_id,
                                                           const std::string& model_id, int timeout_ms) {
  auto provider = providers::Lookup(provider_id, d.Providers);
  if (!provider.ok()) return provider.error();
  providers::Provider p = *provider;
  if (!model_id.empty()) p.ModelID = model_id;
  std::chrono::milliseconds timeout(0);
  if (timeout_ms > 0) timeout = std::chrono::milliseconds(timeout_ms);
  else if (auto t = OrchestratorModelTimeout(d); t.count() > 0) timeout = t;
  auto client = descriptor::NewHTTPClient(provider_id, p, timeout);
  // A null client from the HTTP factory becomes an error naming the provider.
  if (!client) return base::Errorf("provider %q has no usable base URL, key or model", provider_id);
  return manager::NewDescriptorLLMAdapter(client);
}

// A load error and an absent config both leave the manager off with the default worker prompt. The
// error case is also logged.
void WireRoundManager(daemon::Daemon& d, const Getenv& getenv) {
  auto cfg = loadManagerConfig(getenv);
  if (!cfg.ok()) {
    observability::Logf("corund: manager config load: %v (manager disabled)", cfg.error());
    d.Runs().SetWorkerEmitPrompt(std::string(manager::DefaultWorkerPrompt()));
    return;
  }
  if (!*cfg) {
    d.Runs().SetWorkerEmitPrompt(std::string(manager::DefaultWorkerPrompt()));
    return;
  }
  std::shared_ptr<manager::Client> client;
  std::shared_ptr<manager::DescriptorService> descriptors;
  // Without a descriptor service the client stays null, and descriptors fall back to a no-op
  // service.
  if (d.Orchestration().Descriptor) {
    client = manager::NewDescriptorLLMAdapter(d.Orchestration().Descriptor->LLMClient());
    descriptors = std::make_shared<ServiceDescriptors>(d.Orchestration().Descriptor);
  } else {
    descriptors = std::make_shared<manager::NoOpDescriptorService>();
  }
  WireManager(d, client, d.Routing().Classifier, descriptors, global::ManagerEmitter(d), **cfg);
  // The resolver is attached only when WireManager actually stored a manager.
  if (d.Orchestration().Manager) {
    daemon::Daemon* hub = &d;
    d.Orchestration().Manager->LLMResolver = [hub](const std::string& provider, const std::string& model, int timeout_ms) {
      return LLMResolver(*hub, provider, model, timeout_ms);
    };
  }
  // The configured worker prompt is set even when WireManager failed and no manager exists.
  d.Runs().SetWorkerEmitPrompt((*cfg)->WorkerPrompt);
}

}  // namespace corund
