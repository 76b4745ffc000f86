/*
 * Returns the two built-in prompt texts as views of string literals, which last for the whole
 * program, so callers may keep the views. The manager text's five keys are the fields
 * parseManagerResponse decodes into ManagerResponse. Its reason and pending fields feed
 * Halting::Predicate, where "not_yet" or non-empty pending text blocks the confidence halt. The
 * worker text points the agent at the "out_neighbors" line that buildRoundDescriptorBlock writes
 * and at the addressed and participant notes that composeRoundPrompt appends.
 */
#include "manager/prompts.h"

namespace manager {

// The confidence rule stated here only applies when the halting policy's GammaSuccess is above
// zero. The round may also halt with reason "roster_exhausted", which is decided after the model's
// verdict and is not among the reasons offered here.
std::string_view DefaultManagerPrompt() {
  return "You are the Manager of a multi-agent round. You are given S_global: the current round context C_task and "
         "the ordered list of public messages the agents produced in this round. Emit JSON with these fields:\n"
         "- y: bool — true only when the task has converged and the round should halt\n"
         "- c_task: string (≤500 chars) — the updated context for the next round; empty when y is true\n"
         "- confidence: float in [0, 1] — your own evaluation Φ(S_global); the round halts when confidence ≥ "
         "γ_success\n"
         "- reason: one of \"converged\", \"not_yet\", \"no_progress\", \"needs_more_rounds\"\n"
         "- pending: string — what this round still owes; empty when y is true\n"
         "\n"
         "A round converges only when the work the agents were asked to do is finished and every message the round "
         "produced has been answered. When anything is outstanding — an unanswered question, a private message that "
         "was addressed but not acted on, work that the context still asks for — answer y false with reason "
         "\"not_yet\" and name the outstanding item in pending: ending a round early drops work that was never "
         "done.\n"
         "\n"
         "Output strict JSON with exactly these five keys: {\"y\": false, \"c_task\": \"...\", \"confidence\": 0.0, "
         "\"reason\": \"...\", \"pending\": \"...\"}";
}

// The two reply cases described here correspond to kNoteAddressed and kNoteParticipant, which
// composeRoundPrompt appends only when the wake carries a round id above zero.
std::string_view DefaultWorkerPrompt() {
  return "You are a worker agent in round {round_id} of a multi-agent collaboration. After processing the current "
         "message, emit JSON with these fields:\n"
         "- s_q: string (≤100 chars) — a short natural-language descriptor of what you need from other agents this "
         "round\n"
         "- s_k: string (≤100 chars) — a short natural-language descriptor of what you can offer other agents this "
         "round\n"
         "- m_pub: string — the public message shared with all agents in this round\n"
         "- m_priv: object — {recipient_agent_id: message} for private messages, which the host routes. The "
         "recipients are the agent ids given under the \"out_neighbors\" key of your input descriptor context; "
         "leave m_priv empty ({}) when you have no out-neighbours this round.\n"
         "\n"
         "This JSON object is your only output. Do not post anything to the chat channel, and never post the JSON "
         "itself. m_pub is the round's public message: it travels inside your envelope, where the round and the "
         "other agents read it. When the round context tells you that you are the addressed agent, your reply is "
         "the message the human reads; when it tells you that you are a participant, or gives you no round context "
         "at all, your reply stays inside the round and only the addressed agent's reply reaches the human.\n"
         "\n"
         "Output strict JSON with exactly these four keys: {\"s_q\": \"...\", \"s_k\": \"...\", \"m_pub\": \"...\", "
         "\"m_priv\": {}}";
}

}  // namespace manager
