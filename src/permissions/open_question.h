// Open permission questions as files: the daemon writes <id>.json into an
// approvals folder while it waits, the desktop program writes the user's
// answer into <id>.answer, and the daemon reads it and removes both.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "permissions/action.h"

namespace permissions {

struct OpenQuestion {
  std::string ID;
  std::string Agent;
  std::string What;
  std::string Why;
  permissions::Action Action;
  std::string Key;
  std::string ChannelID;
  base::Time AskedAt;    // local time with its offset
  base::Time ExpiresAt;
  std::string Always;    // the label of the "always" choice

  static constexpr std::string_view kJsonName = "OpenQuestion";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple{F("id", &OpenQuestion::ID),
                      F("agent", &OpenQuestion::Agent),
                      F("what", &OpenQuestion::What),
                      F("why", &OpenQuestion::Why),
                      F("action", &OpenQuestion::Action),
                      F("key", &OpenQuestion::Key, kOmitEmpty),
                      F("channelId", &OpenQuestion::ChannelID, kOmitEmpty),
                      F("askedAt", &OpenQuestion::AskedAt),
                      F("expiresAt", &OpenQuestion::ExpiresAt),
                      F("always", &OpenQuestion::Always, kOmitEmpty)};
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

// The questions in dir still waiting for an answer at `now`, oldest askedAt
// first: only ".json" files whose id (the one inside the file decides) is
// valid, not expired and not answered yet. Unreadable or damaged files are
// left out, nothing is deleted, and a missing folder is an empty list.
std::vector<OpenQuestion> ListOpen(const std::string& dir, base::Time now);

// Writes an answer the way the desktop does: the bare word "once", "always"
// or "deny" (exactly), atomically, and only while the question is open.
// Fails with "permissions: bad question id", "permissions: bad answer" or
// "permissions: this question is no longer open" and then writes nothing.
base::Error WriteAnswer(const std::string& dir, std::string_view id, std::string_view answer);

// Removes the question and answer files, both tried; the first failure.
base::Error CloseOpen(const std::string& dir, std::string_view id);

// "permissions: bad question id"
const base::Error& ErrBadQuestionID();

}  // namespace permissions
