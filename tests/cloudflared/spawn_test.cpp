// The cloudflared child process against the stand-in program: the command
// line and environment it gets, the URL read from its log (also when it
// comes in two pieces), the hosts that are no quick-tunnel URL, the ends
// nobody asked for, and Stop with its forced kill a second later.
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/sync.h"
#include "cloudflared/spawn.h"
#include "cloudflared/stand_in.h"

namespace cloudflared {
namespace {

using namespace std::chrono_literals;
using cloudflaredtest::Json;
using cloudflaredtest::StandIn;

size_t OpenFds() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (d && ::readdir(d)) ++n;
  if (d) ::closedir(d);
  return n;
}

class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    saved_run_ = run ? std::optional<std::string>(run) : std::nullopt;
    ::setenv("XDG_RUNTIME_DIR", logs_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_run_) ::setenv("XDG_RUNTIME_DIR", saved_run_->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    tasks_.Cancel();
    EXPECT_TRUE(tasks_.Join(10s));
  }
  SpawnOptions Options(std::chrono::milliseconds scan = 30s) {
    SpawnOptions o;
    o.BinPath = stand_in_.Bin();
    o.LogPath = logs_.path() + "/logs/cf.log";
    o.Tasks = &tasks_;
    o.ScanLimit = scan;
    o.OnUnexpectedExit = [this](int code) {
      unexpected_code_ = code;
      ++unexpected_;
    };
    return o;
  }
  // Waits until `n` unexpected ends have been reported.
  bool WaitUnexpected(int n) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (unexpected_ < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return unexpected_ >= n;
  }

  std::optional<std::string> saved_run_;
  base::TaskGroup tasks_;
  StandIn stand_in_;
  testutil::TempDir logs_;
  std::atomic<int> unexpected_{0};
  std::atomic<int> unexpected_code_{0};
};

TEST_F(SpawnTest, PortsAndProgramPath) {
  // A missing program gives the fixed error and leaves no log handle
  // open (checked first, while no process runs whose log could close).
  const size_t fds = OpenFds();
  auto missing = Options();
  missing.BinPath = logs_.path() + "/nowhere/cloudflared";
  auto failed = Spawn(base::Context::Background(), 8080, missing);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(ErrNotInstalled())) << failed.error().Message();
  EXPECT_EQ(OpenFds(), fds);
  // A file that cannot be run is another start failure.
  ASSERT_FALSE(base::WriteFileAtomic(logs_.path() + "/plain", "not a program", 0600));
  missing.BinPath = logs_.path() + "/plain";
  failed = Spawn(base::Context::Background(), 8080, missing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message().rfind("cloudflared: start: ", 0), 0u) << failed.error().Message();

  struct Case {
    int64_t port;
    std::string want;  // "" started
  };
  for (const Case& c : {Case{0, "cloudflared: invalid port 0"}, Case{65536, "cloudflared: invalid port 65536"},
                        Case{1, ""}, Case{65535, ""}}) {
    auto t = Spawn(base::Context::Background(), c.port, Options());
    if (!c.want.empty()) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().Message(), c.want);
      continue;
    }
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ((*t)->URL(), "https://seasonal-deck-organisms-sf.trycloudflare.com");
  }
  auto no_bin = Options();
  no_bin.BinPath = "";
  EXPECT_EQ(Spawn(base::Context::Background(), 8080, no_bin).error().Message(),
            "cloudflared: BinPath is required (use Resolve() to fetch one)");

}

TEST_F(SpawnTest, StartsTheQuickTunnelAndReadsItsURL) {
  ::setenv("CORUND_BEARER", "secret-bearer", 1);
  auto t = Spawn(base::Context::Background(), 8080, Options());
  ::unsetenv("CORUND_BEARER");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ((*t)->URL(), "https://seasonal-deck-organisms-sf.trycloudflare.com");
  EXPECT_EQ((*t)->LogPath(), logs_.path() + "/logs/cf.log");
  ASSERT_TRUE(stand_in_.WaitRuns(1, 5s));
  Json run = stand_in_.Runs()[0];
  EXPECT_EQ(run["pid"], (*t)->PID());
  EXPECT_EQ(run["argv"], Json({"tunnel", "--url", "http://127.0.0.1:8080", "--no-autoupdate"}));
  EXPECT_FALSE(run["env"].contains("CORUND_BEARER"));  // only the allow-listed environment
  EXPECT_TRUE(run["env"].contains("PATH"));
  // The log folder and file are private; the log is cloudflared's own.
  struct stat st {};
  ASSERT_EQ(::stat((logs_.path() + "/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((*t)->LogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(base::ReadFile((*t)->LogPath())->find("Your quick Tunnel has been created!"), std::string::npos);

  // Stop: asked once, the process ends by itself within the second, and
  // no unexpected end is reported. A second Stop does nothing.
  (*t)->Stop();
  (*t)->Stop();
  ASSERT_TRUE((*t)->WaitEnded(5s));
  EXPECT_EQ((*t)->ExitCode(), 0);  // its own end on SIGTERM, not the kill
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(unexpected_, 0);
  (*t)->Stop();  // after the end: nothing to kill
  EXPECT_EQ(tasks_.Running().size(), 0u) << "a task was left behind";
}

TEST_F(SpawnTest, LogVariantsOfTheStandIn) {
  struct Case {
    const char* name;
    Json behave;
    std::string want_url;  // "" the scan times out
    int want_unexpected_code;  // 0: no unexpected end
  };
  const Case cases[] = {
      {"URL split across two reads", {{"mode", "split"}, {"delay", 0.6}, {"label", "split-url-7"}},
       "https://split-url-7.trycloudflare.com", 0},
      {"no URL", {{"mode", "no_url"}}, "", 0},
      {"upper-case host", {{"mode", "bad_host"}, {"label", "Upper-Case"}}, "", 0},
      {"underscore in the host", {{"mode", "bad_host"}, {"label", "under_score"}}, "", 0},
      {"exits at once", {{"mode", "exit_now"}, {"exit_code", 3}}, "", 3},
      {"URL, then exits", {{"mode", "url_then_exit"}, {"exit_code", 4}, {"delay", 0.3}},
       "https://seasonal-deck-organisms-sf.trycloudflare.com", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unexpected_ = 0;
    unexpected_code_ = 0;
    stand_in_.Behave(c.behave);
    auto opts = Options(2s);
    opts.LogPath = "";  // a fresh log each: $XDG_RUNTIME_DIR or ~/.kelvane/cache
    const auto started = std::chrono::steady_clock::now();
    auto t = Spawn(base::Context::Background(), 8080, opts);
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.want_url.empty()) {
      ASSERT_FALSE(t.ok());
      EXPECT_TRUE(t.error().Is(ErrSpawnTimeout())) << t.error().Message();
      EXPECT_GE(took, 2s);  // the whole scan, even after the process ended
      EXPECT_TRUE(stand_in_.Alive().empty()) << "the process outlived the time-out";
    } else {
      ASSERT_TRUE(t.ok()) << t.error().Message();
      EXPECT_EQ((*t)->URL(), c.want_url);
    }
    if (c.want_unexpected_code != 0) {
      ASSERT_TRUE(WaitUnexpected(1));
      EXPECT_EQ(unexpected_code_, c.want_unexpected_code);
      EXPECT_EQ(unexpected_, 1);
    } else {
      EXPECT_EQ(unexpected_, 0);
    }
  }
}

TEST_F(SpawnTest, AProcessThatIgnoresSIGTERMIsKilledASecondLater) {
  stand_in_.Behave({{"mode", "ignore_term"}});
  auto t = Spawn(base::Context::Background(), 8080, Options());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  const auto stopped_at = std::chrono::steady_clock::now();
  (*t)->Stop();
  EXPECT_FALSE((*t)->WaitEnded(700ms));
  ASSERT_TRUE((*t)->WaitEnded(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - stopped_at, 900ms);
  EXPECT_EQ((*t)->ExitCode(), 1);  // the kill asked for here
  EXPECT_EQ(unexpected_, 0);

  // Killed from outside: reported, with -1 for a signal.
  stand_in_.Behave({{"mode", "url"}});
  auto other = Spawn(base::Context::Background(), 8081, Options());
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(::kill((*other)->PID(), SIGKILL), 0);
  ASSERT_TRUE(WaitUnexpected(1));
  EXPECT_EQ(unexpected_code_, -1);

  // A handle dropped while its process runs stops that process.
  auto dropped = Spawn(base::Context::Background(), 8082, Options());
  ASSERT_TRUE(dropped.ok());
  const int pid = (*dropped)->PID();
  dropped = base::Error::New("dropped");
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (StandIn::Running(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(StandIn::Running(pid));
}

TEST(SpawnPieces, DefaultLogPathsAndTheScanner) {
  const char* old_run = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved_run = old_run ? old_run : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
  auto p = defaultLogPath();
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(std::regex_match(*p, std::regex("/run/user/7/kelvane-cache/kelvane-expose-[0-9a-f]{16}\\.log"))) << *p;
  EXPECT_NE(*p, *defaultLogPath());
  ::unsetenv("XDG_RUNTIME_DIR");
  p = defaultLogPath();
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(std::regex_match(*p, std::regex(base::HomeDir() + "/\\.kelvane/cache/kelvane-expose-[0-9a-f]{16}\\.log")))
      << *p;
  if (old_run) ::setenv("XDG_RUNTIME_DIR", saved_run.c_str(), 1);

  URLScanner scanner;
  EXPECT_FALSE(scanner.Feed("INF Requesting new quick Tunnel on trycloudflare.com...\nINF |  https://ab"));
  EXPECT_FALSE(scanner.Feed("c-1.trycloudf"));
  EXPECT_EQ(scanner.Feed("lare.com   |\n"), "https://abc-1.trycloudflare.com");
  URLScanner docs;
  EXPECT_FALSE(docs.Feed("https://developers.cloudflare.com/x https://ABC.trycloudflare.com\n"));
  EXPECT_TRUE(isENOENT(base::Error::New("fork/exec /x: no such file or directory")));
  EXPECT_FALSE(isENOENT(base::Error::New("fork/exec /x: permission denied")));
  EXPECT_FALSE(isENOENT({}));
}

}  // namespace
}  // namespace cloudflared
