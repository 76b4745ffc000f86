// Plain-language texts for a failed run: what the chat shows when an
// agent's model or runtime turned the run down.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace agentproto {
struct GlobalAgentInvoke;
}

namespace global {

// The chat sentence for a run that failed with `message`. `label` is the
// daemon's --label setting; the invoke record may be absent.
std::string agentErrorText(std::string_view label, const agentproto::GlobalAgentInvoke* invoke,
                           std::string_view message);

// The display name of a provider id ("The model provider" for an empty id;
// an unknown id unchanged).
std::string providerName(std::string_view provider_id);

// The reset time a Claude usage-limit message carries after
// "usage limit reached|", when it names one later than the epoch.
std::optional<base::Time> claudeLimitReset(std::string_view message);

bool containsAny(std::string_view text, std::initializer_list<std::string_view> phrases);

}  // namespace global
