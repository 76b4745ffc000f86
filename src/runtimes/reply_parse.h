// What the run code reads out of an agent's reply or error text: the worker
// record a round worker ends its reply with, and whether an error reads as
// a usage or rate limit.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "runtimes/runtime.h"

namespace runtimes {

// The first balanced JSON object in the trimmed text that decodes to a
// worker record with at least one non-empty member (objects nested in one
// that does not are tried next). Errors: "worker emit: empty text",
// "worker emit: parsed JSON is all-empty (...)", "worker emit: no JSON
// object in reply (len=N)".
base::Result<WorkerEmitData> ParseWorkerEmit(std::string_view text);

// Whether the text, lower-cased, holds one of the usage- or rate-limit
// phrases ("usage limit", "rate limit", "quota", "429", ...).
bool UsageLimitText(std::string_view text);

}  // namespace runtimes
