#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "daemon/run_state.h"
#include "session_state_testutil.h"

namespace corund::daemon {
namespace {

TEST(RunStopRegistry, LaterRegistrationSurvivesEarlierUnregister) {
  RunStopRegistry reg;
  std::vector<std::string> stopped;
  auto unregister_first = reg.Register("run", [&] { stopped.push_back("first"); });
  auto unregister_second = reg.Register("run", [&] { stopped.push_back("second"); });
  unregister_first();
  EXPECT_TRUE(reg.Stop("run"));
  EXPECT_EQ(stopped, (std::vector<std::string>{"second"}));
  EXPECT_FALSE(reg.Stop("run"));
  EXPECT_FALSE(reg.Stop("unknown"));
  unregister_second();  // after Stop took it: harmless
  EXPECT_EQ(stopped.size(), 1u);
}

TEST(RunStopRegistry, StopMayTouchTheRegistry) {
  RunStopRegistry reg;
  std::function<void()> unregister;
  unregister = reg.Register("run", [&] {
    unregister();                           // would deadlock if called under the lock
    reg.Register("next", [] {});
  });
  EXPECT_TRUE(reg.Stop("run"));
  EXPECT_TRUE(reg.Stop("next"));
}

// The shut-down stops every live run and, from then on, every run that
// registers, as it registers; nothing is left for a later Stop.
TEST(RunStopRegistry, StopAllStopsLiveAndLaterRuns) {
  RunStopRegistry reg;
  std::vector<std::string> stopped;
  reg.Register("a", [&] { stopped.push_back("a"); });
  auto unregister_b = reg.Register("b", [&] { stopped.push_back("b"); });
  unregister_b();  // ended on its own before the shut-down
  EXPECT_EQ(reg.StopAll(), 1u);
  EXPECT_EQ(stopped, (std::vector<std::string>{"a"}));
  auto unregister_c = reg.Register("c", [&] { stopped.push_back("c"); });
  EXPECT_EQ(stopped, (std::vector<std::string>{"a", "c"}));
  unregister_c();
  EXPECT_FALSE(reg.Stop("a"));
  EXPECT_FALSE(reg.Stop("c"));
  EXPECT_EQ(reg.StopAll(), 0u);
}

base::Time Fixed() { return base::Time::FromUnix(1700000000, 120000000); }

std::string ReadRuns(const std::string& dir) {
  auto data = base::ReadFile(base::JoinPath(dir, "runs.json"));
  return data.ok() ? *data : "<" + data.error().Message() + ">";
}

TEST(RunCounter, MirrorsTheCountIntoRunsJson) {
  testutil::TempDir dir;
  // A count left behind by a daemon that died mid-run is reset at start.
  ASSERT_FALSE(base::WriteFileAtomic(base::JoinPath(dir.path(), "runs.json"), R"({"active":3})"));
  auto counter = RunCounter::New(dir.path(), Fixed);
  EXPECT_EQ(ReadRuns(dir.path()), R"({"active":0,"updatedAt":"2023-11-14T22:13:20.12Z"})");

  auto end1 = counter->Begin();
  auto end2 = counter->Begin();
  EXPECT_EQ(ReadRuns(dir.path()), R"({"active":2,"updatedAt":"2023-11-14T22:13:20.12Z"})");
  end1();
  end1();  // a second call of the same end function changes nothing
  EXPECT_EQ(counter->Active(), 1);
  end2();
  EXPECT_EQ(counter->Active(), 0);
  EXPECT_EQ(ReadRuns(dir.path()), R"({"active":0,"updatedAt":"2023-11-14T22:13:20.12Z"})");

  struct stat st;
  ASSERT_EQ(::stat(base::JoinPath(dir.path(), "runs.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RunCounter, UtcWhateverTheClockShows) {
  testutil::TempDir dir;
  RunCounter::New(dir.path(), [] { return Fixed().InZone(2 * 3600); });
  EXPECT_EQ(ReadRuns(dir.path()), R"({"active":0,"updatedAt":"2023-11-14T22:13:20.12Z"})");
}

TEST(RunCounter, WithoutFolderCountsWithoutFile) {
  auto counter = RunCounter::New("");
  auto end = counter->Begin();
  EXPECT_EQ(counter->Active(), 1);
  end();
  EXPECT_EQ(counter->Active(), 0);
  BeginRun(nullptr)();  // a missing counter: nothing happens
}

TEST(RunCounter, WriteFailureIsLoggedAndRetriedAtTheNextChange) {
  testutil::TempDir dir;
  std::vector<std::string> failures;
  auto counter = RunCounter::New(dir.path(), Fixed, [&](const base::Error& e) { failures.push_back(e.Message()); });
  ASSERT_TRUE(failures.empty());

  // A folder in the file's place makes every write fail, whoever we run as.
  std::string path = base::JoinPath(dir.path(), "runs.json");
  ASSERT_FALSE(base::RemoveFile(path));
  ASSERT_FALSE(base::MkdirAll(base::JoinPath(path, "blocker")));
  auto end = counter->Begin();
  EXPECT_EQ(counter->Active(), 1);  // memory stays right
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("runs.json"), std::string::npos) << failures[0];
  EXPECT_TRUE(counter->LastWriteError());

  std::filesystem::remove_all(path);
  auto end2 = counter->Begin();  // the next change writes the file again
  EXPECT_FALSE(counter->LastWriteError());
  EXPECT_EQ(ReadRuns(dir.path()), R"({"active":2,"updatedAt":"2023-11-14T22:13:20.12Z"})");
  end();
  end2();
  EXPECT_EQ(ReadRuns(dir.path()), R"({"active":0,"updatedAt":"2023-11-14T22:13:20.12Z"})");
  EXPECT_EQ(failures.size(), 1u);
}

TEST(RunCounter, WaitIdleReturnsWhenTheLastRunEnds) {
  auto counter = RunCounter::New("");
  EXPECT_TRUE(counter->WaitIdle(std::chrono::milliseconds(0)));
  auto end = counter->Begin();
  EXPECT_FALSE(counter->WaitIdle(std::chrono::milliseconds(20)));
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    end();
  });
  EXPECT_TRUE(counter->WaitIdle(std::chrono::seconds(10)));
  ender.join();
}

TEST(SessionPhase, StartsIdle) {
  SessionPhase phase;
  EXPECT_EQ(phase.Get(), "idle");
  phase.Set("working");
  EXPECT_EQ(phase.Get(), "working");
}

}  // namespace
}  // namespace corund::daemon
