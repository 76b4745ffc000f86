// kv_permission: Claude Code's permission prompt, answered allow or deny
// (never an error) from the hub's permission check.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "chatbridge/tools.h"
#include "daemon/daemon.h"
#include "daemon/invocation.h"

namespace chatbridge {
namespace {

using base::json::Value;

// HOME is moved to a temporary folder and the project to HOME/proj. The registry has an empty host
// view, so a question has no chat to go to.
class PermissionTool : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = base::JoinPath(base::TempDir(), "kv-permission-" + std::to_string(::getpid()));
    ASSERT_FALSE(base::MkdirAll(base::JoinPath(home_, "proj")));
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    d_.ProjectRoot = base::JoinPath(home_, "proj");
    d_.Invocations = std::make_unique<corund::daemon::InvocationRegistry>(
        [] { return corund::daemon::HostView{}; }, nullptr);
  }
  void TearDown() override {
    ::setenv("HOME", saved_home_.c_str(), 1);
    std::filesystem::remove_all(home_);
  }

  Value Call(const Value& args) {
    // An empty invocation context: no run, channel or agent. That is why the question row is
    // denied with "no chat".
    auto out = CallTool(d_, "kv_permission", args, corund::daemon::InvocationContext{});
    // The tool must never answer with an error; every outcome is an allow or deny object.
    EXPECT_FALSE(out.Error.has_value());
    auto v = base::json::Parse(out.Text);
    EXPECT_TRUE(v.ok()) << out.Text;
    // A parse failure yields a null Value, so the row's comparison fails rather than reading a bad
    // result.
    return v.ok() ? *v : Value();
  }

  std::string home_, saved_home_;
  corund::daemon::Daemon d_;
};

TEST_F(PermissionTool, AnswersAllowOrDenyFromThePolicy) {
  // An allow answer echoes the tool's input as updatedInput. The allowed-command row shows
  // tool_use_id is not echoed.
  const Value allow_ls = Value::parse(R"({"behavior":"allow","updatedInput":{"command":"ls -la"}})");
  struct Case {
    std::string name;
    Value args;
    Value want;             // the whole answer, when it is fixed
    std::string deny_part;  // else: a deny whose message holds this
  };
  // The same .ssh key path the policy blocks, built under the fake HOME; the deny message must
  // quote it in full.
  const std::string key = home_ + "/.ssh/id_ed25519";
  const Case cases[] = {
      {"a tool the rules do not cover", Value::parse(R"({"tool_name":"kv_post_message","input":{"text":"hi"}})"),
       Value::parse(R"({"behavior":"allow","updatedInput":{"text":"hi"}})"), ""},
      {"shell call without a command", Value::parse(R"({"tool_name":"Bash"})"),
       Value::parse(R"({"behavior":"allow","updatedInput":{}})"), ""},
      {"input that is not an object", Value::parse(R"({"tool_name":"Bash","input":"ls"})"),
       Value::parse(R"({"behavior":"allow","updatedInput":{}})"), ""},
      {"allowed command", Value::parse(R"({"tool_name":"Bash","input":{"command":"ls -la"},"tool_use_id":"t1"})"),
       allow_ls, ""},
      {"blocked folder", Value{{"tool_name", "Read"}, {"input", {{"file_path", key}}}}, Value(),
       "Not allowed on this computer: " + key},
      {"needs a question, no chat to ask in", Value::parse(R"({"tool_name":"Bash","input":{"command":"git push"}})"),
       Value(), "there is no chat to ask in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value got = Call(c.args);
    // An empty deny_part means the whole answer is fixed and compared as a value; otherwise only
    // behavior and message are checked.
    if (c.deny_part.empty()) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_EQ(got["behavior"], "deny");
      ASSERT_TRUE(got["message"].is_string());
      EXPECT_NE(got["message"].get<std::string>().find(c.deny_part), std::string::npos) << got.dump();
      // A deny carries exactly two members: behavior and message.
      EXPECT_EQ(got.size(), 2u);
    }
  }
}

TEST_F(PermissionTool, IsListedWithItsSchema) {
  auto tools = AllToolDescriptors();
  ASSERT_FALSE(tools.empty());
  // kv_permission is expected to be the last descriptor in the list.
  const auto& t = tools.back();
  EXPECT_EQ(t.Name, "kv_permission");
  EXPECT_FALSE(t.AllowOtherChannel);
  // The schema is stored as JSON text and parsed here; both tool_name and input are required, and
  // input must be an object.
  auto schema = base::json::Parse(t.InputSchema.text);
  ASSERT_TRUE(schema.ok());
  EXPECT_EQ((*schema)["required"], Value::parse(R"(["tool_name","input"])"));
  EXPECT_EQ((*schema)["properties"]["input"]["type"], "object");
}

}  // namespace
}  // namespace chatbridge
