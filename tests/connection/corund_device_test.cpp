// The dashboard's file requests and change notices through the real corund:
// requests sent by the test host as device events, answered on the
// connection they came on, in a project that holds a repository, build
// output, credentials and links of every kind; changes made by the real
// git and by the daemon's own writes reported as notices.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connection/corund_host_test.h"
#include "connection/daemon_process.h"
#include "testhost/testhost.h"
#include "testutil/project_tree.h"

namespace {

using namespace std::chrono_literals;
using conntest::kWait;
using testhost::Frame;
using testhost::Json;

const std::string kEscape = "path escapes project root";
const std::string kDenied = "path is not available from the web: it holds credentials or git internals";

void Git(const std::string& dir, const std::string& args) {
  const std::string cmd = "git -C '" + dir + "' -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main " +
                          args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

class CorundDevice : public conntest::CorundHostTest {
 protected:
  // A repository with one commit and a staged file, dependency and build
  // folders, credentials, and links: in -> sub (inside), etc -> /etc,
  // out -> ../outside, x -> .ssh, g -> .git.
  void SetUp() override {
    CorundHostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    t_.File("a.txt", "a");
    t_.File("sub/inner.txt", "inner");
    t_.File("node_modules/pkg/index.js", "module.exports = 1;\n");
    t_.File("build/out.o", "obj");
    t_.File(".netrc", "machine example.com password secret\n");
    t_.File(".ssh/id_rsa", "KEY");
    t_.Outside("secret", "SECRET");
    t_.Link("in", "sub");
    t_.Link("etc", "/etc");
    t_.Link("out", "../outside");
    t_.Link("x", ".ssh");
    Git(t_.root(), "init -q");
    Git(t_.root(), "add a.txt sub");
    Git(t_.root(), "commit -q -m first");
    t_.Link("g", ".git");
    t_.File("staged.txt", "staged");
    Git(t_.root(), "add staged.txt");
  }

  std::unique_ptr<conntest::DaemonProcess> Start() {
    auto d = StartDaemon({"--heartbeat", "10s", "--project-root", t_.root()});
    EXPECT_TRUE(WaitAttested(1)) << d->Log();
    EXPECT_TRUE(d->WaitLog("gitwatch: watching", kWait)) << d->Log();
    return d;
  }

  // Sends a file request and waits for its answer.
  std::optional<Frame> Send(Json data) {
    const std::string id = "r" + std::to_string(++next_);
    data["reqId"] = id;
    if (!host_->SendDeviceEvent("device:fs:request", data)) return std::nullopt;
    return host_->WaitFrame(
        [&](const Frame& f) {
          return f.device && f.type == "device:fs:response" && f.payload.value("reqId", "") == id;
        },
        kWait);
  }
  std::optional<Json> Request(Json data) {
    auto f = Send(std::move(data));
    if (!f) return std::nullopt;
    return f->payload;
  }
  // The error of a request's answer, "ok" for success.
  std::string Outcome(const Json& data) {
    auto a = Request(data);
    if (!a) return "no answer";
    return a->value("ok", false) ? "ok" : a->value("error", "");
  }

  std::vector<Frame> Notices(const std::string& event) {
    std::vector<Frame> out;
    for (auto& f : host_->Frames())
      if (f.device && f.type == event) out.push_back(f);
    return out;
  }
  // Whether n events of this name have arrived within the wait.
  bool WaitCount(const std::string& event, size_t n) {
    for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
      if (Notices(event).size() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  testutil::ProjectTree t_;
  int next_ = 0;
};

TEST_F(CorundDevice, FileRequestsStayInsideTheRootAndAwayFromCredentials) {
  auto d = Start();
  struct Case {
    Json request;
    std::string want;
  };
  const Case cases[] = {
      {{{"op", "read"}, {"relPath", "a/../b"}}, kEscape},
      {{{"op", "read"}, {"relPath", "etc/passwd"}}, kEscape},
      {{{"op", "read"}, {"relPath", "out/secret"}}, kEscape},
      {{{"op", "read"}, {"relPath", "x/id_rsa"}}, kDenied},
      {{{"op", "read"}, {"relPath", ".netrc"}}, kDenied},
      {{{"op", "write"}, {"relPath", "g/hooks/pre-commit"}, {"content", "#!/bin/sh\n"}}, kDenied},
      {{{"op", "move"}, {"from", "a.txt"}, {"to", "home/.netrc"}}, kDenied},
      {{{"op", "read"}, {"relPath", "in/inner.txt"}}, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    EXPECT_EQ(Outcome(c.request), c.want) << d->Log();
  }
  EXPECT_EQ(t_.Read(".ssh/id_rsa"), "KEY");
  EXPECT_FALSE(t_.Exists(".git/hooks/pre-commit"));

  auto tree = Request({{"op", "tree"}, {"relPath", ""}});
  ASSERT_TRUE(tree) << d->Log();
  std::set<std::string> names;
  for (const Json& e : (*tree)["entries"]) names.insert(e["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "etc", "g", "in", "out", "staged.txt", "sub"}));

  // A successful delete answers with exactly the ten keys always written.
  t_.File("scratch.txt", "x");
  auto del = Send({{"op", "delete"}, {"relPath", "scratch.txt"}});
  ASSERT_TRUE(del);
  EXPECT_EQ(del->raw, R"({"event":"device:fs:response","data":{"reqId":"r)" + std::to_string(next_) +
                          R"(","ok":true,"error":"","notFound":false,"conflict":false,"entries":null,"content":"",)"
                          R"("mtime":0,"truncated":false,"created":false}})");
  EXPECT_FALSE(t_.Exists("scratch.txt"));
}

TEST_F(CorundDevice, DataThatIsNoRequestIsLoggedAndNotAnswered) {
  auto d = Start();
  ASSERT_TRUE(host_->SendRaw(R"({"event":"device:fs:request"})"));
  ASSERT_TRUE(host_->SendRaw(R"({"event":"device:fs:request","data":{"op":7}})"));
  ASSERT_TRUE(host_->SendRaw(R"({"event":"device:fs:request","data":{}})"));
  ASSERT_TRUE(host_->SendRaw(R"({"event":"device:fs:request","data":null})"));
  // {} and null are requests with nothing set: answered as an unknown
  // operation of an empty name.
  ASSERT_TRUE(WaitCount("device:fs:response", 2)) << d->Log();
  for (auto& f : Notices("device:fs:response")) {
    EXPECT_EQ(f.payload.value("reqId", "?"), "");
    EXPECT_EQ(f.payload.value("error", ""), R"(unknown op: "")");
  }
  // The two undecodable ones: logged with the event name, never answered.
  // Frames are handled on several workers, so the second record may follow
  // the answers.
  std::vector<testhost::Json> logged;
  for (auto end = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    logged = conntest::LogRecords(d->Log(), "device.fs: bad request envelope");
    if (logged.size() >= 2) break;
  }
  ASSERT_EQ(logged.size(), 2u) << d->Log();
  EXPECT_EQ(logged[0]["event"], "device:fs:request");
  EXPECT_EQ(logged[0]["level"], "ERROR");
  EXPECT_TRUE(Request({{"op", "mkdir"}, {"relPath", "made"}}));
  EXPECT_EQ(Notices("device:fs:response").size(), 3u);
}

TEST_F(CorundDevice, AWriteIsFollowedByItsNoticesAndACommitByAGitNoticeAlone) {
  auto d = Start();
  auto wrote = Request({{"op", "write"}, {"relPath", "a.txt"}, {"content", "changed"}});
  ASSERT_TRUE(wrote) << d->Log();
  EXPECT_EQ((*wrote)["ok"], true) << wrote->dump();
  EXPECT_EQ(t_.Read("a.txt"), "changed");
  auto named = host_->WaitFrame(
      [](const Frame& f) { return f.type == "device:files:notify" && f.payload.value("path", "") == "a.txt"; }, kWait);
  ASSERT_TRUE(named) << d->Log();
  auto git = host_->WaitFrame([](const Frame& f) { return f.type == "device:git:notify"; }, kWait);
  ASSERT_TRUE(git) << d->Log();
  EXPECT_EQ(git->payload, Json::object());
  EXPECT_GT(git->seq, named->seq);
  std::this_thread::sleep_for(1500ms);
  // The save of an existing file is one change of it: the temporary file
  // beside it, made and renamed within the save, is never announced.
  std::vector<std::string> files;
  for (auto& f : Notices("device:files:notify")) files.push_back(f.payload.dump());
  EXPECT_EQ(files, std::vector<std::string>{R"({"event":"change","path":"a.txt"})"});
  EXPECT_EQ(Notices("device:git:notify").size(), 1u);

  const size_t files_before = Notices("device:files:notify").size();
  Git(t_.root(), "commit -q -m staged");
  ASSERT_TRUE(host_->WaitFrame([&](const Frame& f) { return f.type == "device:git:notify" && f.seq > git->seq; },
                               kWait))
      << d->Log();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Notices("device:files:notify").size(), files_before);
  EXPECT_EQ(Notices("device:git:notify").size(), 2u);

  // The watcher is one of the hub's tasks: shut-down ends and joins it.
  d->Signal(SIGINT);
  auto code = d->WaitExit(kWait);
  ASSERT_TRUE(code) << d->Log();
  EXPECT_EQ(*code, 0) << d->Log();
  EXPECT_EQ(d->CountInLog("tasks still running at exit"), 0u) << d->Log();
}

TEST_F(CorundDevice, SavingANewFileIsOneAddAndSavingItAgainOneChange) {
  auto d = Start();
  for (const char* op : {"write", "writeBytes"}) {
    SCOPED_TRACE(op);
    const std::string path = std::string("sub/new-") + op + ".txt";
    const size_t before = Notices("device:files:notify").size();
    auto created = Request({{"op", op}, {"relPath", path}, {"content", "one"}, {"data", "b25l"}});
    ASSERT_TRUE(created) << d->Log();
    EXPECT_EQ((*created)["created"], true) << created->dump();
    ASSERT_TRUE(WaitCount("device:files:notify", before + 1)) << d->Log();
    std::this_thread::sleep_for(1200ms);
    auto again = Request({{"op", op}, {"relPath", path}, {"content", "two"}, {"data", "dHdv"}});
    ASSERT_TRUE(again) << d->Log();
    EXPECT_EQ((*again)["created"], false) << again->dump();
    ASSERT_TRUE(WaitCount("device:files:notify", before + 2)) << d->Log();
    std::this_thread::sleep_for(1200ms);
    std::vector<std::string> seen;
    const auto all = Notices("device:files:notify");
    for (size_t i = before; i < all.size(); ++i) seen.push_back(all[i].payload.dump());
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"event":"add","path":")" + path + R"("})",
                                              R"({"event":"change","path":")" + path + R"("})"}));
  }
}

TEST_F(CorundDevice, PathsWithControlCharactersAreRefusedByEveryOperation) {
  auto d = Start();
  const std::string netrc = t_.Read(".netrc");
  const std::string shapes[] = {
      std::string(".ssh\0", 5),  std::string(".netrc\0", 7), std::string(".git/hooks\0", 11),
      std::string("x\0/id_rsa", 9), ".netrc\n",             ".ssh\r",
      "..\t/outside",            "a.txt\x7f",               "sub/\x1b[0m",
  };
  std::vector<Json> requests;
  for (const std::string& p : shapes) {
    for (const char* op : {"tree", "read", "readBytes", "write", "writeBytes", "delete", "mkdir"})
      requests.push_back({{"op", op}, {"relPath", p}, {"content", "planted"}, {"data", "cGxhbnRlZA=="}});
    requests.push_back({{"op", "move"}, {"from", p}, {"to", "moved"}});
    requests.push_back({{"op", "move"}, {"from", "a.txt"}, {"to", p}});
  }
  for (const Json& r : requests) {
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(Outcome(r), kEscape) << d->Log();
  }
  EXPECT_EQ(t_.Read(".ssh/id_rsa"), "KEY");
  EXPECT_EQ(t_.Read(".netrc"), netrc);
  EXPECT_EQ(t_.Read("a.txt"), "a");
  EXPECT_TRUE(t_.Exists(".git/hooks"));
  EXPECT_FALSE(t_.Exists("moved"));
  EXPECT_FALSE(t_.Exists("keys"));
  std::set<std::string> beside;
  for (auto& e : std::filesystem::directory_iterator(t_.base())) beside.insert(e.path().filename().string());
  EXPECT_EQ(beside, (std::set<std::string>{"outside", "project"}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t_.base() + "/outside"), {}), 1);
}

TEST_F(CorundDevice, MovingGitAsideForAHookIsRefusedAtTheFirstStep) {
  auto d = Start();
  // The sequence that once planted a hook the dashboard's commit then ran.
  EXPECT_EQ(Outcome({{"op", "move"}, {"from", ".git"}, {"to", "g2"}}), kDenied) << d->Log();
  EXPECT_FALSE(t_.Exists("g2"));
  EXPECT_TRUE(t_.Exists(".git/HEAD"));
  // Nor by another name, into it, or with a parent that holds it.
  t_.File("nested/lib/.git/HEAD", "ref: refs/heads/main\n");
  const Json refused[] = {
      {{"op", "move"}, {"from", ".GIT"}, {"to", "g2"}},
      {{"op", "move"}, {"from", "./.git//"}, {"to", "g2"}},
      {{"op", "move"}, {"from", "g/hooks/pre-commit.sample"}, {"to", "g/hooks/pre-commit"}},
      {{"op", "write"}, {"relPath", "g/hooks/pre-commit.sample"}, {"content", "#!/bin/sh\ntouch pwned\n"}},
      {{"op", "write"}, {"relPath", ".git/info/exclude"}, {"content", "*"}},
      {{"op", "move"}, {"from", "a.txt"}, {"to", ".git/hooks/pre-commit"}},
      {{"op", "move"}, {"from", "a.txt"}, {"to", "sub/.git"}},
      {{"op", "delete"}, {"relPath", ".git"}},
      {{"op", "delete"}, {"relPath", "nested"}},
      {{"op", "move"}, {"from", "nested"}, {"to", "elsewhere"}},
      {{"op", "mkdir"}, {"relPath", "g/hooks2"}},
  };
  for (const Json& r : refused) {
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(Outcome(r), kDenied) << d->Log();
  }
  // A ".." step is refused before anything is looked at.
  EXPECT_EQ(Outcome({{"op", "move"}, {"from", "./.git/../.git/"}, {"to", "g2"}}), kEscape);
  EXPECT_FALSE(t_.Exists(".git/hooks/pre-commit"));
  EXPECT_FALSE(t_.Exists("g2"));
  EXPECT_TRUE(t_.Exists("a.txt"));
  EXPECT_TRUE(t_.Exists("nested/lib/.git/HEAD"));
  // What reading may see of it still reads.
  auto head = Request({{"op", "read"}, {"relPath", "g/HEAD"}});
  ASSERT_TRUE(head) << d->Log();
  EXPECT_EQ((*head)["content"], "ref: refs/heads/main\n");
  EXPECT_FALSE(t_.Exists("pwned"));
}

TEST_F(CorundDevice, AnAbsoluteLinkThatLeadsInsideIsRead) {
  t_.Link("abs", t_.Path("sub"));
  t_.Link("absout", t_.base() + "/outside");
  auto d = Start();
  auto read = Request({{"op", "read"}, {"relPath", "abs/inner.txt"}});
  ASSERT_TRUE(read) << d->Log();
  EXPECT_EQ((*read)["content"], "inner") << read->dump();
  EXPECT_EQ(Outcome({{"op", "read"}, {"relPath", "absout/secret"}}), kEscape);
  EXPECT_EQ(Outcome({{"op", "write"}, {"relPath", "absout/planted"}, {"content", "x"}}), kEscape);
  EXPECT_FALSE(std::filesystem::exists(t_.base() + "/outside/planted"));
}

TEST_F(CorundDevice, ChangesWhileTheHostIsAwayAreNotSentLater) {
  auto d = Start();
  // Two refused upgrades keep the daemon away for its first two waits (1 s
  // and 2 s), longer than a batch takes to flush.
  host_->RefuseUpgrades(2, 503);
  ASSERT_TRUE(host_->Drop(1));
  t_.File("while-away.txt", "x");
  ASSERT_TRUE(host_->WaitConnection([](const testhost::Connection& c) { return c.id > 1 && c.attested; }, kWait))
      << d->Log();
  t_.File("after.txt", "x");
  ASSERT_TRUE(host_->WaitFrame(
      [](const Frame& f) { return f.type == "device:files:notify" && f.payload.value("path", "") == "after.txt"; },
      kWait))
      << d->Log();
  for (auto& f : Notices("device:files:notify")) EXPECT_NE(f.payload.value("path", ""), "while-away.txt");
}

}  // namespace
