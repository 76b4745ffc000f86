// The built-in instructions of multi-agent rounds: the system text of the
// manager's model call and the worker-emit instruction that round runs
// append to an agent's prompt. manager.yaml may replace either.
#pragma once

#include <string_view>

namespace manager {

// Asks for the five-key JSON verdict (y, c_task, confidence, reason,
// pending) and states when a round may converge.
std::string_view DefaultManagerPrompt();

// Asks a round worker for the four-key worker-emit JSON (s_q, s_k, m_pub,
// m_priv) as its only output. Holds the placeholder "{round_id}", which the
// run code replaces with the round id.
std::string_view DefaultWorkerPrompt();

}  // namespace manager
