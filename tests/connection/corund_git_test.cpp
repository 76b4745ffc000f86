// The dashboard's git requests through the real corund: sent by the test
// host as device events on a real repository and answered on the
// connection they came on.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connection/corund_host_test.h"
#include "connection/daemon_process.h"
#include "testhost/testhost.h"
#include "testutil/project_tree.h"

namespace corund_git_test {

using conntest::kWait;
using testhost::Frame;
using testhost::Json;

// Runs git in dir with a fixed identity and default branch, discarding its output. A non-zero exit
// is a fatal failure, but it returns only from this helper, so the calling test carries on.
void Git(const std::string& dir, const std::string& args) {
  const std::string cmd = "git -C '" + dir + "' -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main " +
                          args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, so a check
// on the monitor's dump then fails instead of crashing.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets a freshly initialised repository with no commits. Tests add their own history
// before calling Start.
class CorundGit : public conntest::CorundHostTest {
 protected:
  void SetUp() override {
    CorundHostTest::SetUp();
    // Returns early when the base setup skipped or failed, so git is never run on a root that was
    // not prepared.
    if (IsSkipped() || HasFatalFailure()) return;
    Git(t_.root(), "init -q");
  }

  // The daemon runs with a bearer and a ticket in its environment, which no
  // program git starts may see.
  std::unique_ptr<conntest::DaemonProcess> Start() {
    // These variables reach only the daemon. The secrets test checks that none of them shows up in
    // the environment of a program git starts.
    auto d = StartDaemon({"--heartbeat", "10s", "--project-root", t_.root()},
                         {{"CORUND_BEARER", "bearer-in-env"}, {"CORUND_TICKET", "ticket-in-env"}});
    // EXPECT rather than ASSERT, because the daemon must still be returned so the caller can print
    // its log.
    EXPECT_TRUE(WaitAttested(1)) << d->Log();
    return d;
  }

  // Sends a git request and waits for its answer.
  std::optional<Frame> Send(Json data) {
    // The default is built even when the caller supplies a reqId, so next_ always advances. For
    // example, sending {"reqId":"1"} keeps "1" but sets next_ to 1, and the next request without
    // an id gets "g2".
    const std::string id = data.value("reqId", "g" + std::to_string(++next_));
    data["reqId"] = id;
    if (!host_->SendDeviceEvent("device:git:request", data)) return std::nullopt;
    // Only a device response carrying this reqId matches, so answers to other requests are
    // skipped. Returns nullopt if none arrives within kWait.
    return host_->WaitFrame(
        [&](const Frame& f) {
          return f.device && f.type == "device:git:response" && f.payload.value("reqId", "") == id;
        },
        kWait);
  }

  testutil::ProjectTree t_;
  int next_ = 0;
};

TEST_F(CorundGit, ReadsRefusalsAndUnknownOpsAreAnswered) {
  auto d = Start();
  // In an empty repository the log has no commits. The answer's log array records the git
  // invocations that were run.
  auto log = Send({{"reqId", "1"}, {"op", "log"}});
  ASSERT_TRUE(log) << d->Log();
  EXPECT_EQ(log->payload["ok"], true) << log->raw;
  EXPECT_EQ(log->payload["data"], Json::parse(R"({"commits":[],"hasMore":false})"));
  EXPECT_TRUE(log->payload["meta"].is_null());
  EXPECT_EQ(log->payload["log"][0]["args"][1], "log");

  // An unknown op runs no git, so its answer has an error and a code but no log key.
  auto unknown = Send({{"op", "frobnicate"}});
  ASSERT_TRUE(unknown) << d->Log();
  EXPECT_EQ(unknown->payload["error"], R"(unknown op: "frobnicate")");
  EXPECT_EQ(unknown->payload["code"], "unknown_op");
  EXPECT_FALSE(unknown->payload.contains("log"));

  // Git would read a ref that starts with '-' as an option, so the daemon refuses it as a bad
  // request.
  auto option = Send({{"op", "log"}, {"ref", "-x"}});
  ASSERT_TRUE(option) << d->Log();
  EXPECT_EQ(option->payload["code"], "bad_request");
  EXPECT_EQ(option->payload["error"], R"(invalid argument: not a valid ref: "-x")");

  // A failed request is logged at info level with its op and code.
  ASSERT_TRUE(d->WaitLog("device.git: op failed", kWait));
  // Each Send waits for its answer before the next is sent, so the frobnicate failure is the first
  // record.
  auto failed = conntest::LogRecords(d->Log(), "device.git: op failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0]["op"], "frobnicate");
  EXPECT_EQ(failed[0]["code"], "unknown_op");
}

TEST_F(CorundGit, ProgramsGitRunsSeeNoSecretsAndLinksOutAreUnreadable) {
  const std::string dump = t_.base() + "/outside/env";
  const std::string monitor = t_.base() + "/outside/monitor";
  // Set below as core.fsmonitor, this script appends the environment of each git process that
  // consults the monitor to dump, outside the project.
  std::ofstream(monitor) << "#!/bin/sh\nenv >> '" << dump << "'\n";
  ::chmod(monitor.c_str(), 0755);
  t_.File("a.txt", "a\n");
  Git(t_.root(), "add a.txt");
  Git(t_.root(), "commit -q -m first");
  Git(t_.root(), "config core.fsmonitor '" + monitor + "'");
  // leak points at a key file outside the project, to show that neither status diffs nor file
  // versions follow it.
  t_.Link("leak", t_.Outside("id_rsa", "PRIVATE KEY\n"));
  auto d = Start();

  auto status = Send({{"op", "status"}, {"diffs", true}});
  ASSERT_TRUE(status) << d->Log();
  EXPECT_EQ(status->payload["ok"], true) << status->raw;
  EXPECT_EQ(status->raw.find("PRIVATE"), std::string::npos) << status->raw;
  const std::string env = ReadAll(dump);
  // This line proves the monitor ran under the daemon's git. Without it, the absence checks below
  // would pass vacuously.
  ASSERT_NE(env.find("GIT_OPTIONAL_LOCKS=0"), std::string::npos) << env;
  EXPECT_EQ(env.find("CORUND_BEARER"), std::string::npos);
  EXPECT_EQ(env.find("CORUND_TICKET"), std::string::npos);
  EXPECT_EQ(env.find("-in-env"), std::string::npos);

  auto versions = Send({{"op", "file.versions"}, {"path", "leak"}});
  ASSERT_TRUE(versions) << d->Log();
  EXPECT_EQ(versions->payload["ok"], true) << versions->raw;
  // A link leading outside is reported as having no working copy, and its content never appears in
  // the answer.
  EXPECT_EQ(versions->payload["data"]["workExists"], false);
  EXPECT_EQ(versions->raw.find("PRIVATE"), std::string::npos);
}

TEST_F(CorundGit, DataThatIsNoRequestIsLoggedAndNotAnswered) {
  auto d = Start();
  // The first two envelopes cannot be decoded and are only logged. Null data decodes as an empty
  // request and is answered as an unknown op named "".
  ASSERT_TRUE(host_->SendRaw(R"({"event":"device:git:request"})"));
  ASSERT_TRUE(host_->SendRaw(R"({"event":"device:git:request","data":{"limit":"many"}})"));
  ASSERT_TRUE(host_->SendRaw(R"({"event":"device:git:request","data":null})"));
  auto answered = host_->WaitFrame([](const Frame& f) { return f.type == "device:git:response"; }, kWait);
  ASSERT_TRUE(answered) << d->Log();
  EXPECT_EQ(answered->payload["error"], R"(unknown op: "")");
  auto next = Send({{"op", "status"}});
  ASSERT_TRUE(next);
  // Each request is handled in a task of its own: the two refusals are
  // logged in either order, and not necessarily before the answers.
  std::vector<Json> logged;
  for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
    logged = conntest::LogRecords(d->Log(), "device.git: bad request envelope");
    if (logged.size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(logged.size(), 2u) << d->Log();
  EXPECT_EQ(logged[0]["event"], "device:git:request");
  EXPECT_EQ(logged[0]["level"], "ERROR");
  // Two answers are expected: one for the null-data request and one for status.
  size_t answers = 0;
  for (auto& f : host_->Frames())
    if (f.type == "device:git:response") ++answers;
  EXPECT_EQ(answers, 2u);
}

// Output of a git command run by the test itself.
std::string GitOut(const std::string& dir, const std::string& args) {
  std::string out;
  // stderr is discarded, and trailing newlines are stripped below so results compare as bare
  // values. Returns empty if popen fails.
  FILE* p = ::popen(("git -C '" + dir + "' " + args + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(CorundGit, WritesRefusalsConflictsAndAPushOfAnotherBranch) {
  // main and side both change a.txt from "base", so merging side conflicts. The bare remote lives
  // outside the project.
  Git(t_.root(), "config user.name Tester");
  Git(t_.root(), "config user.email t@example.com");
  t_.File("a.txt", "base\n");
  Git(t_.root(), "add a.txt");
  Git(t_.root(), "commit -q -m base");
  Git(t_.root(), "checkout -q -b side");
  t_.File("a.txt", "theirs\n");
  Git(t_.root(), "commit -q -am side");
  Git(t_.root(), "checkout -q main");
  t_.File("a.txt", "ours\n");
  Git(t_.root(), "commit -q -am ours");
  const std::string bare = t_.base() + "/outside/origin.git";
  Git(t_.base() + "/outside", "init -q --bare origin.git");
  auto d = Start();
  auto ask = [&](Json request) {
    auto f = Send(std::move(request));
    EXPECT_TRUE(f) << d->Log();
    return f ? f->payload : Json();
  };

  // White space is refused before the scheme is looked at.
  EXPECT_EQ(ask({{"op", "remote.add"}, {"name", "origin"}, {"url", "EXT::sh -c id"}})["error"],
            "invalid argument: not a valid remote URL");
  // Without white space, the URL reaches the scheme check and ext:: is refused there.
  EXPECT_EQ(ask({{"op", "remote.setUrl"}, {"name", "origin"}, {"url", "ext::sh"}})["error"],
            R"(invalid argument: remote URL scheme "ext::" is not allowed)");
  Json fetch = ask({{"op", "fetch"}});
  EXPECT_EQ(fetch["error"], "invalid argument: this repository has no remote — add one first");
  EXPECT_EQ(fetch["code"], "bad_request");
  // A message of only white space counts as empty.
  EXPECT_EQ(ask({{"op", "commit"}, {"message", "  \n"}})["error"], "invalid argument: write a commit message first");

  ASSERT_EQ(ask({{"op", "remote.add"}, {"name", "origin"}, {"url", bare}})["ok"], true);
  ASSERT_EQ(ask({{"op", "push"}})["ok"], true);
  // Recorded after the first push, so the later push of feature can be shown to leave the remote
  // main untouched.
  const std::string remote_main = GitOut(bare, "rev-parse refs/heads/main");

  Json merge = ask({{"op", "merge"}, {"branch", "side"}});
  EXPECT_EQ(merge["code"], "conflict") << merge.dump();
  // "UU" marks a file modified on both sides of the merge.
  EXPECT_EQ(merge["meta"]["changes"][0]["status"], "UU");
  Json conflict = ask({{"op", "conflict"}, {"path", "a.txt"}});
  EXPECT_EQ(conflict["data"]["oursLabel"], "Current");
  EXPECT_EQ(conflict["data"]["theirsLabel"], "Incoming (merged branch)");
  EXPECT_EQ(conflict["data"]["theirs"], "theirs\n");

  // Resolve refuses a path inside .git, and nothing is written there.
  Json hook = ask({{"op", "resolve"}, {"path", ".git/hooks/post-checkout"}, {"content", "#!/bin/sh\nid\n"}});
  EXPECT_EQ(hook["code"], "bad_request") << hook.dump();
  EXPECT_FALSE(t_.Exists(".git/hooks/post-checkout"));

  // Taking theirs leaves no unmerged paths and stages the incoming content.
  ASSERT_EQ(ask({{"op", "resolve"}, {"path", "a.txt"}, {"side", "theirs"}})["ok"], true);
  EXPECT_EQ(GitOut(t_.root(), "diff --name-only --diff-filter=U"), "");
  EXPECT_EQ(GitOut(t_.root(), "show :a.txt"), "theirs");
  ASSERT_EQ(ask({{"op", "commit"}, {"message", "merged side"}})["ok"], true);
  EXPECT_EQ(GitOut(t_.root(), "log -1 --format=%s"), "merged side");

  Git(t_.root(), "branch feature side");
  const std::string feature = GitOut(t_.root(), "rev-parse feature");
  // Only the named branch is pushed. The local main has moved ahead with the merge commit, while
  // the remote main stays where the first push left it.
  Json pushed = ask({{"op", "push"}, {"branch", "feature"}});
  ASSERT_EQ(pushed["ok"], true) << pushed.dump();
  EXPECT_EQ(GitOut(bare, "rev-parse refs/heads/feature"), feature);
  EXPECT_EQ(GitOut(bare, "rev-parse refs/heads/main"), remote_main);
  EXPECT_NE(GitOut(t_.root(), "rev-parse main"), remote_main);
}

}  // namespace corund_git_test
