/*
 * Tests that ShutdownSignals turns SIGINT and SIGTERM into a callback given the names "interrupt"
 * and "terminated", or into raising a base::Signal. A second Install while one is alive must fail,
 * and leaving the installed object's scope restores the default SIGTERM action.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/shutdown_signals.h"

namespace platform {
namespace {

TEST(ShutdownSignals, DeliversInterruptAndTerminationByName) {
  std::mutex mu;
  std::vector<std::string> names;
  // got_two is raised from the callback once both names are in; mu guards names because the
  // callback may run on another thread.
  base::Signal got_two;
  {
    auto installed = ShutdownSignals::Install([&](std::string_view name) {
      std::lock_guard<std::mutex> lock(mu);
      names.emplace_back(name);
      if (names.size() == 2) got_two.Raise();
    });
    ASSERT_TRUE(installed.ok()) << installed.error().Message();
    EXPECT_FALSE(ShutdownSignals::Install([](std::string_view) {}).ok()) << "only one at a time";
    ::kill(::getpid(), SIGINT);
    // Polls up to 3000 times at 10 ms for the first name before sending SIGTERM, so the two
    // signals arrive one after the other and the expected order holds.
    for (int i = 0; i < 3000; ++i) {  // in order: the second only once the first has arrived
      std::lock_guard<std::mutex> lock(mu);
      if (!names.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(::getpid(), SIGTERM);
    ASSERT_TRUE(got_two.WaitFor(std::chrono::seconds(30)));
  }
  // The installed object is gone by now, so no more callbacks can change names.
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(names, (std::vector<std::string>{"interrupt", "terminated"}));

  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  // Reads the current SIGTERM action without changing it.
  EXPECT_EQ(now.sa_handler, SIG_DFL) << "the default action is back";
}

TEST(ShutdownSignals, CanRaiseASignal) {
  base::Signal stop;
  // The overload that takes a base::Signal raises it on a shutdown signal; it stays installed
  // until the test ends.
  auto installed = ShutdownSignals::Install(stop);
  ASSERT_TRUE(installed.ok());
  ::kill(::getpid(), SIGTERM);
  EXPECT_TRUE(stop.WaitFor(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace platform
