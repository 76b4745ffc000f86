// The environment of the agent programs and other children the daemon
// starts (Claude Code, ACP agents, the one-shot completion, OpenCode serve,
// cloudflared): never the daemon's whole environment, only an allow-listed
// part of it, to which each caller adds what that child needs. Keys the
// daemon holds (the bearer, provider keys) thus reach a child only when a
// caller adds them on purpose. git and the terminal shells are started from
// the full environment instead.
//
// An environment list holds "NAME=value" entries in the operating system's
// order. Give every child a fresh FromParent() list: Append edits the list
// it is given.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace subprocenv {

using EnvList = std::vector<std::string>;

// The 53 names a child may inherit (31 common, SSH_AUTH_SOCK last of them,
// then 22 that only Windows sets; harmless elsewhere). Compared without
// regard to case. DISPLAY, XAUTHORITY, WAYLAND_DISPLAY and
// DBUS_SESSION_BUS_ADDRESS are never among them.
const std::vector<std::string>& Allowlist();

// Filter of the daemon's own environment.
EnvList FromParent();
// The entries whose name is allowed, in order; entries without "=" or whose
// name is empty are dropped.
EnvList Filter(const EnvList& env);
// Sets key=value: overwrites the first entry of that name in place, else
// appends. An empty key or value leaves env unchanged.
EnvList Append(EnvList env, std::string_view key, std::string_view value);
// Append for every pair.
EnvList AppendAll(EnvList env, const std::map<std::string, std::string>& vars);
// The name part of an entry in upper case; nullopt without a name.
std::optional<std::string> EnvKey(std::string_view entry);

}  // namespace subprocenv
