/*
 * Recognises, through /proc, a daemon that an earlier desktop of this user started and then left
 * behind, so that the launcher can take it back. LeftByDesktop checks the process's owner, process
 * group, command line and environment. AdoptLeftCorund combines that check with the recorded pid,
 * the recorded port and a listener check to build a SpawnedCorund handle. ForeignCorundPort uses
 * the same check to leave such daemons out of the live-port answer.
 */
#include "launcher/left_corund.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "base/files.h"
#include "launcher/process_checks.h"
#include "launcher/state_dir.h"

namespace launcher {
namespace {

// An empty name gives the process's /proc folder, whose owner is the process's user.
std::string ProcFile(pid_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// The NUL-separated entries of /proc/<pid>/cmdline or environ.
std::vector<std::string> NulList(pid_t pid, const char* name) {
  std::vector<std::string> out;
  auto text = base::ReadFile(ProcFile(pid, name));
  if (!text.ok()) return out;
  // Splits on NUL, and the trailing NUL ends the loop without adding an empty entry: "a\0b\0"
  // gives {"a","b"}. An unreadable file gives an empty list.
  for (size_t start = 0; start < text->size();) {
    size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    out.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The parent and the process group from /proc/<pid>/stat (after the
// command name's last ")").
bool ParentAndGroup(pid_t pid, pid_t* parent, pid_t* group) {
  auto stat = base::ReadFile(ProcFile(pid, "stat"));
  if (!stat.ok()) return false;
  // The last ')' is used because the command name inside the parentheses may itself hold ')' or
  // spaces; after it come the state, the parent and the process group.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat->substr(close + 1));
  char state = 0;
  rest >> state >> *parent >> *group;
  return static_cast<bool>(rest);
}

// The value after flag in the daemon's arguments; empty when absent.
std::string FlagValue(const std::vector<std::string>& argv, std::string_view flag) {
  // Starts at 1 to skip the program name; a flag in the last place has no value and never matches.
  for (size_t i = 1; i + 1 < argv.size(); ++i)
    if (argv[i] == flag) return argv[i + 1];
  return {};
}

}  // namespace

bool LeftByDesktop(pid_t pid, const std::string& host, const std::string& server_id, const std::string& log_file) {
  if (pid <= 0 || !IsPIDAlive(pid)) return false;
  struct stat st {};
  // A process owned by another user is never taken back.
  if (::stat(ProcFile(pid, "").c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  pid_t parent = 0, group = 0;
  // Only a process that leads its own group qualifies.
  if (!ParentAndGroup(pid, &parent, &group) || group != pid) return false;
  std::vector<std::string> argv = NulList(pid, "cmdline");
  if (argv.size() < 2 || argv[1] != "start" || FlagValue(argv, "--host") != host ||
      FlagValue(argv, "--server") != server_id || FlagValue(argv, "--log-file") != log_file)
    return false;
  const std::string mark = std::string(kStartedByEnv) + "=";
  for (const std::string& entry : NulList(pid, "environ")) {
    // Only the first entry with the prefix decides; no such entry means the process was not
    // started by a desktop.
    if (entry.compare(0, mark.size(), mark) != 0) continue;
    // The desktop that started it is its parent for as long as it lives;
    // once it has ended the daemon belongs to init (or a subreaper).
    return entry.substr(mark.size()) != std::to_string(parent);
  }
  return false;
}

std::shared_ptr<SpawnedCorund> AdoptLeftCorund(const clientconfig::Env& env, const std::string& host,
                                               const std::string& server_id) {
  auto pid_file = DefaultPIDFile(env, host, server_id);
  auto port_file = DefaultPortFile(env, host, server_id);
  auto log_file = DefaultLogFile(env, host, server_id);
  if (!pid_file.ok() || !port_file.ok() || !log_file.ok()) return nullptr;
  pid_t pid = LookupPID(env, host, server_id);
  int port = LookupPort(env, host, server_id);
  // A pid or port of 0 means nothing was recorded.
  if (pid == 0 || port == 0 || !LeftByDesktop(pid, host, server_id, *log_file)) return nullptr;
  // The recorded port must be a listener of that very pid, so a port now held by another process
  // is not adopted.
  if (!ListenerOwnedBy(pid, static_cast<uint16_t>(port))) return nullptr;
  return SpawnedCorund::Adopt(pid, port, *pid_file, *port_file, *log_file);
}

int ForeignCorundPort(const clientconfig::Env& env, const std::string& host, const std::string& server_id) {
  int port = LiveCorundPort(env, host, server_id);
  if (port == 0) return 0;
  auto log_file = DefaultLogFile(env, host, server_id);
  // A left daemon gives 0, so the launcher adopts it rather than treating it as foreign; when the
  // log path cannot be built, the port counts as foreign.
  if (log_file.ok() && LeftByDesktop(LookupPID(env, host, server_id), host, server_id, *log_file)) return 0;
  return port;
}

}  // namespace launcher
