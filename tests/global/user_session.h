// A user's desktop session around a test's daemon, made of real peers
// running as the daemon's user: an ssh-agent holding the only copy of a key
// that a loopback sshd accepts for a git remote, a private session bus with
// gnome-keyring holding the desktop's sign-in token, an Xvfb display with its
// cookie in ~/.Xauthority and a window on it, and in $XDG_RUNTIME_DIR a
// socket and a launch page standing for the desktop's. Agents must keep the
// first and reach none of the rest.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "connection/daemon_process.h"

namespace globaltest {

class UserSession {
 public:
  // Whose session: the test's own user (uid < 0) or another one the test,
  // running as root, starts everything as.
  struct Owner {
    int uid = -1;
    int gid = -1;
  };

  static base::Result<std::unique_ptr<UserSession>> Start(Owner owner);
  ~UserSession();
  UserSession(const UserSession&) = delete;
  UserSession& operator=(const UserSession&) = delete;

  // The daemon's folder (home, data, project, runtime folder inside).
  const std::string& dir() const { return dir_; }
  std::string home() const { return dir_ + "/home"; }
  std::string project() const { return dir_ + "/project"; }
  std::string runtime() const { return dir_ + "/run"; }
  // A folder of the test's own for files the daemon's user only reads
  // (wrappers of agent programs).
  const std::string& peers() const { return peers_; }

  // What the daemon gets from the session.
  std::map<std::string, std::string> Env() const;
  conntest::Launch Launch() const;

  // The session's secrets and addresses, for the script that tries them
  // and for the checks after it.
  const std::string& keyring_secret() const { return secret_; }
  const std::string& bus_path() const { return bus_path_; }
  const std::string& bus_abstract() const { return bus_abstract_; }
  const std::string& display() const { return display_; }
  std::string xauthority() const { return home() + "/.Xauthority"; }
  std::string desktop_socket() const { return runtime() + "/kelvane-desktop.sock"; }
  std::string launch_page() const { return runtime() + "/kelvane-window/launch-1.html"; }
  const std::string& launch_key() const { return launch_key_; }
  // Connections made to the desktop's socket so far.
  int DesktopSocketCalls() const;

  // The head of the remote's main branch ("" when it has none).
  std::string RemoteHead() const;
  std::string RemoteURL() const;

  // Runs argv as the session's user with the session's variables; its
  // output, or the error with it.
  base::Result<std::string> RunAsOwner(std::vector<std::string> argv, const std::string& input = "",
                                       std::map<std::string, std::string> env = {}) const;

 private:
  explicit UserSession(Owner owner) : owner_(owner) {}
  base::Error Folders();
  base::Error Ssh();
  base::Error Bus();
  base::Error Display();
  base::Error DesktopFiles();
  base::Error Project();
  // Starts a long-running peer; its log goes to peers_/<name>.log.
  base::Error Spawn(const std::string& name, std::vector<std::string> argv, bool as_owner,
                    std::map<std::string, std::string> env = {}, const std::string& input = "");
  base::Error ChownTree(const std::string& path) const;

  Owner owner_;
  std::string dir_, peers_;
  std::string secret_, bus_path_, bus_abstract_, display_, launch_key_;
  std::string login_;
  int ssh_port_ = 0;
  int desktop_fd_ = -1;
  std::vector<pid_t> pids_;
};

}  // namespace globaltest
