// The thread tools against a local test host: arguments to the validation
// text, the invalid-body text, or the request the host receives.
#include <gtest/gtest.h>

#include "base/json_encode.h"
#include "chatbridge/tool_test_util.h"

namespace chatbridge {
namespace {

using testing::Canon;
using testing::J;
using testing::kOwnChannel;
using testhost::Response;

// Routes every request under /api/chat to one reply of {"ok":true}, so each call that passes
// validation succeeds, and the cases only look at what the tool sent or why it refused.
class ThreadTools : public testing::ToolFixture {
 protected:
  void SetUp() override {
    // The base SetUp starts the test host and sets host_, so it has to run before the routes below
    // are added.
    ToolFixture::SetUp();
    for (const char* method : {"GET", "POST", "PATCH", "DELETE"})
      host_->Route(method, "/api/chat/*", [](const testhost::Request&) { return Response::Json(200, {{"ok", true}}); });
  }
};

// The thread collection of the fixture's own channel: the fixture's resolver maps the "general"
// argument to kOwnChannel, and the tools target that id.
const std::string kThreads = "/api/chat/channels/" + kOwnChannel + "/threads";

TEST_F(ThreadTools, ArgumentsBecomeTheRequestOrTheReason) {
  // Each case sets one outcome: a non-empty want_invalid, otherwise a non-empty want_body_error,
  // otherwise the request fields.
  struct Case {
    std::string name;
    std::string tool;
    std::string args;
    std::string want_invalid;  // the validation text, or
    std::string want_body_error;  // the invalid-body text, or
    std::string want_method;   // the request
    std::string want_target;
    std::string want_body;  // empty: not checked (GET, DELETE)
  };
  // The run's agent and run ids from the fixture's invocation context, which create bodies carry
  // after the arguments.
  const std::string run = R"("globalAgentId":"agent-1","agentRunId":"run-1")";
  // A create with a 30-minute timer passes it through, but an edit with 30 is refused with this
  // text.
  const std::string not_allowed = "auto_archive_minutes=30 not in host-allowed set {60, 1440, 4320, 10080}";
  // Timers of zero or below and the text "true" where a flag belongs are left out of the request
  // rather than rejected, as the create and list cases show.
  const Case cases[] = {
      {"create: everything", "kv_create_thread",
       R"({"channel":"general","name":"Plan","first_message_content":"hi","parent_message_id":"m-1",)"
       R"("auto_archive_minutes":30,"is_private":false})",
       "", "", "POST", kThreads,
       R"({"name":"Plan","firstMessageContent":"hi","parentMessageId":"m-1","autoArchiveMinutes":30,)"
       R"("isPrivate":false,)" + run + "}"},
      {"create: no timer at 0, a text is no flag", "kv_create_thread",
       R"({"channel":"general","name":"Plan","auto_archive_minutes":0,"is_private":"true"})", "", "", "POST", kThreads,
       R"({"name":"Plan",)" + run + "}"},
      {"create: a negative timer", "kv_create_thread",
       R"({"channel":"general","name":"Plan","auto_archive_minutes":-60})", "", "", "POST", kThreads,
       R"({"name":"Plan",)" + run + "}"},
      {"create: no name", "kv_create_thread", R"({"channel":"general"})", "name is required"},
      {"create: no channel", "kv_create_thread", R"({"name":"Plan"})", "channel is required"},
      {"list", "kv_list_threads", R"({"channel":"general"})", "", "", "GET", kThreads},
      {"list: archived too", "kv_list_threads", R"({"channel":"general","archived":true})", "", "", "GET",
       kThreads + "?archived=true"},
      {"list: a text is no flag", "kv_list_threads", R"({"channel":"general","archived":"true"})", "", "", "GET",
       kThreads},
      {"list: no channel", "kv_list_threads", R"({})", "channel is required"},
      {"get: one path segment", "kv_get_thread", R"({"thread_id":"a/b c"})", "", "", "GET",
       "/api/chat/threads/a%2Fb%20c"},
      {"get: no id", "kv_get_thread", R"({"thread_id":" "})", "thread_id is required"},
      {"delete", "kv_delete_thread", R"({"thread_id":"t-1"})", "", "", "DELETE", "/api/chat/threads/t-1"},
      {"delete: no id", "kv_delete_thread", R"({})", "thread_id is required"},
      // An edit sends the timer only when one was given, so a rename or a
      // lock does not reset the thread's inactivity timer.
      {"edit: a rename only", "kv_edit_thread", R"({"thread_id":"t-1","name":"New"})", "", "", "PATCH",
       "/api/chat/threads/t-1", R"({"name":"New"})"},
      {"edit: an unlock only", "kv_edit_thread", R"({"thread_id":"t-1","locked":false})", "", "", "PATCH",
       "/api/chat/threads/t-1", R"({"locked":false})"},
      {"edit: a whole number written with a fraction", "kv_edit_thread",
       R"({"thread_id":"t-1","auto_archive_minutes":4320.0,"locked":true})", "", "", "PATCH", "/api/chat/threads/t-1",
       R"({"autoArchiveMinutes":4320,"locked":true})"},
      {"edit: a fraction beside a name counts as no timer", "kv_edit_thread",
       R"({"thread_id":"t-1","name":"New","auto_archive_minutes":60.5})", "", "", "PATCH", "/api/chat/threads/t-1",
       R"({"name":"New"})"},
      {"edit: a fraction alone changes nothing", "kv_edit_thread", R"({"thread_id":"t-1","auto_archive_minutes":60.5})",
       "at least one of name, auto_archive_minutes, locked must be set"},
      {"edit: a text lock changes nothing", "kv_edit_thread", R"({"thread_id":"t-1","locked":"yes","name":" "})",
       "at least one of name, auto_archive_minutes, locked must be set"},
      {"edit: a timer the host refuses", "kv_edit_thread", R"({"thread_id":"t-1","auto_archive_minutes":30})", "",
       not_allowed},
      {"edit: refused with a name too", "kv_edit_thread",
       R"({"thread_id":"t-1","name":"New","auto_archive_minutes":30})", "", not_allowed},
      {"edit: no id", "kv_edit_thread", R"({"name":"New"})", "thread_id is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests pile up on the one host across cases, so each case counts only the requests made
    // after this point.
    const size_t before = host_->Requests().size();
    auto out = Call(c.tool, J(c.args));
    auto reqs = host_->Requests();
    // Both kinds of refusal use code -32602, and neither may send anything to the host.
    if (!c.want_invalid.empty() || !c.want_body_error.empty()) {
      ASSERT_TRUE(out.Error);
      EXPECT_EQ(out.Error->Code, -32602);
      // An empty want_invalid means the case expects the invalid-body refusal, so the message is
      // chosen from that field.
      EXPECT_EQ(out.Error->Message, c.want_invalid.empty() ? "invalid body" : "invalid params");
      // The error data holds the reason as a JSON string, so the expected text is marshalled to
      // match, quotes included.
      EXPECT_EQ(out.Error->Data.text,
                base::json::Marshal(c.want_invalid.empty() ? c.want_body_error : c.want_invalid));
      EXPECT_EQ(reqs.size(), before);
      continue;
    }
    ASSERT_FALSE(out.Error) << out.Error->String();
    // The tool returns the host's reply unchanged, which here is the catch-all route's body.
    EXPECT_EQ(out.Text, R"({"ok":true})");
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().method, c.want_method);
    EXPECT_EQ(reqs.back().target, c.want_target);
    // GET and DELETE cases leave want_body empty, so their bodies are not compared.
    if (!c.want_body.empty()) {
      // Canon puts the expected text in the tools' own form, compact with keys sorted, so the
      // comparison does not depend on the order the case wrote its members in.
      EXPECT_EQ(reqs.back().body, Canon(c.want_body));
    }
  }
}

// Checks that a host failure comes back as an internal error (-32603) that names the status, not
// as an invalid-params error.
TEST_F(ThreadTools, HostRefusalStaysAnError) {
  // The test expects this scripted 404 for the thread path to be the reply the call receives,
  // rather than the fixture's catch-all {"ok":true}.
  host_->Script("GET", "/api/chat/threads/{id}", Response::Json(404, {{"error", "not_found"}}));
  auto out = Call("kv_get_thread", J(R"({"thread_id":"gone"})"));
  ASSERT_TRUE(out.Error);
  EXPECT_EQ(out.Error->Code, -32603);
  EXPECT_EQ(out.Error->Message, "host returned 404");
}

}  // namespace
}  // namespace chatbridge
