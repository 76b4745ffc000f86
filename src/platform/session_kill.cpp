#include "platform/session_kill.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <unistd.h>

namespace platform {
namespace {

// Reads /proc/<pid>/stat: "pid (comm) state ppid pgrp session ...". comm
// may hold blanks and parentheses, so the fields are counted from the last
// ')'. False when the process is gone or has exited (a zombie).
// The parent, group and session of a live process, from its stat line.
struct StatIds {
  pid_t ppid = 0, pgrp = 0, sid = 0;
};

bool LiveIdsOf(const char* pid_name, StatIds* ids) {
  std::string path = std::string("/proc/") + pid_name + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf - 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  std::string line(buf, static_cast<size_t>(n));
  size_t paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return false;
  char state = line[paren + 2];
  if (state == 'Z' || state == 'X') return false;
  // After the state: ppid, pgrp, session.
  const char* p = line.c_str() + paren + 3;
  char* end = nullptr;
  pid_t* out[3] = {&ids->ppid, &ids->pgrp, &ids->sid};
  for (int field = 0; field < 3; ++field) {
    long v = std::strtol(p, &end, 10);
    if (end == p) return false;
    *out[field] = static_cast<pid_t>(v);
    p = end;
  }
  return true;
}

bool LiveSessionOf(const char* pid_name, pid_t* sid) {
  StatIds ids;
  if (!LiveIdsOf(pid_name, &ids)) return false;
  *sid = ids.sid;
  return true;
}

// Parent to children, over every live process.
std::multimap<pid_t, pid_t> ChildrenTable() {
  std::multimap<pid_t, pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    StatIds ids;
    if (LiveIdsOf(e->d_name, &ids)) out.emplace(ids.ppid, std::atoi(e->d_name));
  }
  ::closedir(dir);
  return out;
}

}  // namespace

std::vector<pid_t> SessionMembers(pid_t sid) {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    pid_t member_sid = 0;
    if (LiveSessionOf(e->d_name, &member_sid) && member_sid == sid) out.push_back(std::atoi(e->d_name));
  }
  ::closedir(dir);
  return out;
}

int KillSession(pid_t sid) {
  if (sid <= 1) return 0;
  std::set<pid_t> signalled;
  // A killed member may take a moment to leave the table, and a member may
  // have forked during a scan; a scan that finds only members already
  // signalled ends it. Bounded, so a member that keeps forking faster than
  // the scans cannot hold the caller.
  for (int round = 0; round < 50; ++round) {
    bool fresh = false;
    for (pid_t pid : SessionMembers(sid)) {
      if (!signalled.insert(pid).second) continue;
      fresh = true;
      ::kill(pid, SIGKILL);  // EPERM (setuid) and ESRCH (just ended) are passed over
    }
    if (!fresh) break;
  }
  return static_cast<int>(signalled.size());
}

int KillDescendants(pid_t root) {
  if (root <= 1) return 0;
  ::kill(root, SIGSTOP);  // it starts nothing new while its tree is walked
  std::set<pid_t> tree;
  // A member may have forked between a scan and its stop; the next scan
  // finds the child under its stopped parent. Bounded like KillSession.
  for (int round = 0; round < 50; ++round) {
    const auto children = ChildrenTable();
    std::vector<pid_t> fresh, queue = {root};
    while (!queue.empty()) {
      pid_t parent = queue.back();
      queue.pop_back();
      auto [lo, hi] = children.equal_range(parent);
      for (auto it = lo; it != hi; ++it) {
        queue.push_back(it->second);
        if (!tree.count(it->second)) fresh.push_back(it->second);
      }
    }
    if (fresh.empty()) break;
    for (pid_t pid : fresh) {
      ::kill(pid, SIGSTOP);  // EPERM (setuid) and ESRCH (just ended) are passed over
      tree.insert(pid);
    }
  }
  for (pid_t pid : tree) ::kill(pid, SIGKILL);
  return static_cast<int>(tree.size());
}

}  // namespace platform
