// `corund start` against the local test host, beside the one cost it cannot
// go below: opening the sealed device key (scrypt, fixed by the key file),
// done in this program alternately with each start. Also the daemon's
// resident memory once it is attested and idle, from smaps_rollup, beside a
// bare websocket client holding a connection to the same host, started in
// turn with each daemon.
//
// Counters are milliseconds and KiB; the phases say where a start's time
// goes: the first host request (the project lookup), the websocket upgrade,
// and session.attest on the wire.
//
// Argument 0 starts the daemon without a bearer, so it asks the host's REST
// API nothing; 1 gives it one, as the desktop does, so that it looks up its
// project and channels at start-up and loads the HTTP client's libraries.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "connection/daemon_process.h"
#include "identity/identity.h"
#include "testhost/testhost.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The named fields of /proc/<pid>/smaps_rollup, in KiB.
std::map<std::string, double> MemoryOf(int pid) {
  std::map<std::string, double> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    double kib = 0;
    if (fields >> name >> kib && name.back() == ':') out[name.substr(0, name.size() - 1)] = kib;
  }
  return out;
}

// Starts the bare client against the host's port, waits until its upgrade is
// recorded and it has idled as long as the daemon does, and returns its
// memory; 0 if it did not connect.
std::map<std::string, double> BareClientMemory(testhost::TestHost& host) {
  const std::string port = std::to_string(host.Port());
  const size_t before = host.Connections().size();
  std::string program = CORUND_BARE_WS_IDLE;
  std::string path = testhost::kConnectPath;
  char* argv[] = {program.data(), const_cast<char*>(port.c_str()), path.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return {};
  std::map<std::string, double> mem;
  if (host.WaitConnection([&](const testhost::Connection& c) { return c.id > static_cast<int>(before); }, 10000ms)) {
    std::this_thread::sleep_for(2s);
    mem = MemoryOf(pid);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return mem;
}

void BM_StartToAttested(benchmark::State& state) {
  ::setenv("CORUND_BINARY_DIR", CORUND_BINARY_DIR_VALUE, 0);
  if (conntest::CorundBinary().empty()) {
    state.SkipWithError("corund is not built");
    return;
  }
  char tmpl[] = "/tmp/corund-startbench.XXXXXX";
  const std::string keys = ::mkdtemp(tmpl);
  if (!identity::Load(keys).ok()) {  // a daemon normally starts with its key in place
    state.SkipWithError("key not created");
    return;
  }
  double key_ms = 0, start_ms = 0, first_request_ms = 0, upgrade_ms = 0, rss = 0, private_kib = 0;
  double bare_rss = 0, bare_private_kib = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto k0 = Clock::now();
    benchmark::DoNotOptimize(identity::Load(keys));
    key_ms += Ms(Clock::now() - k0);

    auto host = testhost::TestHost::Start();
    if (!host.ok()) {
      state.SkipWithError("test host did not start");
      break;
    }
    const auto t0 = Clock::now();
    std::map<std::string, std::string> env = {{"KELVANE_CORUND_KEY_DIR", keys}};
    if (state.range(0) == 1) env["CORUND_BEARER"] = "bench-bearer";
    conntest::DaemonProcess d((*host)->URL(), "bench-" + std::to_string(runs),
                              {"--heartbeat", "10s", "--mcp-port", "0"}, env);
    auto attest = (*host)->WaitFrame(testhost::TypeIs("session.attest"), 60000ms);
    if (!attest) {
      state.SkipWithError("no attestation");
      break;
    }
    start_ms += Ms(attest->at - t0);
    auto conns = (*host)->Connections();
    if (!conns.empty()) upgrade_ms += Ms(conns[0].upgrade.at - t0);
    auto requests = (*host)->Requests();
    for (const auto& r : requests) {
      if (r.path != testhost::kConnectPath) {
        first_request_ms += Ms(r.at - t0);
        break;
      }
    }
    state.PauseTiming();
    std::this_thread::sleep_for(2s);  // idle, attested
    auto mem = MemoryOf(d.pid());
    rss += mem["Rss"];
    private_kib += mem["Private_Clean"] + mem["Private_Dirty"];
    d.Signal(SIGINT);
    d.WaitExit(10000ms);
    auto bare = BareClientMemory(**host);
    if (bare.empty()) {
      state.SkipWithError("the bare client did not connect");
      break;
    }
    bare_rss += bare["Rss"];
    bare_private_kib += bare["Private_Clean"] + bare["Private_Dirty"];
    state.ResumeTiming();
    runs++;
  }
  std::system(("rm -rf '" + keys + "'").c_str());
  if (runs == 0) return;
  state.counters["key_open_ms"] = key_ms / runs;
  state.counters["start_ms"] = start_ms / runs;
  state.counters["ratio"] = key_ms > 0 ? start_ms / key_ms : 0;
  state.counters["first_request_ms"] = first_request_ms / runs;
  state.counters["upgrade_ms"] = upgrade_ms / runs;
  state.counters["rss_kib"] = rss / runs;
  state.counters["private_kib"] = private_kib / runs;
  state.counters["bare_rss_kib"] = bare_rss / runs;
  state.counters["bare_private_kib"] = bare_private_kib / runs;
  state.counters["rss_ratio"] = bare_rss > 0 ? rss / bare_rss : 0;
}
BENCHMARK(BM_StartToAttested)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
