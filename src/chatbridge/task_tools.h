// The task tools' own steps after the host call: the deletion summary, the
// answer for a task the channel does not have, and the channel name both
// report.
#pragma once

#include <optional>
#include <string>

#include "chatbridge/tool_table.h"

namespace chatbridge {

// The channel's name for the summaries: what the run's resolver makes of
// the id when that differs from the id, else the argument as given.
std::string deleteTaskChannelName(const InvocationContext* inv, const std::string& channel_id,
                                  const std::string& channel_arg);
// What a successful delete reports: a host answer whose `deleted` is false
// as it stands, else the summary of the deleted card.
Value postProcessDeleteTask(const Daemon* d, const InvocationContext* inv, const Value& args,
                            const std::optional<Value>& reply);
// A 404 becomes `deleted` false with the reason; other errors stay.
std::optional<Value> mapDeleteTaskHostError(const JSONRPCError& err, const Value& args, const InvocationContext* inv);

}  // namespace chatbridge
