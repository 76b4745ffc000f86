/*
 * Checks that a RawJSON value is empty or valid JSON text before it is encoded.
 */
#include "agentproto/record_impl.h"

namespace agentproto::internal {

base::Error CheckRawJSON(const RawJSON& v, const base::json::Where& where) {
  if (v.empty() || nlohmann::json::accept(v.text)) return {};
  auto parsed = base::json::Parse(v.text);
  // A generic reason covers text that accept rejects yet Parse takes.
  base::Error why = parsed.ok() ? base::Error::New("invalid JSON") : parsed.error();
  return base::Errorf("json: error calling MarshalJSON for type json.RawMessage in %s: %w", where.Path(), why);
}

}  // namespace agentproto::internal
