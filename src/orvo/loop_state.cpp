/*
 * Serializes, checks and parses the loop record: MarshalJSON stamps the current schema version on
 * a copy, Validate builds on IsValidID and MaxIterationsValue, and UnmarshalLoopState changes out
 * only when parsing succeeds.
 */
#include "orvo/loop_state.h"

#include <re2/re2.h>

#include "base/format.h"

namespace orvo {

std::string LoopState::MarshalJSON() const {
  LoopState copy = *this;
  copy.SchemaVersion = kSchemaVersion;
  return base::json::Marshal(copy);
}

// Zero falls back to the default: MaxIterations 0 gives 10, and 25 gives 25.
int LoopState::MaxIterationsValue() const { return MaxIterations > 0 ? MaxIterations : kDefaultMaxIterations; }

bool IsValidID(std::string_view id) {
  static const re2::RE2 pattern("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return re2::RE2::FullMatch(re2::StringPiece(id.data(), id.size()), pattern);
}

base::Error LoopState::Validate() const {
  if (!IsValidID(TaskID)) return base::Errorf("orvo: task_id %q is not a version-4 UUID", TaskID);
  if (Iterations < 0) return base::Errorf("orvo: iterations %d is negative", Iterations);
  if (MaxIterations < 0) return base::Errorf("orvo: max_iterations %d is negative", MaxIterations);
  if (Iterations > MaxIterationsValue())
    return base::Errorf("orvo: iterations %d exceed the limit of %d", Iterations, MaxIterationsValue());
  return {};
}

base::Error UnmarshalLoopState(std::string_view text, LoopState& out) {
  LoopState parsed;
  if (base::Error err = base::json::Unmarshal(text, parsed)) return err;
  // Parsing into a local first leaves out unchanged on any error.
  out = std::move(parsed);
  return {};
}

}  // namespace orvo
