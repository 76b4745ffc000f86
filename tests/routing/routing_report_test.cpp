// The routing activity lines built from a report: the check line in its
// two forms, one verdict line per entry, one time for all, and the labels.
#include <gtest/gtest.h>

#include "agentproto/global_agent.h"
#include "routing/routing_report.h"

namespace routing {
namespace {

// The smallest wake frame the lines need: its trace id is expected back as both RunID and TaskID
// of every line, and its channel id as ChannelID.
agentproto::AgentWake Frame() {
  agentproto::AgentWake w;
  w.ChannelID = "ch-1";
  w.MessageID = "m-1";
  w.TraceID = "tr-1";
  return w;
}

// Each case lists its lines in sending order; the first agent_ids.size() of them are check lines,
// and each later one is the verdict line of the Checked entry at the same offset after them.
TEST(RoutingReport, Lines) {
  // One fixed instant, so CreatedAt can be compared exactly on every line of a report.
  const base::Time now = base::Time::FromUnix(1'700'000'000, 123'000'000);
  struct Case {
    const char* name;
    routingReport report;
    std::vector<std::string> summaries;  // in sending order
    std::vector<std::vector<std::string>> agent_ids;  // of the check line, when one is sent
  } cases[] = {
      {"agents considered",
       {{{"w", "writer", true, "best_match"}, {"r", "reviewer", false, "routed_to_other"}}, "", "", {}, false, ""},
       {"Writer, Reviewer: check if the message is meant for it", "Writer: accepted the message",
        "Reviewer: declined the message"},
       {{"w", "r"}}},
      {"coordinator hosted here, with a note",
       {{{"w", "writer", true, "coordinator_pick"}}, "lead", "k", {"writer", "reviewer"}, true, "knows the API"},
       {"Coordinator (@lead) picked @writer, @reviewer \u2014 knows the API", "Writer: accepted the message"},
       {{"k"}}},
      {"coordinator without a note or an id",
       {{{"w", "writer", false, "routed_to_other"}}, "lead", "", {"reviewer"}, true, ""},
       {"Coordinator (@lead) picked @reviewer", "Writer: declined the message"},
       {{}}},
      {"coordinator hosted elsewhere: verdicts only",
       {{{"w", "writer", true, "coordinator_pick"}, {"r", "reviewer", false, "routed_to_other"}},
        "lead", "k", {"writer"}, false, "x"},
       {"Writer: accepted the message", "Reviewer: declined the message"},
       {}},
      {"an empty slug reads agent",
       {{{"a1", "", true, "sole_agent"}}, "", "", {}, false, ""},
       {"agent: check if the message is meant for it", "agent: accepted the message"},
       {{"a1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = routingLines(Frame(), c.report, now);
    ASSERT_EQ(lines.size(), c.summaries.size());
    // Zero or one check line in these cases: none when the coordinator is hosted elsewhere, as in
    // the fourth case.
    const size_t checks = c.agent_ids.size();
    for (size_t i = 0; i < lines.size(); ++i) {
      const auto& l = lines[i];
      EXPECT_EQ(l.Summary, c.summaries[i]);
      EXPECT_EQ(l.RunID, "tr-1");
      EXPECT_EQ(l.TaskID, "tr-1");
      EXPECT_EQ(l.ChannelID, "ch-1");
      EXPECT_EQ(l.Kind, "routing");
      EXPECT_EQ(l.CreatedAt, now);
      // Check lines name their agents in AgentIDs and leave AgentID empty; verdict lines do the
      // reverse.
      if (i < checks) {
        EXPECT_EQ(l.Phase, "working");
        EXPECT_EQ(l.AgentIDs, c.agent_ids[i]);
        EXPECT_TRUE(l.AgentID.empty());
      } else {
        EXPECT_EQ(l.Phase, "idle");
        EXPECT_EQ(l.AgentID, c.report.Checked[i - checks].AgentID);
        EXPECT_TRUE(l.AgentIDs.empty());
      }
    }
  }
}

}  // namespace
}  // namespace routing
