// The routing activity report: when several hosted agents were considered
// for a message, the host's chat shows a line naming them (or the
// coordinator's pick) and one line per agent saying whether it accepted the
// message. Sent once per message id although each candidate's frame
// reaches the daemon.
#pragma once

#include <string>
#include <vector>

#include "agentproto/run.h"
#include "base/time.h"
#include "routing/wake_handler.h"

namespace routing {

// The check line's text.
std::string routingCheckLine(const routingReport& report);
// An entry's label: its slug with the first letter upper-cased, "agent"
// for an empty slug.
std::string routingLabel(const std::string& slug);
// The lines of one report in sending order, all stamped `now`: the check
// line (unless a coordinator not hosted here is named), then one verdict
// line per entry.
std::vector<agentproto::ActivitySummary> routingLines(const agentproto::AgentWake& wake, const routingReport& report,
                                                      base::Time now);

}  // namespace routing
