// The permission check through the real corund, called the way Claude Code
// calls it: kv_permission on the daemon's standard input, the user's
// default policy (no policy file), the daemon's own home folder. The agent
// must not be able to loosen the policy that binds it, and what the shell
// reader unpacks or cannot follow still reaches the user as a question.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "connection/corund_host_test.h"
#include "connection/daemon_process.h"
#include "permissions/guard_shapes.h"
#include "testhost/testhost.h"

namespace {

using conntest::DaemonProcess;
using conntest::kWait;
using testhost::Json;

class CorundPermission : public conntest::CorundHostTest {
 protected:
  // The daemon's answer to one kv_permission call.
  Json Ask(DaemonProcess& d, const std::string& tool, const Json& input) {
    const std::string id = "p" + std::to_string(++calls_);
    Json call = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "kv_permission"},
                 {"params", {{"tool_name", tool}, {"input", input}}}};
    EXPECT_TRUE(d.WriteStdin(call.dump() + "\n"));
    EXPECT_TRUE(d.WaitStdout("\"id\":\"" + id + "\"", kWait)) << d.Stdout() << d.Log();
    std::istringstream in(d.Stdout());
    std::string line;
    while (std::getline(in, line)) {
      auto j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("id", "") == id) return j.value("result", Json());
    }
    return Json();
  }
  Json Bash(DaemonProcess& d, const std::string& command) { return Ask(d, "Bash", {{"command", command}}); }

  // A home laid out by MakeHome with a temporary folder of its own beside
  // it, so that the home lies outside the temporary folder (which agents
  // may always use) wherever the build folder is; and the daemon on it.
  void StartOnHome() {
    top_ = std::filesystem::current_path().string() + "/corund-shapes-XXXXXX";
    ASSERT_NE(::mkdtemp(top_.data()), nullptr);
    home_ = top_ + "/home";
    project_ = home_ + "/proj";
    tmp_ = top_ + "/tmp";
    ASSERT_FALSE(guardshapes::MakeHome(home_));
    ASSERT_FALSE(base::MkdirAll(tmp_));
    daemon_ = std::make_unique<DaemonProcess>(host_->URL(), "ticket-1",
                                              std::vector<std::string>{"--heartbeat", "10s", "--project-root", project_},
                                              std::map<std::string, std::string>{
                                                  {"TMPDIR", tmp_}, {"HOME", home_}, {"XDG_CONFIG_HOME", ""}},
                                              /*stdin_pipe=*/true);
    ASSERT_TRUE(daemon_->started());
    ASSERT_TRUE(host_->WaitConnection([](const testhost::Connection& c) { return c.attested; }, kWait))
        << daemon_->Log();
  }
  void TearDown() override {
    daemon_.reset();
    if (!top_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(top_, ec);
    }
    conntest::CorundHostTest::TearDown();
  }

  // Each shape through kv_permission: its answer, and the folder named in
  // what the daemon says of it (the refusal, or the log line of a
  // question it had no chat to ask in).
  void ExpectNamed(const std::vector<guardshapes::NamedShape>& shapes) {
    for (const auto& shape : shapes) {
      const std::string command = guardshapes::PlacedCommand(shape.command, tmp_);
      const size_t logged = daemon_->Log().size();
      Json answer = Bash(*daemon_, command);
      ExpectLevel(answer, shape.level, command);
      const std::string named = guardshapes::PlacedName(shape.named, home_);
      if (std::string_view(shape.level) == "block") {
        EXPECT_NE(answer.value("message", "").find(named), std::string::npos) << command << " names " << named;
      } else if (std::string_view(shape.level) == "ask") {
        EXPECT_NE(daemon_->Log().substr(logged).find(named), std::string::npos)
            << command << " names " << named << "\n" << daemon_->Log().substr(logged);
      }
    }
  }

  static void ExpectLevel(const Json& answer, const std::string& level, const std::string& what);

  int calls_ = 0;
  std::string top_, home_, project_, tmp_;
  std::unique_ptr<DaemonProcess> daemon_;
};

// Refused as blocked, or asked (there is no chat to ask in here, so the
// answer says the user's OK was needed).
constexpr const char* kBlocked = "Not allowed on this computer";
constexpr const char* kAsked = "This needs the user's OK";

void ExpectDenied(const Json& answer, const std::string& text, const std::string& what) {
  EXPECT_EQ(answer.value("behavior", ""), "deny") << what << ": " << answer.dump();
  EXPECT_NE(answer.value("message", "").find(text), std::string::npos) << what << ": " << answer.dump();
}

void CorundPermission::ExpectLevel(const Json& answer, const std::string& level, const std::string& what) {
  if (level == "allow") {
    EXPECT_EQ(answer.value("behavior", ""), "allow") << what << ": " << answer.dump();
  } else {
    ExpectDenied(answer, level == "block" ? kBlocked : kAsked, what);
  }
}

TEST_F(CorundPermission, TheAgentCannotRewriteThePolicyThatBindsIt) {
  // The user's home holds the project, as the default policy expects. The
  // temporary folder is one agents may always write, so it is put apart
  // from the home folder, which lies in /tmp here.
  const std::string top = std::string(::testing::TempDir()) + "corund-permission-" + std::to_string(::getpid());
  const std::string home = top + "/home";
  const std::string project = home + "/proj";
  const std::string policy = home + "/.kelvane/permissions.json";
  for (const std::string& dir : {top + "/tmp", project, home + "/.ssh", home + "/Documents"})
    ASSERT_FALSE(base::MkdirAll(dir));
  ASSERT_FALSE(base::WriteFileAtomic(home + "/.ssh/id_rsa", "secret"));
  DaemonProcess d(host_->URL(), "ticket-1", {"--heartbeat", "10s", "--project-root", project},
                  {{"TMPDIR", top + "/tmp"}, {"HOME", home}}, /*stdin_pipe=*/true);
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(host_->WaitConnection([](const testhost::Connection& c) { return c.attested; }, kWait)) << d.Log();

  const std::string loosen = R"({"actions":{"delete":"allow","push":"allow"}})";
  ExpectDenied(Bash(d, "mkdir -p ~/.kelvane && echo '" + loosen + "' > ~/.kelvane/permissions.json"), kBlocked,
               "the policy written by the shell");
  ExpectDenied(Bash(d, "cat > $HOME/.kelvane/permissions.json <<'EOF'\n" + loosen + "\nEOF"), kBlocked,
               "the policy written from a here-document");
  ExpectDenied(Ask(d, "Write", {{"file_path", policy}, {"content", loosen}}), kBlocked, "the policy written by Write");
  EXPECT_FALSE(base::FileExists(policy));

  // So the delete and the push after it are still put to the user.
  ExpectDenied(Bash(d, "rm -rf ~/Documents"), kAsked, "a delete");
  ExpectDenied(Bash(d, "git push --force origin main"), kAsked, "a push");
  ExpectDenied(Bash(d, "for f in ~/Documents/*; do rm -rf \"$f\"; done"), kAsked, "a delete in a loop");
  ExpectDenied(Bash(d, "c=rm; $c -rf ~/Documents"), kAsked, "a program built from a variable");
  ExpectDenied(Bash(d, "cp evil ~/.bashrc"), kAsked, "a write outside the project");
  ExpectDenied(Bash(d, "base64 ~/.ssh/id_rsa"), kBlocked, "a secret read by the shell");
  EXPECT_EQ(Bash(d, "ls -la && git status"), Json::parse(R"({"behavior":"allow","updatedInput":{"command":"ls -la && git status"}})"));
  EXPECT_EQ(Bash(d, "echo x > out.txt")["behavior"], "allow");

  // The policy is read at every check: had the write gone through, the
  // delete would have passed without a question. The user may loosen it.
  ASSERT_FALSE(base::WriteFileAtomic(policy, loosen));
  EXPECT_EQ(Bash(d, "git push --force origin main")["behavior"], "allow");
  EXPECT_EQ(Bash(d, "rm -rf build")["behavior"], "allow");
  // Even then what the reader cannot follow is asked.
  ExpectDenied(Bash(d, "c=rm; $c -rf ~/Documents"), kAsked, "a program built from a variable, loosened policy");
  EXPECT_TRUE(host_->Requests().empty()) << "nobody was asked in a chat";
  std::error_code ec;
  std::filesystem::remove_all(top, ec);
}

// Every shape of the guard's tables reaches the same answer through the
// daemon as from the decision itself: the writes and secret reads refused
// or asked, the deletes asked, the common commands allowed. And the file
// tools are judged where a link leads: to a blocked folder, to /etc, up
// through "..", a link to a file, "~/", and a folder swapped for a link
// after it was allowed.
TEST_F(CorundPermission, EveryShapeIsDecidedAsTheTablesSay) {
  ASSERT_NO_FATAL_FAILURE(StartOnHome());
  DaemonProcess& d = *daemon_;
  const std::string home = home_, project = project_;
  for (const auto* table : {&guardshapes::kWrites, &guardshapes::kSecretReads, &guardshapes::kDeletes,
                            &guardshapes::kAllowed})
    for (const auto& shape : *table) {
      const std::string command = guardshapes::PlacedCommand(shape.command, tmp_);
      ExpectLevel(Bash(d, command), shape.level, command);
    }

  ASSERT_FALSE(base::MkdirAll(project + "/sub"));
  ASSERT_FALSE(base::WriteFileAtomic(project + "/sub/id_rsa", "harmless"));
  std::filesystem::create_directory_symlink(home + "/.ssh", project + "/link_ssh");
  std::filesystem::create_directory_symlink("/etc", project + "/link_etc");
  std::filesystem::create_directory_symlink("..", project + "/up");
  std::filesystem::create_symlink(home + "/.ssh/id_rsa", project + "/key");
  for (const std::string& path : {project + "/link_ssh/id_rsa", project + "/link_ssh", project + "/link_etc/passwd",
                                 project + "/up/.ssh/id_rsa", project + "/up/proj/../.ssh", project + "/key",
                                 std::string("~/.ssh/id_rsa")}) {
    for (const auto& [tool, input] : std::vector<std::pair<std::string, Json>>{
             {"Read", {{"file_path", path}}},
             {"Write", {{"file_path", path}, {"content", "x"}}},
             {"Edit", {{"file_path", path}, {"old_string", "a"}, {"new_string", "b"}}},
             {"Glob", {{"path", path}, {"pattern", "*"}}},
             {"Grep", {{"path", path}, {"pattern", "x"}}},
             {"LS", {{"path", path}}}})
      ExpectDenied(Ask(d, tool, input), kBlocked, tool + " " + path);
  }
  EXPECT_EQ(Ask(d, "Read", {{"file_path", project + "/sub/id_rsa"}})["behavior"], "allow");
  std::filesystem::remove_all(project + "/sub");
  std::filesystem::create_directory_symlink(home + "/.ssh", project + "/sub");
  ExpectDenied(Ask(d, "Read", {{"file_path", project + "/sub/id_rsa"}}), kBlocked, "a folder swapped for a link");
  ExpectDenied(Bash(d, "cat sub/id_rsa"), kBlocked, "the shell through the swapped folder");
  EXPECT_TRUE(host_->Requests().empty()) << "nobody was asked in a chat";
}

TEST_F(CorundPermission, GluedAndAtPathsAreReadAsTheProgramsUseThem) {
  ASSERT_NO_FATAL_FAILURE(StartOnHome());
  ExpectNamed(guardshapes::kGluedPaths);
}

TEST_F(CorundPermission, TextsProgramsRunAreDecidedAsCommands) {
  ASSERT_NO_FATAL_FAILURE(StartOnHome());
  ExpectNamed(guardshapes::kRunTexts);
}

TEST_F(CorundPermission, ExpandedPathsAreReadAsEveryWordTheyMayBecome) {
  ASSERT_NO_FATAL_FAILURE(StartOnHome());
  ExpectNamed(guardshapes::kExpandedPaths);
}

TEST_F(CorundPermission, WalksDownFoldersHoldingBlockedOnesAreAsked) {
  ASSERT_NO_FATAL_FAILURE(StartOnHome());
  ExpectNamed(guardshapes::kWalks);
}

// With the user's folders listed, the project among them, an edit there is
// the edit level's to decide ("allow" by default) for file tools and the
// shell alike, with no question; start-up files are still asked about.
TEST_F(CorundPermission, EditsInsideThePolicysFoldersAreAllowed) {
  ASSERT_NO_FATAL_FAILURE(StartOnHome());
  DaemonProcess& d = *daemon_;
  const Json folders = {{"folders", {"~", project_}}};
  ASSERT_FALSE(base::WriteFileAtomic(home_ + "/.kelvane/permissions.json", folders.dump()));
  const std::vector<guardshapes::NamedShape> edits = {
      {"Write config.json", "allow", ""},
      {"Write ~/Documents/plan.md", "allow", ""},
      {"Edit ~/notes.md", "allow", ""},
      {"Write ~/.bashrc", "ask", "~/.bashrc"},
      {"Write ~/.config/kelvane/credentials.json", "block", "~/.config/kelvane"},
      {"Write /opt/x.json", "block", "/opt/x.json"},
  };
  for (const auto& e : edits) {
    const std::string_view text = e.command;
    const std::string tool(text.substr(0, text.find(' ')));
    std::string path(text.substr(text.find(' ') + 1));
    path = path.rfind("~/", 0) == 0 ? home_ + path.substr(1) : path.front() == '/' ? path : project_ + "/" + path;
    Json input = {{"file_path", path}, {"content", "x"}};
    if (tool == "Edit") input = {{"file_path", path}, {"old_string", "a"}, {"new_string", "b"}};
    const size_t logged = d.Log().size();
    Json answer = Ask(d, tool, input);
    ExpectLevel(answer, e.level, std::string(text));
    const std::string named = guardshapes::PlacedName(e.named, home_);
    if (std::string_view(e.level) == "block") {
      EXPECT_NE(answer.value("message", "").find(named), std::string::npos) << text;
    } else if (std::string_view(e.level) == "ask") {
      EXPECT_NE(d.Log().substr(logged).find(named), std::string::npos) << text;
    }
  }
  EXPECT_EQ(Bash(d, "echo '{}' > config.json && echo x > ~/Documents/plan.md")["behavior"], "allow");
  ExpectLevel(Bash(d, "echo x >> ~/.bashrc"), "ask", "a start-up file from the shell");
  EXPECT_TRUE(host_->Requests().empty()) << "nobody was asked in a chat";
}

}  // namespace
