// The real corund against the test host, stopped while its runs are alive,
// and its runs failing inside: SIGINT during a woken and during an invoked
// run (a scripted ACP agent waiting on a permission question with a helper
// child, and a stand-in for Claude Code hanging with one) ends the daemon
// cleanly with every run closed "cancelled" and none of their processes
// left; an exception inside an ACP run's task or its reader (the test
// build's fault points) ends that run failed while the daemon serves on.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "connection/corund_host_test.h"
#include "connection/daemon_process.h"
#include "runtimes/test_fault.h"
#include "testhost/testhost.h"
#include "connection/stand_in_claude.h"
#include "connection/stand_in_daemon_test.h"

namespace {

using namespace std::chrono_literals;
using conntest::DaemonProcess;
using conntest::kWait;
using testhost::Json;
using testhost::TestHost;

// What corund start waits for its tasks at exit; a shut-down that had to
// sit it out takes longer than this.
constexpr auto kJoinLimit = 10s;

// The process group of pid, from /proc; 0 when it is gone.
pid_t GroupOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t paren = line.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream rest(line.substr(paren + 2));
  std::string state;
  pid_t ppid = 0, pgrp = 0;
  rest >> state >> ppid >> pgrp;
  return pgrp;
}

// The processes of a group that still run (a zombie runs nothing).
std::vector<pid_t> Running(pid_t group) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size()) continue;
    std::istringstream rest(line.substr(paren + 2));
    std::string state;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == group && state != "Z") out.push_back(std::stoi(name));
  }
  return out;
}

// The helper child's pid, once a stand-in has written it: the ACP agent
// writes the bare number, Claude Code's stand-in a JSON line with "child".
pid_t ChildPid(const std::string& path) {
  for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    auto text = base::ReadFile(path);
    if (!text.ok() || text->empty()) continue;
    if (text->front() != '{') return static_cast<pid_t>(std::atol(text->c_str()));
    if (text->back() != '\n') continue;
    auto line = Json::parse(text->substr(0, text->find('\n')), nullptr, false);
    return line.is_object() ? line.value("child", 0) : 0;
  }
  return 0;
}

// A running process whose environment holds entry (NAME=value), or 0.
pid_t CarrierOf(const std::string& entry) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0 || GroupOf(pid) == 0) continue;
    auto env = base::ReadFile(e.path().string() + "/environ");
    if (env.ok() && env->find(entry + std::string(1, '\0')) != std::string::npos) return pid;
  }
  return 0;
}

class Shutdown : public conntest::StandInDaemonTest {
 protected:
  void SetUp() override {
    StandInDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A permission question stays open until the run ends.
    host_->Script("POST", "/api/chat/channels/{channel}/agent-question-ask",
                  testhost::Response::Json(200, {{"ok", true}}));
    host_->Script("GET", "/api/chat/channels/{channel}/agent-question-await",
                  testhost::Response::Json(200, {{"status", "pending"}}));
    host_->Script("POST", "/api/chat/channels/{channel}/agent-question-answer", testhost::Response::Json(200, {}));
    ASSERT_FALSE(base::MkdirAll(dir_ + "/bin"));
    ASSERT_FALSE(base::MkdirAll(dir_ + "/data"));
    // No encoder here: every message scores 0, and 0 reaches this threshold.
    ASSERT_FALSE(base::WriteFileAtomic(dir_ + "/data/threshold.json", R"({"cosine_threshold":0})"));
  }
  // The agent programs on the daemon's PATH: `gemini` runs the scripted ACP
  // agent in `scenario`, `claude` the Claude Code stand-in hanging with a
  // helper child. The daemon hands its agents only an allowed list of
  // variables, so each wrapper sets its stand-in's own.
  void Programs(const std::string& scenario) {
    const std::string child = "'" + ChildFile() + "'";
    Wrapper("gemini", "FAKE_ACP_SCENARIO=" + scenario + " FAKE_ACP_CHILD_PID=" + child + " exec /usr/bin/python3 '" +
                          conntest::SourceDir() + "/tests/runtimes/acp/fake_acp/agent.py' \"$@\"");
    ASSERT_FALSE(conntest::WriteStandInClaude(dir_ + "/bin", "FAKE_CLAUDE_MODE=hang FAKE_CLAUDE_LOG=" + child));
  }
  void Wrapper(const std::string& name, const std::string& line) {
    const std::string path = dir_ + "/bin/" + name;
    ASSERT_FALSE(base::WriteFileInPlace(path, "#!/bin/sh\n" + line + "\n", 0755));
  }
  std::string ChildFile() const { return dir_ + "/child"; }

  // A daemon of its own for each case; the host takes each ticket once.
  void Start(const std::string& ticket, std::map<std::string, std::string> env = {}) {
    env["CORUND_DATA_DIR"] = dir_ + "/data";
    env["PATH"] = dir_ + "/bin:/usr/bin:/bin";
    daemon_ = std::make_unique<DaemonProcess>(host_->URL(), "ticket-" + ticket,
                                              std::vector<std::string>{"--heartbeat", "1s"}, env);
    ASSERT_TRUE(daemon_->started());
    auto conn = host_->WaitConnection([](const testhost::Connection& c) { return c.attested && !c.close_code; }, kWait);
    ASSERT_TRUE(conn) << daemon_->Log();
    conn_ = conn->id;
  }

  void AgentRow(const std::string& agent, const std::string& runtime) {
    host_->Script("GET", "/api/chat/global-agents/" + agent,
                  testhost::Response::Json(200, {{"slug", agent + "-slug"}, {"name", "Ann"}, {"runtime", runtime}}));
  }
  void Wake(const std::string& trace, const std::string& agent) {
    ASSERT_TRUE(host_->SendFrame("global_agent.wake", {{"channelId", "ch-1"},
                                                       {"messageId", "msg-" + trace},
                                                       {"traceId", trace},
                                                       {"authorId", "u-1"},
                                                       {"authorKind", "human"},
                                                       {"globalAgentId", agent},
                                                       {"text", "how is the build?"},
                                                       {"messageCount", 1},
                                                       {"createdAt", 0}},
                                 conn_));
  }
  void Invoke(const std::string& run, const std::string& agent, const std::string& runtime,
              const std::string& text = "hello") {
    ASSERT_TRUE(host_->SendFrame("global_agent.invoke",
                                 {{"runId", run},          {"globalAgentId", agent}, {"globalAgentName", "Ann"},
                                  {"channelId", "ch-1"},   {"messageId", "m-" + run}, {"userContent", text},
                                  {"providerId", ""},      {"baseUrl", ""},           {"modelId", ""},
                                  {"apiKeyEnv", ""},       {"runtime", runtime},      {"systemPrompt", ""},
                                  {"tools", Json::array()}},
                                 conn_));
  }

  std::optional<testhost::Frame> CloseOf(const std::string& run, std::chrono::milliseconds wait = kWait) {
    return host_->WaitFrame(
        [run](const testhost::Frame& f) { return f.type == "run.close" && f.payload.value("runId", "") == run; },
        wait);
  }
  std::vector<testhost::Frame> ErrorsOf(const std::string& run) {
    std::vector<testhost::Frame> out;
    for (auto& f : host_->Frames())
      if (f.type == "run.error" && f.payload.value("runId", "") == run) out.push_back(f);
    return out;
  }

  int conn_ = 0;  // the daemon's attested connection
};

// SIGINT while a run is alive, for each kind of run and each runtime: the
// run is stopped as the host's cancel stops it, its close reaches the host
// while the connection is up, and the daemon ends well inside its join
// limit with nothing of the run left running.
TEST_F(Shutdown, SigintCancelsTheLiveRunAndLeavesNoProcess) {
  struct Case {
    std::string name;
    std::string runtime;
    bool woken;
  };
  const Case cases[] = {
      {"acp_woken", "gemini_cli", true},
      {"acp_invoked", "gemini_cli", false},
      {"claude_woken", "claude_code", true},
      {"claude_invoked", "claude_code", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(ChildFile());
    Programs("cancel");
    AgentRow("agent-" + c.name, c.runtime);
    Start(c.name);
    const std::string run = "run-" + c.name;
    if (c.woken) Wake(run, "agent-" + c.name);
    else Invoke(run, "agent-" + c.name, c.runtime);

    // The run waits: the ACP agent on its permission question, Claude
    // Code's stand-in on nothing; each has a helper child in its group.
    // The pid the helper wrote is its own process namespace's (agents run
    // confined); from here the group is found through a process that
    // carries the variable naming that file, as the agent and its helper do.
    ASSERT_GT(ChildPid(ChildFile()), 0) << daemon_->Log();
    const pid_t group = GroupOf(CarrierOf("=" + ChildFile()));
    ASSERT_GT(group, 0);
    if (c.runtime == "gemini_cli") {
      ASSERT_TRUE(host_->WaitRequest(testhost::PathIs("/api/chat/channels/ch-1/agent-question-ask"), kWait))
          << daemon_->Log();
    }

    const auto signalled = std::chrono::steady_clock::now();
    daemon_->Signal(SIGINT);
    auto code = daemon_->WaitExit(kWait);
    const auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(code) << daemon_->Log();
    EXPECT_EQ(*code, 0) << daemon_->Log();
    EXPECT_LT(took, kJoinLimit);
    EXPECT_EQ(daemon_->Log().find("tasks still running at exit"), std::string::npos) << daemon_->Log();
    auto close = CloseOf(run, 1s);
    ASSERT_TRUE(close) << daemon_->Log();
    EXPECT_EQ(close->payload["status"], "cancelled");
    EXPECT_EQ(Running(group), std::vector<pid_t>{}) << "the run's process group outlived the daemon";
    daemon_.reset();
  }
}

// An exception inside an ACP run's task, and inside its reader, ends that
// run failed with its error event; the daemon serves the next frame, a run
// of the same agent that answers.
TEST_F(Shutdown, AnExceptionInsideAnACPRunEndsOnlyThatRun) {
#ifndef KELVANE_TEST_OVERRIDES
  GTEST_SKIP() << "the fault points are compiled only in the test build (KELVANE_TEST_OVERRIDES)";
#endif
  const std::string marker(runtimes::kTestFaultMarker);
  struct Case {
    std::string point;
    std::string error;  // in the run error's message
  };
  const Case cases[] = {
      {"acp-run", "test fault at acp-run"},
      {"acp-reader", "the reader of the agent's output failed: test fault at acp-reader"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    Programs("plain");
    Start(c.point, {{"CORUND_TEST_RUN_FAULT", c.point}});
    const std::string faulty = "run-fault-" + c.point, next = "run-next-" + c.point;
    Invoke(faulty, "agent-acp", "gemini_cli", "please fail " + marker);
    auto close = CloseOf(faulty);
    ASSERT_TRUE(close) << daemon_->Log();
    EXPECT_EQ(close->payload["status"], "failed");
    auto errors = ErrorsOf(faulty);
    ASSERT_EQ(errors.size(), 1u) << daemon_->Log();
    EXPECT_NE(errors[0].payload.value("message", "").find(c.error), std::string::npos) << errors[0].payload.dump();

    Invoke(next, "agent-acp", "gemini_cli");
    close = CloseOf(next);
    ASSERT_TRUE(close) << daemon_->Log();
    EXPECT_EQ(close->payload["status"], "succeeded") << daemon_->Log();
    EXPECT_TRUE(ErrorsOf(next).empty());
    daemon_->Signal(SIGINT);
    auto code = daemon_->WaitExit(kWait);
    ASSERT_TRUE(code) << daemon_->Log();
    EXPECT_EQ(*code, 0);
    daemon_.reset();
  }
}

}  // namespace
