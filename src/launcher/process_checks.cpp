/*
 * Answers process questions from /proc and signals: whether a pid is a live, non-zombie process,
 * how to stop a daemon's process group gently or hard, and whether a process holds a loopback or
 * wildcard IPv4 listener on a port. ListenerOwnedBy works in two steps. ListenerInodes first
 * collects the inodes of matching listening sockets from /proc/net/tcp. Then the pid's descriptor
 * links under /proc/<pid>/fd are checked for one of those inodes.
 */
#include "launcher/process_checks.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/files.h"

namespace launcher {
namespace {

// The state letter of /proc/<pid>/stat: after the command name's last ")".
char ProcState(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return '?';
  // rfind, not find: the command name may itself contain ")", so only the last one closes it. In
  // "7 (a) b) S 1", the character two past the last ")" is S.
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return '?';
  return (*stat)[close + 2];
}

// The inodes of sockets listening on 127.0.0.1:port or 0.0.0.0:port.
std::set<std::string> ListenerInodes(uint16_t port) {
  std::set<std::string> inodes;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  char want_local[16], want_any[16];
  std::snprintf(want_local, sizeof want_local, "0100007F:%04X", port);
  std::snprintf(want_any, sizeof want_any, "00000000:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (state == "0A" && (local == want_local || local == want_any) && inode != "0") inodes.insert(inode);
  }
  return inodes;
}

}  // namespace

bool PIDExists(pid_t pid) {
  if (pid <= 0) return false;
  // EPERM means the process exists but cannot be signalled by us, so it still counts. A stat file
  // that cannot be read gives '?', which also counts as alive.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  return ProcState(pid) != 'Z';
}

bool IsPIDAlive(pid_t pid) { return PIDExists(pid); }

// killpg treats pid as a process group id, so this reaches the daemon only when it leads its own
// group.
bool SignalTree(pid_t pid) { return pid > 0 && ::killpg(pid, SIGINT) == 0; }

void KillTree(pid_t pid) {
  if (pid > 0) ::killpg(pid, SIGKILL);
}

bool ListenerOwnedBy(pid_t pid, uint16_t port) {
  std::set<std::string> inodes = ListenerInodes(port);
  if (inodes.empty()) return false;
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  if (!dir) return false;
  bool owned = false;
  while (dirent* e = ::readdir(dir)) {
    char target[128];
    ssize_t n = ::readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    // readlink adds no terminator, so exactly n bytes are used. For "socket:[12345]" (14
    // characters), substr(8, 5) drops the prefix and the closing bracket and looks up "12345".
    std::string link(target, static_cast<size_t>(n));
    // "socket:[12345]"
    if (link.rfind("socket:[", 0) == 0 && inodes.count(link.substr(8, link.size() - 9))) {
      owned = true;
      break;
    }
  }
  ::closedir(dir);
  return owned;
}

}  // namespace launcher
