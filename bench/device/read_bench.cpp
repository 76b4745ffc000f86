// The dashboard's read of a 1,000,000-byte UTF-8 file: Dispatch (root
// opened, path resolved, looked at, read whole, sniffed) and the answer
// encoded as the host gets it, against `cat` of the same file to
// /dev/null, a program started for it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "../paired.h"
#include "device/dispatch.h"
#include "device/wire.h"
#include "testutil/project_tree.h"

extern char** environ;

namespace {

// Source-like text: lines of ASCII with quotes, tabs and backslashes that
// the answer's JSON escapes, and some two- and three-byte characters.
std::string Text(size_t n) {
  const std::string line = "\tconst std::string s = \"caf\xC3\xA9 \\u00e9 \xE4\xB8\xAD\xE6\x96\x87\"; // r\xC3\xA9sum\xC3\xA9 of a line\n";
  std::string out;
  while (out.size() + line.size() <= n) out += line;
  out.append(n - out.size(), 'x');
  return out;
}

void Cat(const std::string& path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("cat"), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/cat", &fa, nullptr, argv, environ) == 0) {
    int status;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}

void BM_ReadThroughDispatchVsCat(benchmark::State& state) {
  testutil::ProjectTree t;
  t.File("src/big.txt", Text(1'000'000));
  device::FsRequest req;
  req.ReqID = "r1";
  req.Op = "read";
  req.RelPath = "src/big.txt";
  const std::string root = t.root();
  const std::string path = t.Path("src/big.txt");
  size_t answer_bytes = 0;
  corund_bench::Paired(
      state,
      [&] {
        device::FsResponse a = device::Dispatch(root, req);
        std::string wire = base::json::Marshal(device::FsResponseEvent{"device:fs:response", std::move(a)});
        answer_bytes = wire.size();
        benchmark::DoNotOptimize(wire);
      },
      [&] { Cat(path); }, 8);
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
}
BENCHMARK(BM_ReadThroughDispatchVsCat)->Unit(benchmark::kMicrosecond)->MinTime(3);

}  // namespace
