/*
 * Explicitly instantiates Record for the activity and metrics records, once, in this one file.
 */
#include "agentproto/activity.h"
#include "agentproto/metrics.h"
#include "agentproto/record_impl.h"

namespace agentproto {

template class Record<ActivityDetailRequest>;
template class Record<ActivityDetailChunk>;
template class Record<CorundMetrics>;

}  // namespace agentproto
