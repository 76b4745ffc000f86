// Open permission questions as files: the daemon writes <id>.json into an
// approvals folder while it waits, the desktop program writes the user's
// answer into <id>.answer, and the daemon reads it and removes both.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "permissions/action.h"

namespace permissions {

struct OpenQuestion {
  std::string id;
  std::string agent;
  std::string what;
  std::string why;
  Action action;
  std::string key;
  std::string channel_id;
  base::Time asked_at;    // local time with its offset
  base::Time expires_at;
  std::string always;     // the label of the "always" choice

  static constexpr std::string_view kJsonName = "OpenQuestion";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple{F("id", &OpenQuestion::id),
                      F("agent", &OpenQuestion::agent),
                      F("what", &OpenQuestion::what),
                      F("why", &OpenQuestion::why),
                      F("action", &OpenQuestion::action),
                      F("key", &OpenQuestion::key, kOmitEmpty),
                      F("channelId", &OpenQuestion::channel_id, kOmitEmpty),
                      F("askedAt", &OpenQuestion::asked_at),
                      F("expiresAt", &OpenQuestion::expires_at),
                      F("always", &OpenQuestion::always, kOmitEmpty)};
  }
  bool operator==(const OpenQuestion&) const = default;
};

// Not empty, at most 64 bytes, none of / \ . : (so it is one plain file
// name in the approvals folder).
bool ValidQuestionID(std::string_view id);

// Writes <id>.json atomically; "permissions: bad question id" for an id
// that is not valid.
base::Error WriteOpen(const std::string& dir, const OpenQuestion& question);

// "once", "always" or "deny" from <id>.answer (white space around ignored);
// nothing when it is missing, unreadable, anything else, or the id is bad.
std::optional<std::string> ReadAnswer(const std::string& dir, std::string_view id);

// Writes an answer the way the desktop does: the bare word, atomically, and
// only while the question is open.
base::Error WriteAnswer(const std::string& dir, std::string_view id, std::string_view answer);

// Removes the question and answer files; errors are ignored.
void CloseOpen(const std::string& dir, std::string_view id);

// "permissions: bad question id"
const base::Error& ErrBadQuestionID();

}  // namespace permissions
