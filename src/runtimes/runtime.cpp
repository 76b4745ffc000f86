/*
 * Derives a run's queue capacity (64 when the configured size is zero or less) and its emit
 * context from the run input.
 */
#include "runtimes/runtime.h"

namespace runtimes {

size_t EventCapacity(const Config& cfg) {
  return static_cast<size_t>(cfg.EventBufferSize > 0 ? cfg.EventBufferSize : kDefaultEventBufferSize);
}

WorkerEmitContext EmitContextOf(const RunInput& input) {
  return {input.ChannelID, input.RoundID, input.Generation, input.GlobalAgentID, input.OutNeighbors};
}

}  // namespace runtimes
