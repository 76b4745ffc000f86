// Connect links: the kelvane://connect?workspace=W&host=H texts the host's
// web pages hand to the desktop through its URL scheme, and the host
// comparison that decides whether a link is meant for this desktop.
#pragma once

#include <string>
#include <string_view>

namespace desktopservices {

struct Link {
  std::string workspace;  // the workspace id, 1 to 128 of [A-Za-z0-9_-]
  std::string host;       // the host URL the link names; empty when none
};

// Whether `text` is a connect link; fills `out` when it is. Never fails:
// anything else is simply not a link.
bool ParseLink(std::string_view text, Link* out);

// Whether a link naming `link_host` applies to the desktop working with
// `desktop_host`: an empty link host always applies, an unparsable one never.
bool SameHost(std::string_view link_host, std::string_view desktop_host);

// The text naming a host in messages: host and port as written, or the text
// itself when it has no host part.
std::string HostLabel(std::string_view url);

}  // namespace desktopservices
