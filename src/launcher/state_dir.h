// The state folder of a (host, chat server) pair: the daemon's pid, port
// and log files, and the daemon's data folder. The launcher keeps no other
// state between calls.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"
#include "clientconfig/env.h"

namespace launcher {

// KELVANE_USER_DATA_DIR itself, else ~/.kelvane/corunds.
base::Result<std::string> ResolveStateDir(const clientconfig::Env& env);
// The host URL and the chat server id, each with every character but
// A-Z, a-z, 0-9, "." and "-" replaced by "_", joined by "_".
std::string SanitizeKey(const std::string& host, const std::string& server_id);

base::Result<std::string> DefaultStateDir(const clientconfig::Env& env, const std::string& host,
                                          const std::string& server_id);
base::Result<std::string> DefaultPIDFile(const clientconfig::Env& env, const std::string& host,
                                         const std::string& server_id);
base::Result<std::string> DefaultPortFile(const clientconfig::Env& env, const std::string& host,
                                          const std::string& server_id);
base::Result<std::string> DefaultLogFile(const clientconfig::Env& env, const std::string& host,
                                         const std::string& server_id);

// The recorded port when corund.port holds 1 to 65535 (white space
// trimmed); 0 otherwise.
int LookupPort(const clientconfig::Env& env, const std::string& host, const std::string& server_id);

// The recorded pid when corund.pid holds a positive process id; 0 otherwise.
pid_t LookupPID(const clientconfig::Env& env, const std::string& host, const std::string& server_id);

// The port of a daemon that serves the pair now: a recorded port, a
// recorded pid that lives, and a connection to 127.0.0.1 on the port
// within 300 ms; 0 when any of them fails.
int LiveCorundPort(const clientconfig::Env& env, const std::string& host, const std::string& server_id);

// Removes the pair's pid and port files (failures ignored; the log stays).
void ClearStaleCorundFiles(const clientconfig::Env& env, const std::string& host, const std::string& server_id);

}  // namespace launcher
