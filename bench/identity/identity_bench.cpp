/*
 * Times opening an existing sealed device key and signing a 32-byte challenge, each in its own
 * temporary directory that is removed with rm -rf when the benchmark ends.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <unistd.h>

#include "identity/identity.h"

namespace {

// Loading an existing key: one scrypt (N = 2^17) dominates start-up.
void BM_LoadExistingKey(benchmark::State& state) {
  char tmpl[] = "/tmp/identitybench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // The first Load into the empty directory creates the key, so the timed loop only opens an
  // existing one.
  if (!identity::Load(dir).ok()) state.SkipWithError("create failed");
  for (auto _ : state) benchmark::DoNotOptimize(identity::Load(dir));
  std::system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_LoadExistingKey)->Unit(benchmark::kMillisecond)->Iterations(5);

// Signing an attestation challenge.
void BM_Sign(benchmark::State& state) {
  // A fallback identity, so Sign still has a key to use if the Load below fails.
  identity::Identity id = identity::IdentityFromPriv(std::string(64, '\0'));
  char tmpl[] = "/tmp/identitybench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto loaded = identity::Load(dir, std::string(32, 's'));
  if (loaded.ok()) id = *loaded;
  std::string challenge(32, 'c');
  for (auto _ : state) benchmark::DoNotOptimize(id.Sign(challenge));
  std::system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_Sign)->Unit(benchmark::kMicrosecond);

}  // namespace
