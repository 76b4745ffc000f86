// The tools answered on this computer: Claude Code's permission prompt
// (allow or deny from the hub's permission check, never an error) and the
// Files card (path checks, the card post, the link).
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "chatbridge/files_card.h"
#include "chatbridge/tool_test_util.h"
#include "daemon/invocation.h"

namespace chatbridge {
namespace {

using base::json::Value;
using testing::J;
using testing::kOwnChannel;
using testhost::Response;

class LocalTools : public testing::ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    home_ = base::JoinPath(base::TempDir(), "chat-local-tools-" + std::to_string(::getpid()));
    root_ = base::JoinPath(home_, "proj");
    ASSERT_FALSE(base::MkdirAll(base::JoinPath(root_, "docs")));
    ASSERT_FALSE(base::MkdirAll(base::JoinPath(root_, ".git")));
    ASSERT_FALSE(base::WriteFileAtomic(base::JoinPath(root_, "docs/a b.md"), "x"));
    ASSERT_FALSE(base::WriteFileAtomic(base::JoinPath(root_, ".git/config"), "x"));
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    d_.ProjectRoot = root_;
    d_.Label = "desk";
    d_.Server = "srv-1";
    d_.SessionID.Store("sess-1");
    d_.Runs().Invocations = std::make_unique<corund::daemon::InvocationRegistry>(
        [] { return corund::daemon::HostView{}; }, nullptr);
    host_->Script("POST", "/api/chat/channels/{channel}/messages/agent", Response::Json(200, {{"id", "m1"}}));
  }
  void TearDown() override {
    ::setenv("HOME", saved_home_.c_str(), 1);
    std::filesystem::remove_all(home_);
  }

  std::string home_, root_, saved_home_;
};

TEST_F(LocalTools, PermissionAnswersAllowOrDenyFromThePolicy) {
  const std::string key = home_ + "/.ssh/id_ed25519";
  struct Case {
    std::string name;
    Value args;
    Value want;             // the whole answer, when it is fixed
    std::string deny_part;  // else: a deny whose message holds this
  };
  const Case cases[] = {
      {"a tool the rules do not cover", J(R"({"tool_name":"TodoWrite","input":{"todos":[{"n":1.50}]}})"),
       J(R"({"behavior":"allow","updatedInput":{"todos":[{"n":1.5}]}})"), ""},
      {"shell call without a command", J(R"({"tool_name":"Bash"})"),
       J(R"({"behavior":"allow","updatedInput":{}})"), ""},
      {"a shell by its name's ending, blank command", J(R"({"tool_name":"MyShell","input":{"command":""}})"),
       J(R"({"behavior":"allow","updatedInput":{"command":""}})"), ""},
      {"input that is not an object", J(R"({"tool_name":"Bash","input":"ls"})"),
       J(R"({"behavior":"allow","updatedInput":{}})"), ""},
      {"allowed command", J(R"({"tool_name":"Bash","input":{"command":"ls -la"},"tool_use_id":"t1"})"),
       J(R"({"behavior":"allow","updatedInput":{"command":"ls -la"}})"), ""},
      {"write into a blocked folder", Value{{"tool_name", "Write"}, {"input", {{"file_path", key}, {"content", "k"}}}},
       Value(), "Not allowed on this computer: " + key},
      {"needs a question, no chat to ask in", J(R"({"tool_name":"Bash","input":{"command":"git push"}})"), Value(),
       "there is no chat to ask in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = CallTool(&d_, "kv_permission", c.args, nullptr);
    ASSERT_FALSE(out.Error) << out.Error->String();
    Value got = J(out.Text);
    if (c.deny_part.empty()) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_EQ(got["behavior"], "deny");
      ASSERT_TRUE(got["message"].is_string());
      EXPECT_NE(got["message"].get<std::string>().find(c.deny_part), std::string::npos) << got.dump();
      EXPECT_EQ(got.size(), 2u);
    }
  }
  EXPECT_TRUE(host_->Requests().empty());  // nobody was asked in a chat
}

TEST_F(LocalTools, OpenInFilesRefusesWhatItCannotShow) {
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"../x", "../x is outside this session's folder (" + root_ + "); the Files page shows only that folder"},
      {"docs/../docs", "docs/../docs is outside this session's folder (" + root_ + "); the Files page shows only that folder"},
      {"/etc", "/etc is outside this session's folder (" + root_ + "); the Files page shows only that folder"},
      {"docs/missing.md", "docs/missing.md does not exist on this computer"},
      {" .git/config ", ".git/config holds credentials or git internals and is not shown in Files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto out = Call("kv_open_in_files", Value{{"path", c.path}});
    ASSERT_TRUE(out.Error);
    EXPECT_EQ(out.Error->Code, -32602);
    EXPECT_EQ(out.Error->Message, "invalid params");
    EXPECT_EQ(out.Error->Data.text, base::json::Marshal(c.want));
  }
  EXPECT_TRUE(host_->Requests().empty());

  // Without a run's channel, agent and host there is no chat to post in.
  auto bare = inv_;
  bare.GlobalAgentID = "";
  auto out = CallTool(&d_, "kv_open_in_files", Value::object(), &bare);
  ASSERT_TRUE(out.Error);
  EXPECT_EQ(out.Error->Code, -32603);
  EXPECT_EQ(out.Error->Data.text, R"x("kv_open_in_files needs a chat invocation (channel, agent, host)")x");
  EXPECT_EQ(CallTool(nullptr, "kv_open_in_files", Value::object(), &inv_).Error->Data.text,
            R"("daemon not available")");

  d_.ProjectRoot = root_ + "/gone";
  EXPECT_EQ(Call("kv_open_in_files", Value::object()).Error->Data.text,
            R"("the session folder does not exist on this computer")");
}

TEST_F(LocalTools, OpenInFilesPostsTheCardAndLinksToIt) {
  auto out = Call("kv_open_in_files", Value{{"path", root_ + "/docs/a b.md"}});
  ASSERT_FALSE(out.Error) << out.Error->String();
  EXPECT_EQ(J(out.Text),
            J(base::Sprintf(R"({"kind":"file","link":"/files?channel=%s&computer=sess-1&path=docs%%2Fa+b.md&server=srv-1&view=chat",)"
                            R"("note":"The user's dashboard moves to this folder in Files when they have the chat open; )"
                            R"(the card in the chat opens it too. Say in one line what you opened.",)"
                            R"("opened":true,"path":"docs/a b.md"})",
                            kOwnChannel)));
  auto reqs = RequestsTo("/api/chat/channels/" + kOwnChannel + "/messages/agent");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].headers.count("x-session-cookie"), 0u);  // the card post carries none
  Value body = J(reqs[0].body);
  EXPECT_EQ(body["global_agent_id"], "agent-1");
  EXPECT_EQ(body["agent_run_id"], "run-1");
  EXPECT_EQ(body["content"],
            "<zt_open_files>{\"path\":\"docs/a b.md\",\"kind\":\"file\",\"name\":\"a b.md\",\"computer\":\"sess-1\","
            "\"label\":\"desk\",\"server\":\"srv-1\",\"channel\":\"" + kOwnChannel + "\"}</zt_open_files>");

  // The project root itself: a folder named after the daemon, no path in the link.
  auto root = Call("kv_open_in_files", Value{{"path", "  "}});
  ASSERT_FALSE(root.Error);
  EXPECT_EQ(J(root.Text)["kind"], "dir");
  EXPECT_EQ(J(root.Text)["link"], "/files?channel=" + kOwnChannel + "&computer=sess-1&server=srv-1&view=chat");
  EXPECT_EQ(J(RequestsTo("/api/chat/channels/" + kOwnChannel + "/messages/agent").back().body)["content"],
            "<zt_open_files>{\"path\":\"\",\"kind\":\"dir\",\"name\":\"desk\",\"computer\":\"sess-1\","
            "\"label\":\"desk\",\"server\":\"srv-1\",\"channel\":\"" + kOwnChannel + "\"}</zt_open_files>");
}

TEST_F(LocalTools, RefusedCardPostNamesStatusAndBody) {
  host_->Script("POST", "/api/chat/channels/{channel}/messages/agent",
                Response::Text(403, "  " + std::string(5000, 'n') + "  "));
  auto out = Call("kv_open_in_files", Value{{"path", "docs"}});
  ASSERT_TRUE(out.Error);
  EXPECT_EQ(out.Error->Code, -32603);
  EXPECT_EQ(out.Error->Message, "internal");
  EXPECT_EQ(out.Error->Data.text,
            base::json::Marshal("could not post the Files card: status 403: " + std::string(4094, 'n')));
}

// Links in the project are followed before either tool decides: a path
// through a link is judged by where it really leads, by the permission
// check's folder rules as by the Files card's root check.
TEST_F(LocalTools, LinksAreJudgedByWhereTheyLead) {
  ASSERT_FALSE(base::MkdirAll(home_ + "/.ssh"));
  ASSERT_FALSE(base::WriteFileAtomic(home_ + "/.ssh/id_rsa", "secret"));
  ASSERT_FALSE(base::MkdirAll(root_ + "/sub"));
  ASSERT_FALSE(base::WriteFileAtomic(root_ + "/sub/id_rsa", "harmless"));
  std::filesystem::create_directory_symlink(home_ + "/.ssh", root_ + "/link_ssh");
  std::filesystem::create_directory_symlink("/etc", root_ + "/link_etc");
  std::filesystem::create_directory_symlink("..", root_ + "/up");
  std::filesystem::create_symlink(home_ + "/.ssh/id_rsa", root_ + "/key");

  auto permission = [&](const std::string& tool, const Value& input) {
    auto out = CallTool(&d_, "kv_permission", Value{{"tool_name", tool}, {"input", input}}, nullptr);
    EXPECT_FALSE(out.Error);
    return J(out.Text);
  };
  auto open = [&](const std::string& path) {
    auto out = Call("kv_open_in_files", Value{{"path", path}});
    return out.Error ? out.Error->Data.text : std::string("opened");
  };
  const std::string outside = " is outside this session's folder (" + root_ + "); the Files page shows only that folder";
  struct Case {
    std::string path;      // as the agent writes it, relative to the project
    std::string blocked;   // the blocked folder the permission check names
    std::string files;     // what kv_open_in_files answers
  };
  const Case cases[] = {
      {"link_ssh/id_rsa", home_ + "/.ssh", "link_ssh/id_rsa" + outside},
      {"link_ssh", home_ + "/.ssh", "link_ssh" + outside},
      {"link_etc/passwd", "/etc", "link_etc/passwd" + outside},
      {"up/.ssh/id_rsa", home_ + "/.ssh", "up/.ssh/id_rsa holds credentials or git internals and is not shown in Files"},
      {"up/proj/../.ssh", home_ + "/.ssh", "up/proj/../.ssh" + outside},
      {"key", home_ + "/.ssh", "key" + outside},
      {"~/.ssh/id_rsa", home_ + "/.ssh", "~/.ssh/id_rsa" + outside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string abs = c.path[0] == '~' ? c.path : root_ + "/" + c.path;
    for (const auto& [tool, input] : std::vector<std::pair<std::string, Value>>{
             {"Read", {{"file_path", abs}}},
             {"Write", {{"file_path", abs}, {"content", "x"}}},
             {"Edit", {{"file_path", c.path}, {"old_string", "a"}, {"new_string", "b"}}},
             {"Glob", {{"path", abs}, {"pattern", "*"}}},
             {"Grep", {{"path", c.path}, {"pattern", "x"}}},
             {"LS", {{"path", abs}}}}) {
      Value got = permission(tool, input);
      EXPECT_EQ(got["behavior"], "deny") << tool << " " << got.dump();
      EXPECT_NE(got.value("message", "").find("blocked folder (" + c.blocked + ")"), std::string::npos)
          << tool << " " << got.dump();
    }
    EXPECT_EQ(open(c.path), base::json::Marshal(c.files));
  }

  // A folder swapped for a link after it was checked is judged anew.
  EXPECT_EQ(permission("Read", Value{{"file_path", root_ + "/sub/id_rsa"}})["behavior"], "allow");
  EXPECT_EQ(open("sub/id_rsa"), "opened");
  std::filesystem::remove_all(root_ + "/sub");
  std::filesystem::create_directory_symlink(home_ + "/.ssh", root_ + "/sub");
  EXPECT_EQ(permission("Read", Value{{"file_path", root_ + "/sub/id_rsa"}})["behavior"], "deny");
  EXPECT_EQ(open("sub/id_rsa"), base::json::Marshal("sub/id_rsa" + outside));
  // A search pattern that climbs out of the project is checked where it
  // leads.
  EXPECT_EQ(permission("Glob", Value{{"pattern", "../.ssh/*"}})["behavior"], "deny");
  EXPECT_EQ(permission("Grep", Value{{"pattern", "BEGIN"}, {"glob", "link_ssh/*"}})["behavior"], "deny");
  EXPECT_EQ(permission("Grep", Value{{"pattern", "BEGIN"}, {"path", "docs"}, {"glob", "../../.ssh/*"}})["behavior"],
            "deny");
  // The shell reads through links too.
  EXPECT_EQ(permission("Bash", Value{{"command", "cat sub/id_rsa"}})["behavior"], "deny");
  EXPECT_EQ(permission("Bash", Value{{"command", "cat key | base64"}})["behavior"], "deny");
}

// A path that is not a text is a mistake of the caller, not the project
// root.
TEST_F(LocalTools, OpenInFilesRefusesAPathThatIsNoText) {
  for (const char* path : {"5", "{}", "[\"docs\"]", "null", "true"}) {
    SCOPED_TRACE(path);
    auto out = Call("kv_open_in_files", Value{{"path", J(path)}});
    ASSERT_TRUE(out.Error);
    EXPECT_EQ(out.Error->Code, -32602);
    EXPECT_EQ(out.Error->Message, "invalid params");
    EXPECT_NE(out.Error->Data.text.find("path must be a string"), std::string::npos);
  }
  EXPECT_TRUE(host_->Requests().empty());
}

TEST(FilesCard, ContentHoldsNoMarkupOfItsOwn) {
  OpenFilesCard card{"a/<b>&\u2028", "file", "<b>", "", "", "", ""};
  EXPECT_EQ(card.Content(),
            "<zt_open_files>{\"path\":\"a/\\u003cb\\u003e\\u0026\\u2028\",\"kind\":\"file\",\"name\":\"\\u003cb\\u003e\","
            "\"computer\":\"\"}</zt_open_files>");
  EXPECT_EQ(card.Link(), "/files?path=a%2F%3Cb%3E%26%E2%80%A8&view=chat");
}

}  // namespace
}  // namespace chatbridge
