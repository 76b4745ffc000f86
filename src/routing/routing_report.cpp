/*
 * Builds and sends the routing activity report for one message. Line stamps the fields every line
 * shares. routingCheckLine writes either the coordinator's pick or the list of checked agents.
 * routingLines puts the optional check line first and then one verdict line per Checked entry.
 * forwardRouting sends these lines once per message id, logging each line that fails to send.
 */
#include "routing/routing_report.h"

#include "agentproto/global_agent.h"
#include "global/run_forward.h"
#include "observability/logger.h"

namespace routing {

namespace {

agentproto::ActivitySummary Line(const agentproto::AgentWake& wake, base::Time now) {
  agentproto::ActivitySummary a;
  // Both the run id and the task id take the frame's trace id.
  a.RunID = wake.TraceID;
  a.TaskID = wake.TraceID;
  a.ChannelID = wake.ChannelID;
  a.Kind = "routing";
  a.CreatedAt = now;
  return a;
}

}  // namespace

std::string routingLabel(const std::string& slug) {
  if (slug.empty()) return "agent";
  std::string out = slug;
  // Only an ASCII lower-case first letter changes: "reviewer" becomes "Reviewer", while "42x"
  // stays as it is.
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string routingCheckLine(const routingReport& report) {
  std::string out;
  if (!report.Coordinator.empty()) {
    // Example: Coordinator "lead" with Picked {"a","b"} gives "Coordinator (@lead) picked @a, @b",
    // followed by an em dash and the Note when there is one.
    out = "Coordinator (@" + report.Coordinator + ") picked ";
    for (size_t i = 0; i < report.Picked.size(); ++i) {
      if (i) out += ", ";
      out += "@" + report.Picked[i];
    }
    if (!report.Note.empty()) out += " \u2014 " + report.Note;
    return out;
  }
  for (size_t i = 0; i < report.Checked.size(); ++i) {
    if (i) out += ", ";
    out += routingLabel(report.Checked[i].Slug);
  }
  // Example: slugs "alpha" and "beta" give "Alpha, Beta: check if the message is meant for it".
  return out + ": check if the message is meant for it";
}

std::vector<agentproto::ActivitySummary> routingLines(const agentproto::AgentWake& wake, const routingReport& report,
                                                      base::Time now) {
  std::vector<agentproto::ActivitySummary> lines;
  // The check line is left out only when a coordinator is named and ReportCoordinator is false;
  // the verdict lines follow either way.
  if (report.Coordinator.empty() || report.ReportCoordinator) {
    auto check = Line(wake, now);
    check.Phase = "working";
    if (!report.Coordinator.empty()) {
      // A coordinator's check line names only the coordinator's id, or no agent at all when that
      // id is empty.
      if (!report.CoordinatorID.empty()) check.AgentIDs = {report.CoordinatorID};
    } else {
      for (const auto& e : report.Checked) check.AgentIDs.push_back(e.AgentID);
    }
    check.Summary = routingCheckLine(report);
    lines.push_back(std::move(check));
  }
  for (const auto& e : report.Checked) {
    auto verdict = Line(wake, now);
    verdict.Phase = "idle";
    verdict.AgentID = e.AgentID;
    verdict.Summary = routingLabel(e.Slug) + (e.Accepted ? ": accepted the message" : ": declined the message");
    lines.push_back(std::move(verdict));
  }
  return lines;
}

void forwardRouting(corund::daemon::Daemon& d, const corund::daemon::HostConnPtr& conn,
                    const agentproto::AgentWake& wake, const routingReport& report) {
  // An empty report must not use up the message's one report.
  if (!conn || report.Checked.empty() || !d.Routing().ShouldReportRouting(wake.MessageID)) return;
  // Uses the same condition as routingLines, so index 0 is the check line exactly when one was
  // built; this only selects the log text.
  const bool with_check = report.Coordinator.empty() || report.ReportCoordinator;
  auto lines = routingLines(wake, report, d.TimeNow());
  for (size_t i = 0; i < lines.size(); ++i) {
    // A failed line is logged and the remaining lines are still sent.
    if (auto err = global::forwardActivityFrame(d, conn, &lines[i])) {
      d.Log()->Warn(with_check && i == 0 ? "classifier.wake routing check forward failed"
                                         : "classifier.wake routing verdict forward failed",
                    {{"err", err}});
    }
  }
}

}  // namespace routing
