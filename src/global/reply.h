// The last steps of an agent run: gathering the streamed answer, posting it
// into the chat (or holding it while its round is open), publishing a
// round's held answers when the host ends the round, and the typing
// indicator.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "daemon/daemon.h"

namespace agentproto {
struct GlobalAgentInvoke;
struct GlobalAgentRoundDone;
}  // namespace agentproto
namespace runtimes {
class EditedFilesTracker;
}

namespace global {

// The answer of one run, gathered by message part. The answer is the text
// of the part whose first token arrived last (earlier parts are the
// agent's thinking aloud between tool calls), else the text of tokens that
// named no part. Owned by the run's task: no lock.
class replyText {
 public:
  void add(std::string_view delta, const std::string& part_id);
  std::string Reply() const;
  // Bytes of the answer without surrounding white space.
  size_t Len() const;
  struct StatsResult {
    size_t parts = 0;
    size_t totalBytes = 0;  // every part and the loose text
    size_t replyBytes = 0;  // the answer, untrimmed
  };
  StatsResult Stats() const;

 private:
  std::vector<std::string> order_;
  std::map<std::string, std::string> byPart_;
  std::string loose_;
  bool looseSeen_ = false;
};

// The text to show for a reply: a round worker's public message when the
// reply carries a worker record with one, else the reply itself.
std::string publicReplyMessage(const std::string& content);

// Posts the reply, or holds it in the round reply store while the
// invocation's round is open. A generation below 0 means the round's
// current one. Nothing without a daemon or an invoke record.
base::Error PostOrHoldReply(corund::daemon::Daemon* d, const std::shared_ptr<const agentproto::GlobalAgentInvoke>& invoke,
                            const std::string& content,
                            const std::shared_ptr<runtimes::EditedFilesTracker>& edited_files, int generation);

// One POST of the reply to the invocation's channel (5 s); "postReply %d: %s"
// for a host answer of 300 or above.
base::Error PostReply(corund::daemon::Daemon& d, const agentproto::GlobalAgentInvoke& invoke,
                      const std::string& content,
                      const std::shared_ptr<runtimes::EditedFilesTracker>& edited_files);

// Posts every reply held for the frame's round, in holding order; a failed
// one is logged and the others still go.
void PublishRoundReplies(corund::daemon::Daemon* d, const agentproto::GlobalAgentRoundDone* done);

// Shows (start) or takes away the agent's typing indicator; fails silently.
void NotifyTypingIn(corund::daemon::Daemon& d, const std::string& channel_id, const std::string& thread_id,
                    const std::string& agent_id, bool start);

// The system prompt of a round run: the worker prompt, its "{round_id}"
// filled, after the system prompt. Outside rounds the system prompt alone.
std::string workerSystemPrompt(const std::string& system_prompt, const std::string& worker_prompt, int64_t round_id);

}  // namespace global
