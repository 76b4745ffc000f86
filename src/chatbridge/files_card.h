// The Files card: the chat message by which an agent takes the user to a
// folder or file of this computer in the dashboard's Files page, and the
// link the agent is given to the same place.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "daemon/invocation.h"

namespace chatbridge {

struct OpenFilesCard {
  std::string Path;      // project-relative; "" for the project root
  std::string Kind;      // "dir" or "file"
  std::string Name;      // the last element of Path; the daemon's label for the root
  std::string Computer;  // the daemon's session id
  std::string Label;
  std::string Server;
  std::string Channel;
  static constexpr std::string_view kJsonName = "OpenFilesCard";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple{F("path", &OpenFilesCard::Path),   F("kind", &OpenFilesCard::Kind),
                      F("name", &OpenFilesCard::Name),   F("computer", &OpenFilesCard::Computer),
                      F("label", &OpenFilesCard::Label, kOmitEmpty), F("server", &OpenFilesCard::Server, kOmitEmpty),
                      F("channel", &OpenFilesCard::Channel, kOmitEmpty)};
  }

  // "<zt_open_files>{...}</zt_open_files>" on one line; the JSON holds no
  // angle bracket that could end the tag.
  std::string Content() const;
  // "/files?" and the card's place as a sorted query ending in view=chat.
  std::string Link() const;
};

// What the agent is told when a path cannot be opened.
std::string openInFilesError(const std::string& path, const std::string& root, const base::Error& err);

// Posts one agent message into the run's channel, without the session
// cookie: "status <code>: <body>" when the host refuses it.
base::Error postAgentContent(const base::Context& ctx, const corund::daemon::InvocationContext& inv,
                             const std::string& content);

}  // namespace chatbridge
