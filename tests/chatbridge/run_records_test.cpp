// The task cards a run created, kept for the run's answer.
#include <gtest/gtest.h>

#include "chatbridge/run_records.h"

namespace chatbridge {
namespace {

using base::json::Value;

TEST(CreatedTasks, KeptOncePerIdInOrderUntilCleared) {
  // Builds a tool result whose task has a numeric body and a channelId with angle brackets, to
  // show how each is carried.
  auto card = [](const char* id, const char* title) {
    return CreatedTaskFromToolResult(
        Value{{"task", {{"id", id}, {"title", title}, {"priority", "high"}, {"body", 3}, {"channelId", "c<1>"}}}});
  };
  // An empty id gives no card, and so does a task that is not an object.
  EXPECT_FALSE(card("", "t"));
  EXPECT_FALSE(CreatedTaskFromToolResult(Value{{"task", "x"}}));
  auto a = card("t1", "Fix it");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Body, "");  // not a text
  a->Channel = "general";
  RunRecords records;
  // The repeated t1 is dropped, so the first title "Fix it" stays. A record with an empty run id
  // yields no blocks.
  records.RecordCreatedTask("run-c", *a);
  records.RecordCreatedTask("run-c", *card("t2", "Second"));
  records.RecordCreatedTask("run-c", *card("t1", "Again"));
  records.RecordCreatedTask("", *card("t3", "No run"));
  ASSERT_EQ(records.CreatedTasks("run-c").size(), 2u);
  EXPECT_EQ(records.TaskCreatedBlocks("run-c"),
            "<zt_task_created>{\"task_id\":\"t1\",\"title\":\"Fix it\",\"priority\":\"high\",\"channelId\":\"c\\u003c1\\u003e\","
            "\"channel\":\"general\"}</zt_task_created>\n"
            "<zt_task_created>{\"task_id\":\"t2\",\"title\":\"Second\",\"priority\":\"high\",\"channelId\":\"c\\u003c1\\u003e\"}"
            "</zt_task_created>");
  records.ClearCreatedTasks("run-c");
  EXPECT_EQ(records.TaskCreatedBlocks("run-c"), "");
  EXPECT_EQ(records.TaskCreatedBlocks(""), "");
}

}  // namespace
}  // namespace chatbridge
