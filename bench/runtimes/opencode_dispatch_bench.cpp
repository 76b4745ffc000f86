// Dispatch of OpenCode's streamed text: each recorded message.part.delta
// line of the captured 1.19.5 text turn, as the serve session's consumer
// handles it (parse, the run's look-up, translation, the send on the run's
// queue, which the benchmark empties again), against a bare parse of the
// same line with the same JSON library, in the same run. The serve session
// is started on the stand-in serve child of the tests; its event stream
// carries nothing, so the lines come only from here.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../paired.h"
#include "base/files.h"
#include "base/json.h"
#include "runtimes/opencode/opencode_serve.h"

namespace runtimes {
namespace {

using namespace std::chrono_literals;

const char* const kSession = "ses_bench";

// The data lines of the captured turn's text deltas, for kSession.
std::vector<std::string> DeltaLines() {
  const char* src = std::getenv("CORUND_SOURCE_DIR");
  std::string dir = src ? std::string(src) + "/tests/runtimes/fixtures" : std::string(CORUND_RUNTIMES_FIXTURES);
  std::vector<std::string> out;
  auto text = base::ReadFile(dir + "/opencode/text.jsonl");
  if (!text.ok()) return out;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line.find("\"message.part.delta\"") == std::string::npos) continue;
    auto v = base::json::Parse(line);
    if (!v.ok()) continue;
    (*v)["properties"]["sessionID"] = kSession;
    out.push_back("data: " + base::json::Dump(*v));
  }
  return out;
}

// A serve session on the stand-in child with one open run on kSession.
struct OpenRun {
  std::string dir;
  std::shared_ptr<OpenCodeServeSession> serve;
  std::shared_ptr<RunHandle> run;

  bool Start() {
    char tmpl[] = "/tmp/corund-oc-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    dir = tmpl;
    Config cfg;
    cfg.BinaryPath = std::string(CORUND_OPENCODE_FAKE) + "/opencode";
    cfg.WorkingDir = dir;
    cfg.EventBufferSize = 256;
    auto s = NewOpenCodeServeSession(base::Context::Background(), cfg);
    if (!s.ok()) return false;
    serve = *s;
    RunInput in;
    in.SessionID = kSession;
    in.UserMessage = "Say hello.";
    auto r = serve->Start(base::Context::Background(), "run-bench", in);
    if (!r.ok()) return false;
    run = *r;
    // The two notices the prompt task sends as the prompt goes out.
    for (int i = 0; i < 2; ++i)
      if (!run->Events().ReceiveFor(10s)) return false;
    return true;
  }
  ~OpenRun() {
    if (run) (void)run->Cancel();
    if (serve) (void)serve->Shutdown(base::Context::Background());
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

void BM_DispatchDeltaVsBareParse(benchmark::State& state) {
  const std::vector<std::string> lines = DeltaLines();
  if (lines.empty()) {
    state.SkipWithError("fixture tests/runtimes/fixtures/opencode/text.jsonl not found");
    return;
  }
  OpenRun open;
  if (!open.Start()) {
    state.SkipWithError("the stand-in serve child did not start");
    return;
  }
  EventQueue& queue = open.run->Events();
  size_t next = 0, parsed = 0, delivered = 0;
  corund_bench::Paired(
      state,
      [&] {
        open.serve->DispatchLine(lines[next++ % lines.size()]);
        delivered += queue.ReceiveFor(1s).has_value();
      },
      [&] {
        const std::string& line = lines[parsed++ % lines.size()];
        auto v = base::json::Parse(std::string_view(line).substr(6));
        benchmark::DoNotOptimize(v);
      });
  if (delivered != next) state.SkipWithError("a delta did not reach the run's queue");
}
BENCHMARK(BM_DispatchDeltaVsBareParse)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace runtimes
