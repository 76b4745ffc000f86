// The task, routine and thread tools of an invoked run through `corund
// start` and the real Claude Code against the test host, with the daemon's
// zone set by TZ: every tool reaches its host route; the created card
// follows the posted answer; a routine is scheduled in this computer's
// zone and rescheduled in the zone it already had, with the summary and
// the zone note in what the agent read; a rename leaves the thread's timer
// alone; deleting an unknown card is an answer, not a failure. Skips only
// when Claude Code is missing.
#include <gtest/gtest.h>

#include "global/claude_chat_live.h"

namespace {

using globaltest::ClaudeChatLive;
using globaltest::kChannel;
using globaltest::kLiveWait;
using globaltest::Tool;
using testhost::Json;
using testhost::MessagesAPI;
using testhost::Response;

const Json kRoutine = {{"id", "r-1"},
                       {"schedule", "every day at 06:00"},
                       {"nextRun", "tomorrow 06:00"},
                       {"deliverTo", {{"label", "#general"}}}};

TEST_F(ClaudeChatLive, TaskRoutineAndThreadToolsReachTheHost) {
  const std::string channel_path = "/api/chat/channels/" + kChannel;
  host_->Script("POST", "/api/chat/channels/{channel}/tasks",
                Response::Json(200, {{"task", {{"id", "task-1"}, {"title", "Ship it"}, {"channelId", kChannel}}}}));
  host_->Script("GET", "/api/chat/channels/{channel}/tasks", Response::Json(200, {{"tasks", Json::array()}}));
  host_->Script("POST", "/api/chat/plans/{plan}/steps", Response::Json(200, {{"planId", "plan-1"}}));
  host_->Script("DELETE", "/api/chat/channels/{channel}/tasks/{task}", Response::Json(404, {{"error", "not_found"}}));
  host_->Script("POST", "/api/chat/channels/{channel}/routines", Response::Json(200, {{"routine", kRoutine}}));
  host_->Script("GET", "/api/chat/channels/{channel}/routines", Response::Json(200, {{"routines", Json::array()}}));
  host_->Script("PATCH", "/api/chat/routines/{id}", Response::Json(200, {{"routine", kRoutine}}));
  host_->Script("DELETE", "/api/chat/routines/{id}", Response::Text(204, ""));
  host_->Script("GET", "/api/chat/tasks/{id}",
                Response::Json(200, {{"task", {{"id", "r-1"}, {"recurrenceRule", R"({"tz":"Asia/Bangkok"})"}}}}));
  host_->Script("POST", "/api/chat/channels/{channel}/threads", Response::Json(200, {{"id", "th-1"}}));
  host_->Script("GET", "/api/chat/channels/{channel}/threads", Response::Json(200, {{"threads", Json::array()}}));
  host_->Script("GET", "/api/chat/threads/{id}", Response::Json(200, {{"id", "th-1"}}));
  host_->Script("PATCH", "/api/chat/threads/{id}", Response::Json(200, {{"id", "th-1"}, {"name", "Renamed"}}));
  host_->Script("DELETE", "/api/chat/threads/{id}", Response::Json(403, {{"error", "forbidden"}}));
  // Sao Paulo keeps -03:00 all year, so the offset does not depend on the
  // day the test runs.
  Start({{"TZ", "America/Sao_Paulo"}});

  const Json daily = {{"every", "day"}, {"at", "06:00"}};
  const std::pair<const char*, Json> calls[] = {
      {"kv_create_task", {{"channel", kChannel}, {"title", "Ship it"}}},
      {"kv_list_tasks", {{"channel", kChannel}}},
      {"kv_append_task_subtask", {{"planId", "plan-1"}, {"title", "Tag"}}},
      {"kv_delete_task", {{"channel", kChannel}, {"taskId", "task-unknown"}}},
      {"kv_create_routine", {{"channel", kChannel}, {"title", "Digest"}, {"schedule", daily}}},
      {"kv_list_routines", Json::object()},
      {"kv_update_routine", {{"routineId", "r-1"}, {"schedule", {{"every", "day"}, {"at", "07:30"}}}}},
      {"kv_delete_routine", {{"routineId", "r-1"}}},
      {"kv_create_thread", {{"channel", kChannel}, {"name", "Release"}}},
      {"kv_list_threads", {{"channel", kChannel}, {"archived", true}}},
      {"kv_get_thread", {{"thread_id", "th-1"}}},
      {"kv_edit_thread", {{"thread_id", "th-1"}, {"name", "Renamed"}}},
      {"kv_delete_thread", {{"thread_id", "th-1"}}},
  };
  for (const auto& [tool, input] : calls) api_->Push(MessagesAPI::ToolTurn(Tool(tool), input));
  api_->Push(MessagesAPI::TextTurn("All done."));
  Invoke("run-work", "Track the release and set up the digest.");

  auto close = CloseOf("run-work");
  ASSERT_TRUE(close) << daemon_->Log();
  EXPECT_EQ(close->payload["status"], "succeeded") << daemon_->Log();

  // Each tool reached its route, with the run's bearer.
  auto request = [&](const std::string& method, const std::string& target) -> std::optional<testhost::Request> {
    for (const auto& r : host_->Requests())
      if (r.method == method && r.target == target) return r;
    return std::nullopt;
  };
  const std::pair<std::string, std::string> routes[] = {
      {"POST", channel_path + "/tasks"},          {"GET", channel_path + "/tasks"},
      {"POST", "/api/chat/plans/plan-1/steps"},   {"DELETE", channel_path + "/tasks/task-unknown"},
      {"POST", channel_path + "/routines"},       {"GET", channel_path + "/routines?all=1"},
      {"GET", "/api/chat/tasks/r-1"},             {"PATCH", "/api/chat/routines/r-1"},
      {"DELETE", "/api/chat/routines/r-1"},       {"POST", channel_path + "/threads"},
      {"GET", channel_path + "/threads?archived=true"}, {"GET", "/api/chat/threads/th-1"},
      {"PATCH", "/api/chat/threads/th-1"},        {"DELETE", "/api/chat/threads/th-1"},
  };
  for (const auto& [method, target] : routes) {
    auto r = request(method, target);
    ASSERT_TRUE(r) << method << " " << target << "\n" << daemon_->Log();
    EXPECT_EQ(r->Header("authorization"), "Bearer " + bearer_) << target;
  }

  // The card the run created follows its posted answer.
  auto posts = PostsOf("run-work");
  ASSERT_FALSE(posts.empty()) << daemon_->Log();
  const std::string answer = posts.back()["content"];
  EXPECT_NE(answer.find("All done.\n\n<zt_task_created>{\"task_id\":\"task-1\",\"title\":\"Ship it\""),
            std::string::npos)
      << answer;
  EXPECT_EQ(Json::parse(request("POST", channel_path + "/tasks")->body),
            Json({{"title", "Ship it"}, {"assigneeAgentId", globaltest::kAgent}, {"autoExecute", true}}));

  // Created in this computer's zone; rescheduled in the zone it had.
  Json created = Json::parse(request("POST", channel_path + "/routines")->body);
  EXPECT_EQ(created["recurrence"]["tz"], "America/Sao_Paulo");
  EXPECT_EQ(created["timezone"], "America/Sao_Paulo");
  EXPECT_NE(created["nextFireAt"].get<std::string>().find("T06:00:00-03:00"), std::string::npos) << created;
  Json updated = Json::parse(request("PATCH", "/api/chat/routines/r-1")->body);
  EXPECT_EQ(updated["recurrence"]["tz"], "Asia/Bangkok");
  EXPECT_EQ(updated["timezone"], "Asia/Bangkok");
  EXPECT_NE(updated["nextFireAt"].get<std::string>().find("T07:30:00+07:00"), std::string::npos) << updated;

  // A rename sends the name and nothing about the timer.
  EXPECT_EQ(Json::parse(request("PATCH", "/api/chat/threads/th-1")->body), Json({{"name", "Renamed"}}));

  // What the agent read back.
  std::string seen;
  for (const auto& r : host_->Requests())
    if (r.path == "/v1/messages") seen += r.body;
  for (const char* text : {"delivers to #general", "Times are in America/Sao_Paulo, this computer's timezone.",
                           "Times are in Asia/Bangkok, the timezone this routine already had.",
                           "this channel has no task with that id, so nothing was deleted", "host returned 403"})
    EXPECT_NE(seen.find(text), std::string::npos) << text;
}

}  // namespace
