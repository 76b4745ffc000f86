// The task tools against a local test host: arguments to the validation
// text or to the request, the cards a run's creations leave for its answer,
// and what a delete reports.
#include <gtest/gtest.h>

#include "base/json_encode.h"
#include "base/time.h"
#include "chatbridge/run_records.h"
#include "chatbridge/tool_test_util.h"

namespace chatbridge {
namespace {

using base::json::Value;
using testing::Canon;
using testing::J;
using testing::kOwnChannel;
using testhost::Response;

// Every GET, POST and DELETE under /api/chat/ answers {"ok":true}. Tests script specific answers
// on top where they need them.
class TaskTools : public testing::ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    for (const char* method : {"GET", "POST", "DELETE"})
      host_->Route(method, "/api/chat/*", [](const testhost::Request&) { return Response::Json(200, {{"ok", true}}); });
  }
};

// Calls that name channel "general" target this path, so the name resolves to kOwnChannel.
const std::string kTasks = "/api/chat/channels/" + kOwnChannel + "/tasks";

// Builds the expected text from the parser's own error for the same input, so the cases hold
// whatever that parser's wording is.
std::string DueAtError(const std::string& text) {
  return "dueAt must be RFC3339 (e.g. 2025-12-01T15:00:00Z): " + base::ParseRFC3339(text).error().Message();
}

TEST_F(TaskTools, ArgumentsBecomeTheRequestOrTheReason) {
  struct Case {
    std::string name;
    std::string tool;
    std::string args;
    std::string want_invalid;  // the validation text, or
    std::string want_method;   // the request
    std::string want_path;
    std::string want_body;  // empty: not checked (GET, DELETE)
  };
  // Title and priority are sent as given, untrimmed. A missing or blank assignee becomes the
  // calling agent, agent-1. Each create shown asks for autoExecute true. dueAt needs a Z or a
  // numeric offset. channel is checked before title, and planId before title. A blank description
  // is left out. Ids are percent-encoded: "p/1" becomes "p%2F1" and "t 1" becomes "t%201".
  const Case cases[] = {
      {"create: the caller is the assignee, the host runs it", "kv_create_task",
       R"({"channel":"general","title":" Fix login ","priority":"whenever"})", "", "POST", kTasks,
       R"({"title":" Fix login ","priority":"whenever","assigneeAgentId":"agent-1","autoExecute":true})"},
      {"create: a blank assignee counts as none", "kv_create_task",
       R"({"channel":"general","title":"t","assigneeAgentId":"  ","body":"b"})", "", "POST", kTasks,
       R"({"title":"t","body":"b","assigneeAgentId":"agent-1","autoExecute":true})"},
      {"create: a named assignee", "kv_create_task",
       R"({"channel":"general","title":"t","assigneeAgentId":"agent-9","dueAt":"2025-12-01T15:00:00Z"})", "", "POST",
       kTasks, R"({"title":"t","assigneeAgentId":"agent-9","dueAt":"2025-12-01T15:00:00Z","autoExecute":true})"},
      {"create: a numeric zone offset", "kv_create_task",
       R"({"channel":"general","title":"t","dueAt":"2025-12-01T15:00:00+07:00"})", "", "POST", kTasks,
       R"({"title":"t","assigneeAgentId":"agent-1","dueAt":"2025-12-01T15:00:00+07:00","autoExecute":true})"},
      {"create: a plain word as deadline", "kv_create_task", R"({"channel":"general","title":"t","dueAt":"tomorrow"})",
       DueAtError("tomorrow")},
      {"create: a date without a zone", "kv_create_task",
       R"({"channel":"general","title":"t","dueAt":"2025-12-01T15:00:00"})", DueAtError("2025-12-01T15:00:00")},
      {"create: channel first", "kv_create_task", R"({"title":"t"})", "channel is required"},
      {"create: no title", "kv_create_task", R"({"channel":"general","title":""})", "title is required"},
      {"list", "kv_list_tasks", R"({"channel":"general"})", "", "GET", kTasks},
      {"list: no channel", "kv_list_tasks", R"({})", "channel is required"},
      {"subtask", "kv_append_task_subtask", R"({"planId":"p/1","title":"More","promptHint":"do it","description":" "})",
       "", "POST", "/api/chat/plans/p%2F1/steps", R"({"title":"More","promptHint":"do it"})"},
      {"subtask: plan first", "kv_append_task_subtask", R"({"title":"More"})", "planId is required"},
      {"subtask: no title", "kv_append_task_subtask", R"({"planId":"p"})", "title is required"},
      {"delete", "kv_delete_task", R"({"channel":"general","taskId":"t 1"})", "", "DELETE", kTasks + "/t%201"},
      {"delete: no task", "kv_delete_task", R"({"channel":"general"})", "taskId is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts every host request: a refused call must add none, and an accepted one exactly one.
    const size_t before = host_->Requests().size();
    auto out = Call(c.tool, J(c.args));
    auto reqs = host_->Requests();
    if (!c.want_invalid.empty()) {
      ASSERT_TRUE(out.Error);
      EXPECT_EQ(out.Error->Code, -32602);
      EXPECT_EQ(out.Error->Message, "invalid params");
      // The error data is the JSON encoding of the validation text.
      EXPECT_EQ(out.Error->Data.text, base::json::Marshal(c.want_invalid));
      EXPECT_EQ(reqs.size(), before);
      continue;
    }
    ASSERT_FALSE(out.Error) << out.Error->String();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().method, c.want_method);
    EXPECT_EQ(reqs.back().target, c.want_path);
    if (!c.want_body.empty()) {
      EXPECT_EQ(reqs.back().body, Canon(c.want_body));
    }
  }
}

// Two creates answered with the same card id t-1 leave one card for run-1.
TEST_F(TaskTools, CreatedCardsAreKeptOncePerRunForTheAnswer) {
  host_->Script("POST", kTasks,
                Response::Json(200, {{"task", {{"id", "t-1"}, {"title", "Fix"}, {"channelId", kOwnChannel}}}}));
  for (int i = 0; i < 2; ++i) {
    auto out = Call("kv_create_task", J(R"({"channel":"general","title":"Fix"})"));
    ASSERT_FALSE(out.Error) << out.Error->String();
  }
  // The block gives the id as task_id and adds "channel" with the name used in the arguments.
  EXPECT_EQ(d_.Runs().ChatRuns->TaskCreatedBlocks("run-1"),
            "<zt_task_created>{\"task_id\":\"t-1\",\"title\":\"Fix\",\"channelId\":\"" + kOwnChannel +
                "\",\"channel\":\"general\"}</zt_task_created>");

  // An answer that does not describe a card still reaches the agent.
  host_->Script("POST", kTasks, Response::Json(200, {{"queued", true}}));
  auto out = Call("kv_create_task", J(R"({"channel":"general","title":"Other"})"));
  ASSERT_FALSE(out.Error);
  // An answer without a task card reaches the agent unchanged and records nothing, so run-1 still
  // has one card.
  EXPECT_EQ(out.Text, R"({"queued":true})");
  EXPECT_EQ(d_.Runs().ChatRuns->CreatedTasks("run-1").size(), 1u);
}

TEST_F(TaskTools, DeleteReportsWhatWentOrWhyNothingDid) {
  const std::string path = kTasks + "/t-1";
  const std::string args = R"({"channel":"general","taskId":"t-1"})";
  // The fields shared by the summaries the tool builds itself. An answer the host already phrases
  // is passed through instead.
  const std::string summary = R"("channel":"general","channelId":")" + kOwnChannel + R"(","deleted":true,"taskId":"t-1")";
  struct Case {
    std::string name;
    Response answer;
    std::string want_text;     // the result, or
    std::string want_message;  // the error's message
  };
  // A bodiless 204 counts as deleted, off the queue and untitled. A card may sit under "task" or
  // be the answer itself. queuePosition 0 still means queued, while null does not, and an explicit
  // inSchedulerQueue wins over the position. A non-text title is reported as "". A 404 becomes
  // deleted:false with a reason, and a 403 stays an error.
  const Case cases[] = {
      {"an empty body", Response::Text(204, ""),
       "{" + summary + R"(,"inSchedulerQueue":false,"title":""})"},
      {"the host says it kept the card", Response::Json(200, {{"deleted", false}, {"why", "locked"}}),
       R"({"deleted":false,"why":"locked"})"},
      {"a card at queue position 0", Response::Json(200, {{"task", {{"title", "Fix"}, {"queuePosition", 0}}}}),
       R"({"channel":"general","channelId":")" + kOwnChannel +
           R"(","deleted":true,"deletedTask":{"queuePosition":0,"title":"Fix"},"inSchedulerQueue":true,)"
           R"("taskId":"t-1","title":"Fix"})"},
      {"a card off the queue, as the answer itself",
       Response::Json(200, {{"id", "t-1"}, {"title", 5}, {"queuePosition", nullptr}}),
       R"({"channel":"general","channelId":")" + kOwnChannel +
           R"(","deleted":true,"deletedTask":{"id":"t-1","queuePosition":null,"title":5},"inSchedulerQueue":false,)"
           R"("taskId":"t-1","title":""})"},
      {"the flag wins over the position",
       Response::Json(200, {{"task", {{"inSchedulerQueue", false}, {"queuePosition", 3}}}}),
       R"({"channel":"general","channelId":")" + kOwnChannel +
           R"(","deleted":true,"deletedTask":{"inSchedulerQueue":false,"queuePosition":3},"inSchedulerQueue":false,)"
           R"("taskId":"t-1","title":""})"},
      {"an unknown task", Response::Json(404, {{"error", "not_found"}}),
       "{" + std::string(R"("channel":"general","channelId":")") + kOwnChannel +
           R"(","deleted":false,"reason":"this channel has no task with that id, so nothing was deleted",)"
           R"("taskId":"t-1"})"},
      {"a refusal stays an error", Response::Json(403, {{"error", "forbidden"}}), "", "host returned 403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripted again for each case so every call gets that case's answer.
    host_->Script("DELETE", path, c.answer);
    auto out = Call("kv_delete_task", J(args));
    if (!c.want_message.empty()) {
      ASSERT_TRUE(out.Error);
      // Host refusals use -32603, unlike the -32602 used for argument errors.
      EXPECT_EQ(out.Error->Code, -32603);
      EXPECT_EQ(out.Error->Message, c.want_message);
      continue;
    }
    ASSERT_FALSE(out.Error) << out.Error->String();
    EXPECT_EQ(out.Text, Canon(c.want_text));
  }

  // Named by its id, the channel is reported by name; without a resolver,
  // as given.
  host_->Script("DELETE", path, Response::Text(204, ""));
  // Given as the channel id, the channel is still reported by its name, "general", through the
  // invocation's resolver.
  auto by_id = Call("kv_delete_task", J(R"({"channel":")" + kOwnChannel + R"(","taskId":"t-1"})"));
  ASSERT_FALSE(by_id.Error);
  EXPECT_EQ(J(by_id.Text)["channel"], "general");
  // Without a resolver, the channel is reported exactly as passed.
  inv_.ResolveChannel = nullptr;
  auto unresolved = Call("kv_delete_task", J(R"({"channel":")" + kOwnChannel + R"(","taskId":"t-1"})"));
  ASSERT_FALSE(unresolved.Error);
  EXPECT_EQ(J(unresolved.Text)["channel"], kOwnChannel);
}

}  // namespace
}  // namespace chatbridge
