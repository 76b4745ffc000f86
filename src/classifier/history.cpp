/*
 * Keeps recent chat per channel in bounded deques behind one reader/writer lock. Writers take the
 * lock exclusively, push at the back and pop from the front until the channel is back at its
 * maximum. Readers take it shared and return copies. TurnBuffer shortens each turn's text with
 * KeptText before storing it. Since cuts a window that starts at an agent's own last turn.
 * WindowText joins such a window into one string.
 */
#include "classifier/history.h"

#include <mutex>

#include "base/utf8.h"

namespace classifier {

namespace {

// Strips only the six ASCII whitespace characters from both ends; non-ASCII spaces stay in the
// text.
std::string_view TrimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view KeptText(std::string_view text) { return base::Utf8TruncateBytes(text, kKeptTextBytes); }

void Inbox::Append(const std::string& channel, agentproto::Message message) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto& list = channels_[channel];
  list.push_back(std::move(message));
  while (list.size() > max_) list.pop_front();
}

std::vector<agentproto::Message> Inbox::Get(const std::string& channel) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = channels_.find(channel);
  if (it == channels_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::shared_ptr<Inbox> NewInbox(size_t max) { return std::make_shared<Inbox>(max); }

void TurnBuffer::Append(const std::string& channel, TurnMessage turn) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto& list = channels_[channel];
  // An empty id never counts as a repeat, and only the channel's newest turn is compared, so an id
  // seen further back is stored again.
  if (!turn.ID.empty() && !list.empty() && list.back().ID == turn.ID) return;
  if (turn.Text.size() > kKeptTextBytes) turn.Text = std::string(KeptText(turn.Text));
  list.push_back(std::move(turn));
  while (list.size() > max_) list.pop_front();
}

std::vector<TurnMessage> TurnBuffer::Since(const std::string& channel, const std::string& agent_id,
                                           int limit) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = channels_.find(channel);
  if (it == channels_.end() || it->second.empty()) return {};
  const auto& t = it->second;
  const size_t n = t.size();
  size_t b = n;  // the agent's last turn; n when it never spoke
  if (!agent_id.empty()) {
    // Walks from the newest turn back (i-- > 0 avoids unsigned wrap-around), so b lands on the
    // agent's most recent turn; an empty agent id skips the search and is treated as never having
    // spoken.
    for (size_t i = n; i-- > 0;) {
      if (t[i].AuthorAgentID == agent_id) {
        b = i;
        break;
      }
    }
  }
  if (b == n) {
    size_t from = (limit <= 0 || static_cast<size_t>(limit) >= n) ? 0 : n - static_cast<size_t>(limit);
    return {t.begin() + static_cast<std::ptrdiff_t>(from), t.end()};
  }
  std::vector<TurnMessage> out;
  out.push_back(t[b]);
  size_t after = n - b - 1;
  size_t from = b + 1;
  // The agent's own turn takes one slot of the limit. With n=10, b=6 and limit 3: after=3 > 2, so
  // from=8 and the window is t[6], t[8], t[9]. With limit 1 only t[6] is returned.
  if (limit > 0 && after > static_cast<size_t>(limit) - 1) from = n - (static_cast<size_t>(limit) - 1);
  out.insert(out.end(), t.begin() + static_cast<std::ptrdiff_t>(from), t.end());
  return out;
}

std::shared_ptr<TurnBuffer> NewTurnBuffer(size_t max) { return std::make_shared<TurnBuffer>(max); }

std::string WindowText(const std::vector<TurnMessage>& turns) {
  std::string out;
  for (const auto& turn : turns) {
    std::string_view text = TrimSpace(turn.Text);
    if (text.empty()) continue;
    // The separator goes only between kept texts, so the result has no leading or trailing
    // newline.
    if (!out.empty()) out += '\n';
    out += text;
  }
  return out;
}

}  // namespace classifier
