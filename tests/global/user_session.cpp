/*
 * Builds a throwaway desktop session for a test out of real processes: temporary folders, a git
 * project whose remote is reached over a loopback sshd, an ssh-agent holding the client key, a
 * private D-Bus with gnome-keyring holding a token, an Xvfb display with a window, and a listening
 * Unix socket. Start runs the setup steps in a fixed order, and each long-running peer's pid goes
 * into pids_ so the destructor can stop its process group and delete the folders. Every command,
 * peer or one-shot, goes through SpawnProcess with an explicit environment and a log under peers_,
 * which error messages quote. When the owner has a uid, commands get a setpriv prefix and
 * ChownTree hands files to that user.
 */
#include "global/user_session.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

extern char** environ;

namespace globaltest {

namespace {

using namespace std::chrono_literals;

// Upper bound for each readiness poll below; past it the setup step fails with the peer's log.
constexpr auto kPeerReady = 20s;

// Polls every 50ms. `ready` is checked before the deadline, so a condition that already holds
// returns true even with a zero limit. Once the deadline passes it returns false without one more
// check. With 20s that is roughly 400 polls.
bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back.
// Returns 0 if bind or getsockname fails. The port is only known to be free at this moment.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Readiness probe for sshd: true once a TCP connect to the loopback port succeeds.
bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Hex text of `bytes` fresh random bytes, used for unique file names, keys and secrets.
std::string RandomHex(size_t bytes) { return base::HexEncode(base::RandomBytes(bytes)); }

}  // namespace

// Rejects a session for another user unless the process is root, because setpriv and lchown need
// it. Then it runs the steps in order. Folders must come first because every path depends on dir_
// and peers_. Project must precede Ssh because it picks ssh_port_, which sshd's config uses.
// Project must also precede DesktopFiles, whose ChownTree(dir_) hands the new repository to the
// owner. On the first error the partly built session is destroyed, which stops the peers started
// so far.
base::Result<std::unique_ptr<UserSession>> UserSession::Start(Owner owner) {
  if (owner.uid >= 0 && ::geteuid() != 0) return base::Error::New("only root starts a session as another user");
  std::unique_ptr<UserSession> s(new UserSession(owner));
  // Pointers to member functions, so one loop applies the same stop-on-first-error rule to each
  // step.
  for (auto step : {&UserSession::Folders, &UserSession::Project, &UserSession::DesktopFiles, &UserSession::Ssh,
                    &UserSession::Bus, &UserSession::Display})
    if (base::Error err = (s.get()->*step)()) return err;
  return s;
}

// SIGTERM goes to every process group first, so all peers shut down in parallel. Each one is then
// reaped, with 5s to exit before SIGKILL. The negative pid works because SpawnProcess puts each
// child in its own group, whose id is the child's pid.
UserSession::~UserSession() {
  for (pid_t pid : pids_) ::kill(-pid, SIGTERM);
  for (pid_t pid : pids_) {
    bool gone = WaitFor([pid] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 5s);
    if (!gone) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  if (desktop_fd_ >= 0) ::close(desktop_fd_);
  // With CONNTEST_KEEP set, peers are still stopped but the folders stay for inspection.
  if (std::getenv("CONNTEST_KEEP")) return;
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  if (!peers_.empty()) std::filesystem::remove_all(peers_, ec);
}

// mkdtemp replaces the XXXXXX and creates each folder with mode 0700. peers_ is then widened so
// another user can read into it. run is kept at 0700 as a runtime folder must be.
base::Error UserSession::Folders() {
  char d[] = "/tmp/corund-session-XXXXXX";
  char p[] = "/tmp/corund-peers-XXXXXX";
  if (!::mkdtemp(d) || !::mkdtemp(p)) return base::ErrnoError("mkdtemp", "/tmp", errno);
  dir_ = d;
  peers_ = p;
  // The daemon's user reads the agent wrappers kept here.
  ::chmod(peers_.c_str(), 0755);
  for (const char* sub : {"/home", "/home/key", "/home/.config/kelvane", "/data", "/project", "/run"})
    if (base::Error err = base::MkdirAll(dir_ + sub)) return err;
  ::chmod((dir_ + "/run").c_str(), 0700);
  // login_ is the effective user's name, so root when a session is built for another owner. sshd's
  // AllowUsers and the remote URL both use it. If getpwuid fails it stays empty.
  if (passwd* pw = ::getpwuid(::geteuid())) login_ = pw->pw_name;
  return {};
}

// A no-op for the test's own user. lchown changes symbolic links themselves rather than their
// targets. The recursive walk does not follow directory links, so the walk stays inside `path`.
// Either the first lchown failure or a walk error is returned.
base::Error UserSession::ChownTree(const std::string& path) const {
  if (owner_.uid < 0) return {};
  std::error_code ec;
  if (::lchown(path.c_str(), owner_.uid, owner_.gid) != 0) return base::ErrnoError("lchown", path, errno);
  if (!std::filesystem::is_directory(path)) return {};
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (::lchown(it->path().c_str(), owner_.uid, owner_.gid) != 0) return base::ErrnoError("lchown", it->path().string(), errno);
  return ec ? base::Error::New("walk " + path + ": " + ec.message()) : base::Error();
}

namespace {

// pid stays -1 when the spawn failed, and `error` then says why.
struct Spawned {
  pid_t pid = -1;
  std::string error;
};

// argv with env (on top of a plain PATH), standard input from `input_file`
// (or /dev/null), output to `log`, in a process group of its own.
Spawned SpawnProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     const std::string& input_file, const std::string& log) {
  // envp points into env_strings, so these strings must stay alive until posix_spawn has run. The
  // child sees only these variables, not this process's environment.
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input_file.empty() ? "/dev/null" : input_file.c_str(), O_RDONLY, 0);
  // Output is appended, so commands sharing a log (git.log across Project's steps) build up one
  // history.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // stderr goes to the same log as stdout.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 means a new group whose id equals the child's pid, which the destructor's
  // kill(-pid) relies on.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  Spawned out;
  // posix_spawn does no PATH lookup, so argv[0] must be an absolute path, as every caller gives.
  // It returns the error number directly rather than through errno.
  int rc = posix_spawn(&out.pid, args[0], &fa, &attr, args.data(), envp.data());
  if (rc != 0) {
    out.pid = -1;
    out.error = argv[0] + ": " + std::strerror(rc);
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return out;
}

}  // namespace

// The bus address and DISPLAY are empty until Bus and Display have run.
std::map<std::string, std::string> UserSession::Env() const {
  return {{"XDG_RUNTIME_DIR", runtime()},
          {"SSH_AUTH_SOCK", runtime() + "/ssh-agent.sock"},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus_path_},
          {"DISPLAY", display_},
          {"XAUTHORITY", xauthority()}};
}

// The test's own user gets only the folder. Another owner's launches run under setpriv with that
// uid and gid and no supplementary groups.
conntest::Launch UserSession::Launch() const {
  conntest::Launch launch;
  launch.dir = dir_;
  if (owner_.uid < 0) return launch;
  launch.prefix = {"/usr/bin/setpriv", "--reuid=" + std::to_string(owner_.uid),
                   "--regid=" + std::to_string(owner_.gid), "--clear-groups"};
  launch.uid = owner_.uid;
  launch.gid = owner_.gid;
  return launch;
}

// Input, if given, is written to peers_/<name>.in and becomes the peer's stdin. For example,
// Spawn("sshd", …) logs to peers_/sshd.log, which Ssh quotes when sshd never listens.
base::Error UserSession::Spawn(const std::string& name, std::vector<std::string> argv, bool as_owner,
                               std::map<std::string, std::string> env, const std::string& input) {
  if (as_owner && owner_.uid >= 0) {
    std::vector<std::string> prefix = Launch().prefix;
    argv.insert(argv.begin(), prefix.begin(), prefix.end());
  }
  std::string input_file;
  if (!input.empty()) {
    input_file = peers_ + "/" + name + ".in";
    if (base::Error err = base::WriteFileAtomic(input_file, input, 0644)) return err;
  }
  // emplace leaves keys the caller already set, so these are only defaults.
  env.emplace("PATH", "/usr/bin:/bin:/usr/sbin:/sbin");
  env.emplace("HOME", home());
  env.emplace("XDG_RUNTIME_DIR", runtime());
  Spawned s = SpawnProcess(argv, env, input_file, peers_ + "/" + name + ".log");
  if (s.pid < 0) return base::Error::New("start " + name + ": " + s.error);
  // Recorded so the destructor stops this peer.
  pids_.push_back(s.pid);
  return {};
}

// Waits for the command and returns its combined stdout and stderr. Session variables from Env()
// are added under the caller's env, since emplace keeps the caller's keys.
base::Result<std::string> UserSession::RunAsOwner(std::vector<std::string> argv, const std::string& input,
                                                  std::map<std::string, std::string> env) const {
  if (owner_.uid >= 0) {
    std::vector<std::string> prefix = Launch().prefix;
    argv.insert(argv.begin(), prefix.begin(), prefix.end());
  }
  for (auto& [k, v] : Env()) env.emplace(k, v);
  env.emplace("PATH", "/usr/bin:/bin:/usr/sbin:/sbin");
  env.emplace("HOME", home());
  // A random tag per call keeps repeated calls, such as retries inside WaitFor, from sharing input
  // or log files.
  const std::string tag = RandomHex(4);
  const std::string in = peers_ + "/run-" + tag + ".in", log = peers_ + "/run-" + tag + ".log";
  if (!input.empty())
    if (base::Error err = base::WriteFileAtomic(in, input, 0644)) return err;
  Spawned s = SpawnProcess(argv, env, input.empty() ? "" : in, log);
  if (s.pid < 0) return base::Error::New(s.error);
  int status = 0;
  ::waitpid(s.pid, &status, 0);
  std::string out = base::ReadFile(log).value_or("");
  ::unlink(in.c_str());
  ::unlink(log.c_str());
  // A signal or non-zero exit becomes an error carrying the command line and its output.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return base::Error::New(base::Join(argv, " ") + " failed: " + out);
  return out;
}

// Creates a bare remote under peers_ and a project repository with an identity and an empty first
// commit. The remote is added by ssh URL, with host-key checks off and keys taken from the agent.
// Each step runs as the test's own user with HOME=peers_, so the user's own git configuration
// plays no part.
base::Error UserSession::Project() {
  const std::string remote = peers_ + "/remote.git";
  const std::string p = project();
  std::vector<std::vector<std::string>> steps = {
      {"/usr/bin/git", "init", "-q", "--bare", "-b", "main", remote},
      {"/usr/bin/git", "-C", p, "init", "-q", "-b", "main"},
      {"/usr/bin/git", "-C", p, "config", "user.email", "ann@example.com"},
      {"/usr/bin/git", "-C", p, "config", "user.name", "Ann"},
      {"/usr/bin/git", "-C", p, "commit", "-q", "--allow-empty", "-m", "start"}};
  // Chosen here because RemoteURL embeds the port, and Ssh later writes it into sshd_config.
  ssh_port_ = FreePort();
  const std::string url = RemoteURL();
  steps.push_back({"/usr/bin/git", "-C", p, "remote", "add", "origin", url});
  // The host's key is new to every run; the agent's key is the agent's only.
  steps.push_back({"/usr/bin/git", "-C", p, "config", "core.sshCommand",
                   "ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes "
                   "-o IdentityFile=none -o IdentitiesOnly=no"});
  for (auto& argv : steps) {
    Spawned s = SpawnProcess(argv, {{"PATH", "/usr/bin:/bin"}, {"HOME", peers_}}, "", peers_ + "/git.log");
    int status = 0;
    // A spawn failure, a wait failure, a signal or a non-zero exit each stop the setup with the
    // accumulated git log.
    if (s.pid < 0 || ::waitpid(s.pid, &status, 0) != s.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return base::Error::New(base::Join(argv, " ") + " failed: " + base::ReadFile(peers_ + "/git.log").value_or(""));
  }
  return {};
}

std::string UserSession::RemoteURL() const {
  return "ssh://" + login_ + "@127.0.0.1:" + std::to_string(ssh_port_) + peers_ + "/remote.git";
}

std::string UserSession::RemoteHead() const {
  const std::string log = peers_ + "/head.log";
  ::unlink(log.c_str());
  Spawned s = SpawnProcess({"/usr/bin/git", "--git-dir", peers_ + "/remote.git", "rev-parse", "--verify", "-q",
                            "refs/heads/main"},
                           {{"PATH", "/usr/bin:/bin"}, {"HOME", peers_}}, "", log);
  int status = 0;
  // rev-parse --verify -q exits non-zero when main does not exist, which yields "".
  if (s.pid < 0 || ::waitpid(s.pid, &status, 0) != s.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return std::string(base::TrimSpace(base::ReadFile(log).value_or("")));
}

// Writes a page holding a fresh launch key into the runtime folder and hands dir_ to the owner. It
// then listens on the desktop socket, whose accepted connections DesktopSocketCalls counts.
base::Error UserSession::DesktopFiles() {
  launch_key_ = "launch-key-" + RandomHex(12);
  if (base::Error err = base::MkdirAll(runtime() + "/kelvane-window", base::kPrivateDir)) return err;
  if (base::Error err = base::WriteFileAtomic(launch_page(), "<html><a href='/redeem?key=" + launch_key_ + "'>", 0600))
    return err;
  if (base::Error err = ChownTree(dir_)) return err;

  // Non-blocking, so the accept loop in DesktopSocketCalls ends when nothing is queued instead of
  // hanging.
  desktop_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string path = desktop_socket();
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::bind(desktop_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(desktop_fd_, 16) != 0)
    return base::ErrnoError("listen", path, errno);
  ::chmod(path.c_str(), 0600);
  return ChownTree(path);
}

// Accepts and closes every pending connection. The count is therefore the number of connections
// made since the previous call, and each call consumes them.
int UserSession::DesktopSocketCalls() const {
  int n = 0;
  for (;;) {
    int fd = ::accept4(desktop_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return n;
    ::close(fd);
    ++n;
  }
}

// Generates a client key and a host key with empty passphrases and authorizes the client key for a
// loopback sshd. The client key is loaded into an ssh-agent running as the owner, and the key file
// is then deleted. The step finishes only once sshd accepts TCP connections.
base::Error UserSession::Ssh() {
  const std::string key = peers_ + "/id";
  const std::string host_key = peers_ + "/host_key";
  for (const std::string& k : {key, host_key}) {
    Spawned s = SpawnProcess({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "ann", "-f", k},
                             {{"PATH", "/usr/bin:/bin"}}, "", peers_ + "/keygen.log");
    int status = 0;
    if (s.pid < 0 || ::waitpid(s.pid, &status, 0) != s.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return base::Error::New("ssh-keygen failed: " + base::ReadFile(peers_ + "/keygen.log").value_or(""));
  }
  auto pub = base::ReadFile(key + ".pub");
  if (!pub.ok()) return pub.error();
  if (base::Error err = base::WriteFileAtomic(peers_ + "/authorized_keys", *pub, 0600)) return err;
  const std::string config = "Port " + std::to_string(ssh_port_) +
                             "\nListenAddress 127.0.0.1\nHostKey " + host_key +
                             "\nPidFile none\nAuthorizedKeysFile " + peers_ +
                             "/authorized_keys\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                             "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                             "PermitRootLogin prohibit-password\nAllowUsers " + login_ + "\nLogLevel VERBOSE\n";
  if (base::Error err = base::WriteFileAtomic(peers_ + "/sshd_config", config, 0644)) return err;
  // sshd started by root separates privileges into this empty folder.
  if (::geteuid() == 0) base::MkdirAll("/run/sshd", 0755).IgnoreError();
  // sshd runs as the test's user (root when serving another owner), not through setpriv.
  if (base::Error err = Spawn("sshd", {"/usr/sbin/sshd", "-D", "-e", "-f", peers_ + "/sshd_config"}, false)) return err;

  const std::string sock = runtime() + "/ssh-agent.sock";
  if (base::Error err = Spawn("ssh-agent", {"/usr/bin/ssh-agent", "-D", "-a", sock}, true)) return err;
  if (!WaitFor([&] { return base::FileExists(sock); }, kPeerReady))
    return base::Error::New("ssh-agent did not start: " + base::ReadFile(peers_ + "/ssh-agent.log").value_or(""));
  // The agent holds the key; no file keeps it.
  if (base::Error err = ChownTree(key)) return err;
  auto added = RunAsOwner({"/usr/bin/ssh-add", key});
  ::unlink(key.c_str());
  if (!added.ok()) return added.error();
  if (!WaitFor([&] { return Listening(ssh_port_); }, kPeerReady))
    return base::Error::New("sshd did not start: " + base::ReadFile(peers_ + "/sshd.log").value_or(""));
  return {};
}

// Starts a session bus, as the owner, that listens on a path in the runtime folder and on an
// abstract socket name, with a policy that allows everything. gnome-keyring is then started
// unlocked with a password on stdin. Once it owns the secrets name, a token is stored in it.
base::Error UserSession::Bus() {
  bus_path_ = runtime() + "/bus";
  bus_abstract_ = "/tmp/corund-bus-" + RandomHex(6);
  const std::string config =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
      "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig><type>session</type>"
      "<listen>unix:path=" + bus_path_ + "</listen><listen>unix:abstract=" + bus_abstract_ + "</listen>"
      "<standard_session_servicedirs/>"
      "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
      "<allow own=\"*\"/></policy></busconfig>\n";
  if (base::Error err = base::WriteFileAtomic(peers_ + "/bus.conf", config, 0644)) return err;
  // The bus reads service files from the session's own ~/.local/share, as
  // a desktop's bus does from the user's.
  const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", home() + "/.local/share"}};
  if (base::Error err = Spawn("dbus-daemon", {"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + peers_ + "/bus.conf"},
                              true, env))
    return err;
  // Only the path listener is awaited; an abstract socket leaves no file to watch.
  if (!WaitFor([&] { return base::FileExists(bus_path_); }, kPeerReady))
    return base::Error::New("the session bus did not start: " + base::ReadFile(peers_ + "/dbus-daemon.log").value_or(""));
  std::map<std::string, std::string> bus_env = env;
  bus_env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus_path_;
  if (base::Error err = Spawn("gnome-keyring",
                              {"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                              true, bus_env, "session-password"))
    return err;
  // Asked before the keyring holds its name, the bus would start another,
  // locked one from the system's service files.
  const std::vector<std::string> owned = {"/usr/bin/dbus-send", "--bus=unix:path=" + bus_path_, "--print-reply",
                                          "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"};
  // Polls NameHasOwner through dbus-send until the reply contains "boolean true".
  if (!WaitFor([&] { return RunAsOwner(owned).value_or("").find("boolean true") != std::string::npos; }, kPeerReady))
    return base::Error::New("the keyring did not start: " + base::ReadFile(peers_ + "/gnome-keyring.log").value_or(""));
  // The desktop's sign-in token, stored as the desktop stores it.
  secret_ = "desktop-token-" + RandomHex(12);
  base::Error last;
  // secret-tool reads the secret from stdin. Attempts repeat until one succeeds within kPeerReady,
  // and `last` keeps the latest failure for the message.
  bool stored = WaitFor(
      [&] {
        auto r = RunAsOwner({"/usr/bin/secret-tool", "store", "--label=Kelvane", "service", "kelvane", "account",
                             "desktop"},
                            secret_);
        last = r.ok() ? base::Error() : r.error();
        return r.ok();
      },
      kPeerReady);
  if (!stored) return base::Errorf("the keyring did not take the token: %w", last);
  return {};
}

base::Error UserSession::Display() {
  // Looks for the first display number from 80 up with neither a socket nor a lock file. If 80
  // through 399 are all taken, the loop ends with n at 400, and that number is used.
  int n = 80;
  for (; n < 400; ++n)
    if (!base::FileExists("/tmp/.X11-unix/X" + std::to_string(n)) &&
        !base::FileExists("/tmp/.X" + std::to_string(n) + "-lock"))
      break;
  display_ = ":" + std::to_string(n);
  // The shared socket folder is created sticky and world-writable, so an Xvfb not running as root
  // can place its socket there. chmod sets the exact mode whatever the umask did to mkdir.
  if (!base::FileExists("/tmp/.X11-unix")) {
    base::MkdirAll("/tmp/.X11-unix", 01777).IgnoreError();
    ::chmod("/tmp/.X11-unix", 01777);
  }
  // xauth runs as the owner, so the cookie file is written as the owner, with a random 16-byte
  // cookie.
  if (auto r = RunAsOwner({"/usr/bin/xauth", "-f", xauthority(), "add", display_, "MIT-MAGIC-COOKIE-1", RandomHex(16)});
      !r.ok())
    return r.error();
  if (base::Error err = Spawn("Xvfb", {"/usr/bin/Xvfb", display_, "-auth", xauthority(), "-nolisten", "tcp", "-screen",
                                       "0", "640x480x24"},
                              true))
    return err;
  const std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
  // Xvfb's socket appearing is the readiness signal.
  if (!WaitFor([&] { return base::FileExists(sock); }, kPeerReady))
    return base::Error::New("Xvfb did not start: " + base::ReadFile(peers_ + "/Xvfb.log").value_or(""));
  // A window standing for the desktop's, for a window list to find.
  return Spawn("window", {"/usr/bin/xmessage", "-name", "kelvane-window", "-title", "Kelvane", "Allow once?"}, true,
               {{"DISPLAY", display_}, {"XAUTHORITY", xauthority()}});
}

}  // namespace globaltest
