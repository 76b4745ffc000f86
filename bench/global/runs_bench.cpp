// One woken run's overhead in the daemon, in two stretches, each against a
// bare baseline timed in the same run, alternating with it:
//   intake: the wake function called with a wake decision until the
//     runtime's Start is entered (runtime settings, invoke record, runtime
//     object, watchdog, prompt, invocation context, gated start); baseline:
//     the registry building the same runtime and its Start called with a
//     bare input.
//   answer: the runtime's first finish until the answer's POST reaches the
//     test host (the watchdog hand-over, the run task, the reply gathered,
//     the round check, the summariser's pass-through for a short answer, the
//     body and the POST); baseline: a bare libcurl POST of the same body
//     with the same headers to the same route.
// Frames are not written (the hub has no connection here); routing has its
// own benchmark.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "../paired.h"
#include "agentproto/global_agent.h"
#include "agentproto/run.h"
#include "daemon/agent_directory.h"
#include "daemon/daemon.h"
#include "global/wake.h"
#include "runtimes/registry.h"
#include "runtimes/run_stream.h"
#include "testhost/testhost.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Marks {
  std::mutex mu;
  Clock::time_point started;   // Start entered
  Clock::time_point finished;  // the finish handed to the queue
};
Marks& marks() {
  static Marks m;
  return m;
}

// Answers at once: one token and a finish.
class InstantRuntime : public runtimes::Runtime {
 public:
  std::string Name() const override { return "bench_instant"; }
  base::Result<std::shared_ptr<runtimes::RunHandle>> Start(const base::Context& ctx, const std::string& run_id,
                                                           const runtimes::RunInput&) override {
    const auto entered = Clock::now();
    {
      std::lock_guard<std::mutex> lock(marks().mu);
      marks().started = entered;
    }
    auto run = std::make_shared<runtimes::RunStream>(ctx, 8);
    auto tok = std::make_unique<agentproto::RunToken>();
    tok->TaskID = run_id;
    tok->Delta = "The build is green.";
    run->Emit(std::move(tok));
    auto fin = std::make_unique<agentproto::RunFinish>();
    fin->TaskID = run_id;
    fin->Status = "ok";
    {
      std::lock_guard<std::mutex> lock(marks().mu);
      marks().finished = Clock::now();
    }
    run->Emit(std::move(fin));
    run->End({});
    return std::shared_ptr<runtimes::RunHandle>(run);
  }
};

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

void BarePost(const std::string& url, const std::string& body) {
  CURL* e = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer tok");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_perform(e);
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_WokenRunOverheadVsBare(benchmark::State& state) {
  auto registry = std::make_shared<runtimes::Registry>();
  registry->Register("bench_instant", [](runtimes::Config) -> base::Result<std::shared_ptr<runtimes::Runtime>> {
    return std::shared_ptr<runtimes::Runtime>(std::make_shared<InstantRuntime>());
  });
  auto host = testhost::TestHost::Start();
  if (!host.ok()) {
    state.SkipWithError("test host did not start");
    return;
  }
  (*host)->Script("POST", "/api/chat/channels/{channel}/messages/agent", testhost::Response::Json(201, {{"id", "m"}}));
  const std::string project = std::filesystem::temp_directory_path() / "corund-runs-bench";
  std::filesystem::create_directories(project);

  corund::daemon::Daemon d;
  d.SetRuntimes(registry);
  d.ProjectRoot = project;
  d.Host = "ws://127.0.0.1:" + std::to_string((*host)->Port()) + "/api/internal/corund/connect";
  d.Bearer.Store("tok");
  d.Agents = std::make_unique<corund::daemon::AgentDirectory>(
      [] { return corund::daemon::HostView{}; },
      [](const base::Context&, const std::string&, const corund::daemon::HttpHeaders&)
          -> base::Result<corund::daemon::HostReply> { return base::Error::New("no host in this benchmark"); });
  d.Agents->CacheAgentRuntime("agent-a", {"bench_instant", "", "", "", "", "", ""});
  d.Agents->CacheAgentSlug("agent-a", "ann");
  std::atomic<int> closes{0};
  d.RunCloseHook = [&closes](const std::string&, const std::string&) { closes.fetch_add(1); };

  std::vector<double> intake, intake_base, answer, answer_base;
  int64_t n = 0;
  const std::string post_url = (*host)->URL() + "/api/chat/channels/ch-1/messages/agent";
  const std::string body =
      R"({"agent_run_id":"t","content":"The build is green.","edited_files":[],"global_agent_id":"agent-a"})";
  for (auto _ : state) {
    ++n;
    const std::string trace = "t-" + std::to_string(n);
    auto wake = std::make_shared<agentproto::AgentWake>();
    wake->ChannelID = "ch-1";
    wake->MessageID = "m-" + std::to_string(n);
    wake->TraceID = trace;
    wake->AuthorKind = "human";
    wake->GlobalAgentID = "agent-a";
    wake->Text = "How is the build?";
    corund::daemon::WakeDecision dec;
    dec.Wake = wake;
    dec.Decision = corund::daemon::WakeVerdict::kWake;
    dec.Reason = "cosine_match";

    // The woken run.
    const size_t seen = (*host)->Requests().size();
    const int closed = closes.load();
    const auto call = Clock::now();
    if (auto err = global::RealWakeFn(d, dec)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    auto post = (*host)->WaitRequest(
        [&](const testhost::Request& r) {
          return r.path == "/api/chat/channels/ch-1/messages/agent" && r.body.find(trace) != std::string::npos;
        },
        std::chrono::seconds(10));
    while (closes.load() == closed) std::this_thread::sleep_for(std::chrono::microseconds(50));
    if (!post) {
      state.SkipWithError("no answer reached the host");
      return;
    }
    {
      std::lock_guard<std::mutex> lock(marks().mu);
      intake.push_back(Micros(marks().started - call));
      answer.push_back(Micros(post->at - marks().finished));
    }
    (void)seen;

    // The bare work.
    auto rt = registry->New("bench_instant", runtimes::Config{});
    runtimes::RunInput in;
    in.UserMessage = wake->Text;
    const auto bare_call = Clock::now();
    auto started = (*rt)->Start(base::Context(), trace, in);
    {
      std::lock_guard<std::mutex> lock(marks().mu);
      intake_base.push_back(Micros(marks().started - bare_call));
    }
    (void)started;
    const auto post_call = Clock::now();
    BarePost(post_url, body);
    auto bare_post = (*host)->WaitRequest(
        [&](const testhost::Request& r) { return r.at >= post_call && r.body == body; }, std::chrono::seconds(10));
    if (bare_post) answer_base.push_back(Micros(bare_post->at - post_call));
  }
  auto report = [&](const char* name, std::vector<double>& v, std::vector<double>& b) {
    const double p = corund_bench::Quantile(v, 0.5), pb = corund_bench::Quantile(b, 0.5);
    state.counters[std::string(name) + "_p50_us"] = p;
    state.counters[std::string(name) + "_base_p50_us"] = pb;
    state.counters[std::string(name) + "_ratio"] = pb > 0 ? p / pb : 0;
    state.counters[std::string(name) + "_p99_us"] = corund_bench::Quantile(v, 0.99);
  };
  report("intake", intake, intake_base);
  report("answer", answer, answer_base);
  d.tasks.Cancel();
  d.tasks.Join(std::chrono::seconds(10));
}
BENCHMARK(BM_WokenRunOverheadVsBare)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
