/*
 * Implements the descriptor service's passes and the helpers they use: a lock-free throttle, a
 * sliding-window call budget, metric registration and parsing of the model's JSON answer.
 * OnMessage walks one pass: throttle, disabled flag, served agents, a model-call slot, a new
 * emission version, the budget, then askModel. askModel either falls back to the static texts or
 * parses, encodes and caches the answer through storeAnswer. Both paths finish in push, which
 * uploads a copy of the cache for the changed ids and for any earlier failed ones. mu_ guards
 * cache_, config_ and unpushed_; the slot counter has its own lock and condition variable.
 */
#include "descriptor/service.h"

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "observability/log.h"
#include "observability/logger.h"

namespace descriptor {

namespace {

// The model's answer for one agent.
struct answerEntry {
  std::string NeedText;
  std::string OfferText;
  static constexpr std::string_view kJsonName = "descriptor";
  // The JSON keys "needText" and "offerText" are bound to the two members, so the model must
  // answer with exactly these spellings.
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("needText", &answerEntry::NeedText), F("offerText", &answerEntry::OfferText)};
  }
};

// Upper bounds, in seconds, of the model-call duration histogram; the default client time-out of 5
// s falls on the 5 bucket.
const std::vector<double> kDurationBuckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// An empty std::function would throw when called, so callers may pass {} and get the wall clock.
Clock OrNow(Clock c) {
  if (c) return c;
  return [] { return base::Time::Now(); };
}

int64_t AsInt64(size_t n) { return static_cast<int64_t>(n); }

}  // namespace

// --- throttle and budget -------------------------------------------------------------------

Throttler::Throttler(int64_t window_ms, Clock now) : windowMs_(window_ms), now_(OrNow(std::move(now))) {}

// Example: with a window of 1000 ms and the last allowed pass at 5.0 s, a pass at 5.4 s is refused
// and one at 6.0 s passes. Refused passes leave lastCallNs_ alone, so the window always counts
// from the last allowed pass. The initial 0 lets the first pass through.
bool Throttler::Allow() {
  const int64_t now = now_().UnixNano();
  int64_t last = lastCallNs_.load();
  // The window is in milliseconds and the times in nanoseconds, hence the factor of 1,000,000.
  if (last > now - windowMs_.load() * 1000000) return false;
  // A pass that loses the race to another pass is not allowed.
  return lastCallNs_.compare_exchange_strong(last, now);
}

WindowedBudget::WindowedBudget(std::chrono::nanoseconds window, int max_calls, Clock now)
    : window_(window), maxCalls_(std::max(0, max_calls)), now_(OrNow(std::move(now))) {}

// Only prunes and counts; a call counts once Record runs after it. Because log_ is oldest first,
// find_if stops at the first time still inside the window, and a time exactly at the cutoff is
// kept. Example: with a cap of 3, a window of 3600 s and calls 4000 s, 100 s and 50 s ago, the
// first is dropped, 2 < 3, and the budget is not exceeded.
bool WindowedBudget::Exceeded() {
  std::lock_guard<std::mutex> lock(mu_);
  const base::Time cutoff = now_().Add(-window_);
  auto keep = std::find_if(log_.begin(), log_.end(), [&](const base::Time& t) { return !(t < cutoff); });
  log_.erase(log_.begin(), keep);
  return static_cast<int>(log_.size()) >= maxCalls_;
}

// Stamped when Record is called, which in askModel is after the model has answered.
void WindowedBudget::Record() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.push_back(now_());
}

// A new window applies at the next Exceeded; times already pruned under a shorter window do not
// come back.
void WindowedBudget::SetCap(int max_calls, std::chrono::nanoseconds window) {
  std::lock_guard<std::mutex> lock(mu_);
  maxCalls_ = std::max(0, max_calls);
  window_ = window;
}

std::shared_ptr<WindowedBudget> NewWindowedBudget(std::chrono::nanoseconds window, int max_calls, Clock now) {
  return std::make_shared<WindowedBudget>(window, max_calls, std::move(now));
}

// --- metrics -----------------------------------------------------------------------------

std::shared_ptr<Metrics> NewMetrics(metrics::Registry* registry) {
  // The instruments are raw pointers into the registry, so a private registry is kept in owned to
  // live as long as the Metrics.
  auto m = std::make_shared<Metrics>();
  if (!registry) {
    m->owned = std::make_shared<metrics::Registry>();
    registry = m->owned.get();
  }
  m->LLMCallsTotal = registry->NewCounter("corund_orchestrator_llm_calls_total");
  m->LLMCallDurationSeconds =
      registry->NewHistogram("corund_orchestrator_llm_call_duration_seconds", kDurationBuckets);
  m->FallbackTotal = registry->NewCounterVec("corund_orchestrator_fallback_total", {"reason"});
  m->EncoderErrorsTotal = registry->NewCounterVec("corund_orchestrator_encoder_errors_total", {"kind"});
  m->EmissionTotal = registry->NewCounter("corund_orchestrator_emission_total");
  m->ThrottledTotal = registry->NewCounter("corund_orchestrator_throttled_total");
  m->OrchestratorRestarts = registry->NewCounter("corund_orchestrator_restarts_total");
  return m;
}

// --- parsing -----------------------------------------------------------------------------

base::Result<std::map<std::string, Descriptors>> parseDescriptorResponse(std::string_view text) {
  // The whole trimmed text must be one JSON object. Example:
  // {"a1":{"needText":"x","offerText":"y"}} gives a1 with need "x" and offer "y". The result's
  // vectors stay empty until storeAnswer encodes them.
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return base::Error::New("parse: empty response");
  std::map<std::string, answerEntry> answer;
  if (base::Error err = base::json::Unmarshal(trimmed, answer)) return base::Errorf("parse: %w", err);
  std::map<std::string, Descriptors> out;
  for (auto& [id, entry] : answer) {
    Descriptors d;
    d.NeedText = std::move(entry.NeedText);
    d.OfferText = std::move(entry.OfferText);
    out.emplace(id, std::move(d));
  }
  return out;
}

// An unset error is never a time-out.
bool isTimeout(const base::Error& err) { return err && err.Is(base::ErrDeadlineExceeded()); }

// --- the service -------------------------------------------------------------------------

Descriptor::Descriptor(std::shared_ptr<Classifier> classifier, std::shared_ptr<ChannelHistory> history,
                       std::shared_ptr<DescriptorEmitter> emitter, std::shared_ptr<Metrics> metrics, Config cfg,
                       Options opts)
    : classifier_(std::move(classifier)),
      history_(std::move(history)),
      emitter_(std::move(emitter)),
      opts_(std::move(opts)),
      config_(std::move(cfg)),
      metrics_(metrics ? std::move(metrics) : NewMetrics(nullptr)),
      throttler_(config_.ThrottleMs, opts_.Now),
      slotCap_(std::max(1, config_.MaxConcurrentLLMCalls)),
      budget_(NewWindowedBudget(std::chrono::seconds(config_.WindowSeconds), config_.MaxLLMCallsPerHour, opts_.Now)),
      redactor_(NewDefaultRedactor(config_.PromptOpts.ExtraPatterns)),
      log_(opts_.Log ? opts_.Log : observability::Default()),
      staticText_(config_.StaticText) {
  // throttler_ and budget_ already got the raw opts_.Now and apply OrNow themselves; they can read
  // config_ and opts_ in the initializer list only because both are declared earlier in the class.
  // This line fixes the clock used for EmittedAt.
  opts_.Now = OrNow(opts_.Now);
  // With no predicate given, one is built from the configured id list.
  if (!config_.Serves) config_.Serves = ServesFrom(config_.ServeAgents);
  // An injected client wins. When NewHTTPClient gives nullptr, the absent client fails every call,
  // so passes fall back to the static texts.
  llm_ = opts_.LLM ? opts_.LLM
                   : ClientOrAbsent(NewHTTPClient(config_.LLM.ProviderID, config_.LLM.Provider, config_.LLM.Timeout));
  // slotCap_ has already been clamped to 1 in the initializer list; this only reports it.
  if (config_.MaxConcurrentLLMCalls <= 0)
    log_->Warn("orchestrator: max_concurrent_llm_calls is not above 0; one model call at a time",
               {{"max_concurrent_llm_calls", static_cast<int64_t>(config_.MaxConcurrentLLMCalls)}, {"slots", 1}});
}

std::shared_ptr<Descriptor> New(std::shared_ptr<Classifier> classifier, std::shared_ptr<ChannelHistory> history,
                                std::shared_ptr<DescriptorEmitter> emitter, std::shared_ptr<Metrics> metrics,
                                const Config& cfg, Options opts) {
  return std::make_shared<Descriptor>(std::move(classifier), std::move(history), std::move(emitter),
                                      std::move(metrics), cfg, std::move(opts));
}

bool Descriptor::takeSlot(const base::Context& ctx) {
  // The context's end wakes the waiters, so a stopping daemon frees them.
  uint64_t id = ctx.OnDone([this] {
    std::lock_guard<std::mutex> lock(slotMu_);
    slotFreed_.notify_all();
  });
  bool got = false;
  {
    std::unique_lock<std::mutex> lock(slotMu_);
    slotFreed_.wait(lock, [&] { return slotsHeld_ < slotCap_ || ctx.IsDone(); });
    // A context that ended gets no slot even when one was free.
    if (!ctx.IsDone()) {
      ++slotsHeld_;
      got = true;
    }
  }
  if (id) ctx.RemoveOnDone(id);
  return got;
}

// Runs only from the Slot guard in OnMessage. One slot was freed, so one waiter is woken.
void Descriptor::giveSlot() {
  std::lock_guard<std::mutex> lock(slotMu_);
  --slotsHeld_;
  slotFreed_.notify_one();
}

void Descriptor::OnMessage(const base::Context& ctx, const agentproto::AgentWake& wake) {
  // The channel's served-agent records come first, also for a pass that
  // the throttle stops.
  ReconcileServedAgents(ctx, wake.ChannelID);
  // The throttle is checked before the disabled flag, so a disabled service still moves the
  // throttle window and counts throttled passes.
  if (!throttler_.Allow()) {
    metrics_->ThrottledTotal->Inc();
    return;
  }
  if (disabled_.load()) return;
  const std::vector<std::string> agents = ServedAgents();
  if (agents.empty()) return;

  // A stopping daemon ends the wait for a slot and the pass with it.
  if (!takeSlot(ctx)) return;
  // Gives the slot back on every return after this point, the budget path included.
  struct Slot {
    Descriptor* d;
    ~Slot() { d->giveSlot(); }
  } slot{this};

  // Every pass that got a slot counts, a budget-exceeded one included.
  const int64_t version = emissionVersion_.fetch_add(1) + 1;
  if (budget_->Exceeded()) {
    onBudgetExceeded(agents);
    return;
  }
  askModel(ctx, wake, agents, version);
}

// Any action other than "disable" or "alert_only" only falls back and counts. The log field
// "window" carries the call cap.
void Descriptor::onBudgetExceeded(const std::vector<std::string>& agents) {
  fallbackToStatic(agents, "budget_exceeded");
  metrics_->FallbackTotal->WithLabelValues({"budget_exceeded"})->Inc();
  std::string action;
  int64_t cap = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    action = config_.BudgetExceededAction;
    cap = config_.MaxLLMCallsPerHour;
  }
  if (action == "disable") {
    // Stays set until SetDescriptorDisabled(false); later passes stop right after the throttle.
    disabled_.store(true);
    log_->Warn("orchestrator disabled (budget_exceeded_action=disable)", {{"window", cap}});
  } else if (action == "alert_only") {
    log_->Warn("orchestrator: budget exceeded (alert_only)", {{"window", cap}});
  }
}

void Descriptor::askModel(const base::Context& ctx, const agentproto::AgentWake& wake,
                          const std::vector<std::string>& agents, int64_t version) {
  // Every way out of the call is timed.
  struct Observe {
    Metrics* m;
    base::Clock::time_point at;
    ~Observe() { m->LLMCallDurationSeconds->Observe(base::Clock::now() - at); }
  } observe{metrics_.get(), base::Clock::now()};
  // Counts attempts, failed and timed-out calls included.
  metrics_->LLMCallsTotal->Inc();

  // A copy, so mu_ is not held during the network call and the prompt cannot change under it.
  Config cfg = HostConfig();
  auto answer = llm_->Complete(ctx, cfg.Prompt, promptInput(wake, agents, cfg));
  // Recorded whatever the outcome, so failed calls also use up the budget.
  budget_->Record();

  if (!answer.ok()) {
    // A context cancelled for any other reason than its deadline gives "error".
    const bool timed_out =
        isTimeout(answer.error()) || (ctx.IsDone() && ctx.Err().Is(base::ErrDeadlineExceeded()));
    const std::string reason = timed_out ? "timeout" : "error";
    fallbackToStatic(agents, reason);
    metrics_->FallbackTotal->WithLabelValues({reason})->Inc();
    return;
  }
  auto parsed = parseDescriptorResponse(*answer);
  if (!parsed.ok()) {
    // The previous descriptors stay, in the cache and on the host; only an
    // upload that failed before is tried again.
    metrics_->FallbackTotal->WithLabelValues({"malformed"})->Inc();
    // The empty list makes push retry only the ids in unpushed_.
    push(ctx, {}, true);
    return;
  }
  push(ctx, storeAnswer(ctx, *parsed, version), true);
}

PromptInput Descriptor::promptInput(const agentproto::AgentWake& wake, const std::vector<std::string>& agents,
                                    const Config& cfg) const {
  PromptInput input;
  input.Message = wake;
  // The wake's own text is not redacted, only the history's.
  if (cfg.PromptOpts.IncludeRecentMessages && history_) {
    input.RecentMessages = history_->Recent(wake.ChannelID, cfg.PromptOpts.RecentMessageCount);
    if (cfg.PromptOpts.RedactionEnabled)
      for (auto& m : input.RecentMessages) m.Content = redactor_->Redact(m.Content);
  }
  input.NonLLMAgents = agents;
  // Snapshot takes mu_, so promptInput must run without it.
  input.CurrentDescs = Snapshot();
  return input;
}

std::vector<std::string> Descriptor::storeAnswer(const base::Context& ctx,
                                                 const std::map<std::string, Descriptors>& answer, int64_t version) {
  std::vector<std::string> dirty;
  std::lock_guard<std::mutex> lock(mu_);
  // Both texts are encoded before the unchanged check, so an answer equal to the cache still costs
  // two encoder calls. When the need text fails to encode, the offer text is not encoded.
  for (const auto& [id, d] : answer) {
    // Ids the model invents, or that are not served, are dropped.
    if (!config_.Serves(id)) continue;
    auto need = encodeAnswerText(ctx, id, d.NeedText, "need");
    if (!need) continue;
    auto offer = encodeAnswerText(ctx, id, d.OfferText, "offer");
    if (!offer) continue;
    // Texts the cache already holds are not uploaded again.
    auto it = cache_.find(id);
    if (it != cache_.end() && it->second.NeedText == d.NeedText && it->second.OfferText == d.OfferText) continue;
    Descriptors entry;
    entry.NeedText = d.NeedText;
    entry.OfferText = d.OfferText;
    entry.NeedVec = std::move(*need);
    entry.OfferVec = std::move(*offer);
    entry.EmissionVersion = version;
    entry.EmittedAt = opts_.Now();
    entry.Source = kSourceOrchestrator;
    cache_[id] = std::move(entry);
    dirty.push_back(id);
  }
  return dirty;
}

std::optional<std::vector<float>> Descriptor::encodeAnswerText(const base::Context& ctx, const std::string& agent_id,
                                                               const std::string& text, const std::string& kind) {
  // With no encoder, every text fails and is counted under its kind.
  auto vec = classifier_ ? classifier_->Encode(ctx, text)
                         : base::Result<std::vector<float>>(base::Error::New("orchestrator: no text encoder"));
  if (vec.ok()) return std::move(*vec);
  metrics_->EncoderErrorsTotal->WithLabelValues({kind})->Inc();
  log_->Warn("orchestrator: encode failed", {{"agent_id", agent_id}, {"err", vec.error()}});
  return std::nullopt;
}

// Example: dirty {a1} and unpushed_ {a2} give {a1, a2}. A failed upload leaves both in unpushed_;
// a successful one removes both. With no emitter, unpushed_ is left as it was.
void Descriptor::push(const base::Context& ctx, std::vector<std::string> dirty, bool log_failure) {
  std::map<std::string, Descriptors> copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Texts whose upload failed earlier go again, after this pass's own.
    for (const auto& id : unpushed_)
      if (std::find(dirty.begin(), dirty.end(), id) == dirty.end()) dirty.push_back(id);
    if (dirty.empty()) return;
    copy = cache_;
  }
  if (!emitter_) return;
  // Only the copy is sent, so the emitter runs without mu_.
  base::Error err = emitter_->PushDirty(ctx, copy, dirty);
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& id : dirty) {
      if (err) unpushed_.insert(id);
      else unpushed_.erase(id);
    }
  }
  if (err) {
    if (log_failure) log_->Warn("orchestrator: PushDirty failed", {{"err", err}});
    return;
  }
  // Fallback passes give false, so static uploads are never counted as emissions and their
  // failures are not logged here.
  if (log_failure) metrics_->EmissionTotal->Inc();
}

// A served agent with no static entry gets empty texts, and those are encoded and cached too. mu_
// is released while encoding. pushed counts entries cached, not uploads.
void Descriptor::fallbackToStatic(const std::vector<std::string>& agents, const std::string& reason) {
  std::vector<std::string> served;
  int64_t pushed = 0;
  for (const auto& id : agents) {
    std::string need, offer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!config_.Serves(id)) continue;
      served.push_back(id);
      if (auto it = staticText_.find(id); it != staticText_.end()) {
        need = it->second.NeedText;
        offer = it->second.OfferText;
      }
      auto cached = cache_.find(id);
      // Cached static texts equal to the ones in the cache are not encoded again.
      if (cached != cache_.end() && cached->second.NeedText == need && cached->second.OfferText == offer) continue;
    }
    // Not the pass's context: a fallback after a time-out still encodes.
    const base::Context bg = base::Context::Background();
    base::Result<std::vector<float>> need_vec = base::Error::New("orchestrator: no text encoder");
    base::Result<std::vector<float>> offer_vec = base::Error::New("orchestrator: no text encoder");
    if (classifier_) {
      need_vec = classifier_->Encode(bg, need);
      offer_vec = classifier_->Encode(bg, offer);
    }
    if (!need_vec.ok() || !offer_vec.ok()) {
      log_->Warn("orchestrator: static encode failed",
                 {{"agent_id", id},
                  {"need_err", need_vec.ok() ? std::string() : need_vec.error().Message()},
                  {"offer_err", offer_vec.ok() ? std::string() : offer_vec.error().Message()}});
      continue;
    }
    Descriptors entry;
    entry.NeedText = need;
    entry.OfferText = offer;
    entry.NeedVec = std::move(*need_vec);
    entry.OfferVec = std::move(*offer_vec);
    entry.EmissionVersion = emissionVersion_.load();
    entry.EmittedAt = opts_.Now();
    entry.Source = kSourceStaticFallback;
    {
      std::lock_guard<std::mutex> lock(mu_);
      cache_[id] = std::move(entry);
    }
    ++pushed;
  }
  // Unchanged texts go up only when an earlier upload of them failed.
  push(base::Context::Background(), pushed > 0 ? served : std::vector<std::string>{}, false);
  log_->Warn("orchestrator: fallback to static",
             {{"reason", reason}, {"pushed", pushed}, {"agents", AsInt64(agents.size())}});
}

// Example: max_calls 0 and window_seconds 600 keep the cap and set a 600 s window. An empty
// serve_agents keeps the old list, so this call cannot clear it. staticText_ is never updated
// here.
void Descriptor::UpdateConfig(const std::string& prompt, int throttle_ms, int max_calls, int window_seconds,
                              const std::string& action, const std::vector<std::string>& serve_agents,
                              const std::string& updated_at) {
  Config after;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!prompt.empty()) config_.Prompt = prompt;
    if (throttle_ms > 0) {
      config_.ThrottleMs = throttle_ms;
      throttler_.SetWindowMs(throttle_ms);
    }
    if (max_calls > 0) config_.MaxLLMCallsPerHour = max_calls;
    if (window_seconds > 0) config_.WindowSeconds = window_seconds;
    if (max_calls > 0 || window_seconds > 0)
      budget_->SetCap(config_.MaxLLMCallsPerHour, std::chrono::seconds(config_.WindowSeconds));
    if (!action.empty()) config_.BudgetExceededAction = action;
    if (!serve_agents.empty()) {
      config_.ServeAgents = serve_agents;
      config_.Serves = ServesFrom(serve_agents);
    }
    if (!updated_at.empty()) config_.UpdatedAt = updated_at;
    after = config_;
  }
  // Logged outside mu_ from the copy taken under it.
  log_->Info("orchestrator.config.applied", {{"updated_at", updated_at},
                                              {"throttle_ms", static_cast<int64_t>(after.ThrottleMs)},
                                              {"max_llm_calls_per_hour", static_cast<int64_t>(after.MaxLLMCallsPerHour)},
                                              {"window_seconds", static_cast<int64_t>(after.WindowSeconds)},
                                              {"budget_exceeded_action", after.BudgetExceededAction},
                                              {"serve_agents_count", AsInt64(after.ServeAgents.size())}});
}

std::vector<std::string> Descriptor::ServedAgents() const {
  std::shared_lock lock(servedAgentsMu_);
  // A sorted copy, since servedAgents_ is a std::set.
  return {servedAgents_.begin(), servedAgents_.end()};
}

void Descriptor::AddServedAgent(const std::string& agent_id) {
  std::unique_lock lock(servedAgentsMu_);
  servedAgents_.insert(agent_id);
}

void Descriptor::RemoveServedAgent(const std::string& agent_id) {
  std::unique_lock lock(servedAgentsMu_);
  servedAgents_.erase(agent_id);
}

// A full copy of the map, vectors included.
std::map<std::string, Descriptors> Descriptor::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cache_;
}

Config Descriptor::HostConfig() const {
  std::lock_guard<std::mutex> lock(mu_);
  return config_;
}

// Does no work of its own; passes run only through OnMessage.
base::Error Descriptor::Run(const base::Context& ctx) {
  ctx.Wait();
  return ctx.Err();
}

}  // namespace descriptor
