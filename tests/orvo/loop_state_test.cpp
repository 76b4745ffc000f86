/*
 * Tests the JSON form of LoopState. MarshalJSON writes keys in a fixed order and always stamps
 * schema_version 1 without changing the struct, and optional keys are dropped only when empty.
 * UnmarshalLoopState reads the output back into an equal value and rejects fields of the wrong
 * type. Validate rejects bad task ids and iteration counts. Full() sets every field so that each
 * case changes just one thing.
 */
#include "orvo/loop_state.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

LoopState Full() {
  LoopState s;
  // 7 differs from the 1 that gets written, which proves marshalling ignores this field.
  s.SchemaVersion = 7;
  s.TaskID = "0b6f4a1e-3c2d-4e5f-9a8b-7c6d5e4f3a2b";
  s.AgentRegID = "ag1";
  s.ChannelID = "ch1";
  s.ServerID = "srv";
  s.Prompt = "fix <it> & ship";
  s.Iterations = 2;
  s.MaxIterations = 5;
  s.StartedAt = base::Time::FromUnix(1700000000);
  // The second argument is nanoseconds: 500000000 adds half a second, written as ".5" with the
  // trailing zeros trimmed.
  s.LastIterationAt = base::Time::FromUnix(1700000060, 500000000);
  s.LastOutputSummary = "did a thing";
  s.Status = "running";
  s.TerminationReason = "done";
  s.StartedBy = "user";
  s.TodowriteSnapshot = {{"t1", "write tests", "pending"}};
  s.LastRunID = "run-9";
  s.LastRunStatus = "succeeded";
  return s;
}

TEST(LoopState, WritesEveryKeyInOrderWithSchemaVersionOne) {
  LoopState s = Full();
  // The prompt's <, > and & come out unescaped, so HTML escaping is off.
  EXPECT_EQ(s.MarshalJSON(),
            R"({"schema_version":1,"task_id":"0b6f4a1e-3c2d-4e5f-9a8b-7c6d5e4f3a2b","agent_reg_id":"ag1",)"
            R"("channel_id":"ch1","server_id":"srv","prompt":"fix <it> & ship","iterations":2,"max_iterations":5,)"
            R"("started_at":"2023-11-14T22:13:20Z","last_iteration_at":"2023-11-14T22:14:20.5Z",)"
            R"("last_output_summary":"did a thing","status":"running","termination_reason":"done",)"
            R"("started_by":"user","todowrite_snapshot":[{"id":"t1","content":"write tests","status":"pending"}],)"
            R"("last_run_id":"run-9","last_run_status":"succeeded"})");
  EXPECT_EQ(s.SchemaVersion, 7) << "marshalling must not change the record";
}

TEST(LoopState, LeavesOutOptionalKeysOnlyWhenEmpty) {
  LoopState s;
  s.SchemaVersion = 0;
  EXPECT_EQ(s.MarshalJSON(),
            R"({"schema_version":1,"task_id":"","agent_reg_id":"","channel_id":"","server_id":"","prompt":"",)"
            R"("iterations":0,"max_iterations":0,"started_at":"0001-01-01T00:00:00Z","last_output_summary":"",)"
            R"("status":"","started_by":""})");
}

TEST(LoopState, ReadsBackWhatItWrote) {
  LoopState s = Full();
  LoopState back;
  // UnmarshalLoopState returns a falsy value on success.
  ASSERT_FALSE(UnmarshalLoopState(s.MarshalJSON(), back));
  // The read-back copy carries the written version 1, so the expected value must match it.
  s.SchemaVersion = 1;
  EXPECT_EQ(back, s);
  // A string where a number belongs makes reading fail.
  EXPECT_TRUE(UnmarshalLoopState(R"({"iterations":"two"})", back));
}

TEST(LoopState, ValidateChecksIdsAndCounters) {
  // Validate is falsy for a valid state. Each case below must make it fail: a task id in upper
  // case, a version-1 id, an empty id, or iterations outside 0 to MaxIterations (6 is over 5).
  EXPECT_FALSE(Full().Validate());
  struct Case {
    const char* name;
    void (*edit)(LoopState&);
  } cases[] = {
      {"upper-case id", [](LoopState& s) { s.TaskID = "0B6F4A1E-3C2D-4E5F-9A8B-7C6D5E4F3A2B"; }},
      {"version 1 id", [](LoopState& s) { s.TaskID = "0b6f4a1e-3c2d-1e5f-9a8b-7c6d5e4f3a2b"; }},
      {"empty id", [](LoopState& s) { s.TaskID.clear(); }},
      {"negative iterations", [](LoopState& s) { s.Iterations = -1; }},
      {"over the limit", [](LoopState& s) { s.Iterations = 6; }},
  };
  for (const auto& c : cases) {
    LoopState s = Full();
    c.edit(s);
    EXPECT_TRUE(s.Validate()) << c.name;
  }
}

TEST(LoopState, MaxIterationsValueFallsBackToTheDefault) {
  LoopState s;
  // A zero MaxIterations means kDefaultMaxIterations.
  EXPECT_EQ(s.MaxIterationsValue(), kDefaultMaxIterations);
  s.MaxIterations = 3;
  EXPECT_EQ(s.MaxIterationsValue(), 3);
}

}  // namespace
}  // namespace orvo
