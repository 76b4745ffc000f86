// A daemon that a desktop of this user started and left running when that
// desktop ended (a crash, a kill): the next desktop takes it back instead
// of waiting for it as for a daemon run from a terminal.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "clientconfig/env.h"
#include "launcher/daemon_process.h"

namespace launcher {

// The entry the desktop puts in each daemon's environment: its own process
// id. Only the daemon's owner can read another process's environment.
inline constexpr std::string_view kStartedByEnv = "KELVANE_DESKTOP_PID";

// Whether pid is such a daemon: it runs as this user and leads its own
// process group, its command line is the launcher's for the pair ("start",
// "--host" host, "--server" server_id, ..., "--log-file" log_file), its
// environment names the desktop that started it, and its parent is no
// longer that desktop.
bool LeftByDesktop(pid_t pid, const std::string& host, const std::string& server_id, const std::string& log_file);

// A handle that watches and can stop the pair's recorded daemon when it is
// one left by a desktop and listens on its recorded port; null otherwise.
std::shared_ptr<SpawnedCorund> AdoptLeftCorund(const clientconfig::Env& env, const std::string& host,
                                               const std::string& server_id);

// LiveCorundPort, leaving out a daemon left by a desktop (the launcher
// takes that one back): the port of a live daemon started elsewhere, else 0.
int ForeignCorundPort(const clientconfig::Env& env, const std::string& host, const std::string& server_id);

}  // namespace launcher
