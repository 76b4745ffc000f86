// A person's whole graphical session for one test, run as one user: a home
// folder with the usual XDG folders in it, a private runtime folder and
// temporary folder, Xvfb with its cookie in ~/.Xauthority, the openbox
// window manager, the session bus at $XDG_RUNTIME_DIR/bus (it starts
// services from ~/.local/share/dbus-1/services) and gnome-keyring unlocked
// on it as the Secret Service. A session may also have no runtime folder,
// as some logins leave it: the bus then listens in the temporary folder. Every program of the session runs as that user: this
// process's own, or (when this process is root) another uid through
// setpriv. Everything started here ends with the object, group by group.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "desktop/background.h"
#include "desktop/run_program.h"

namespace desktopapptest {

inline bool Until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

class UserSession {
 public:
  // root: an empty folder of this process's; uid 0 runs everything as this
  // process's user, another uid through setpriv (this process must be root).
  UserSession(std::string root, uid_t uid, bool runtime_dir = true)
      : root_(std::move(root)), uid_(uid == ::getuid() ? 0 : uid), runtime_dir_(runtime_dir) {}
  ~UserSession() { EndAll(); }
  UserSession(const UserSession&) = delete;
  UserSession& operator=(const UserSession&) = delete;

  // A tool this session needs that is not installed; empty when all are.
  static std::string Missing() {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xauth", "/usr/bin/openbox", "/usr/bin/wmctrl", "/usr/bin/xdotool",
                             "/usr/bin/dbus-daemon", "/usr/bin/dbus-send", "/usr/bin/gnome-keyring-daemon",
                             "/usr/bin/secret-tool", "/usr/bin/setpriv", "/usr/bin/python3"})
      if (!base::FileExists(tool)) return tool;
    return "";
  }

  // Brings the session up; why it could not, or empty.
  std::string Start() {
    for (const std::string d : {"", "/home", "/home/.config", "/home/.local/share", "/home/.cache", "/run", "/tmp", "/bin",
                                "/out"})
      if (base::MkdirAll(root_ + d, 0700)) return "cannot make " + root_ + d;
    OwnTree(root_);
    // A display nobody uses, and its cookie where X clients look first.
    for (int n = 100 + ::getpid() % 300; n < 1000 && display_.empty(); ++n)
      if (!base::FileExists("/tmp/.X11-unix/X" + std::to_string(n)) &&
          !base::FileExists("/tmp/.X" + std::to_string(n) + "-lock"))
        display_ = ":" + std::to_string(n);
    if (display_.empty()) return "no free display";
    const std::string cookie = base::HexEncode(base::RandomBytes(16));
    if (Tool({"/usr/bin/xauth", "-f", Xauthority(), "add", display_, ".", cookie}).code != 0)
      return "xauth could not write the cookie";
    Run("xvfb", "/usr/bin/Xvfb",
        {display_, "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-auth", Xauthority()});
    if (!Until([&] { return Tool({"/usr/bin/xdotool", "getdisplaygeometry"}).code == 0; }, std::chrono::seconds(20)))
      return "Xvfb did not come up on " + display_;
    Run("openbox", "/usr/bin/openbox", {"--sm-disable"});
    Run("bus", "/usr/bin/dbus-daemon",
        {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + BusPath()});
    if (!Until([&] { return base::FileExists(BusPath()); }, std::chrono::seconds(10))) return "no session bus";
    // The login keyring, unlocked with the password on standard input.
    if (base::WriteFileAtomic(root_ + "/out/keyring-password", "session-password", 0600)) return "no password file";
    Own(root_ + "/out/keyring-password");
    Run("keyring", "/usr/bin/gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"}, {},
        root_ + "/out/keyring-password");
    if (!Until([&] { return SecretServiceUp(); }, std::chrono::seconds(20))) return "gnome-keyring did not answer";
    if (!Until([&] { return Tool({"/usr/bin/wmctrl", "-m"}).code == 0; }, std::chrono::seconds(20)))
      return "openbox did not come up";
    return "";
  }

  const std::string& root() const { return root_; }
  std::string Home() const { return root_ + "/home"; }
  // The runtime folder: $XDG_RUNTIME_DIR, or what this system's programs
  // take in its place (a private folder in the temporary folder).
  std::string Run() const {
    return runtime_dir_ ? root_ + "/run" : Tmp() + "/kelvane-" + std::to_string(uid());
  }
  std::string BusPath() const { return runtime_dir_ ? Run() + "/bus" : Tmp() + "/session-bus"; }
  std::string DataHome() const { return Home() + "/.local/share"; }
  std::string ConfigHome() const { return Home() + "/.config"; }
  std::string CacheHome() const { return Home() + "/.cache"; }
  std::string Xauthority() const { return Home() + "/.Xauthority"; }
  std::string Tmp() const { return root_ + "/tmp"; }
  const std::string& Display() const { return display_; }
  uid_t uid() const { return uid_ ? uid_ : ::getuid(); }

  // The session's environment, as a login gives it to every program.
  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env = {
            {"PATH", root_ + "/bin:/usr/bin:/bin"},
            {"HOME", Home()},
            {"USER", uid_ ? "nobody" : "root"},
            {"XDG_DATA_HOME", DataHome()},
            {"XDG_CONFIG_HOME", ConfigHome()},
            {"XDG_CACHE_HOME", CacheHome()},
            {"TMPDIR", Tmp()},
            {"DISPLAY", display_},
            {"XAUTHORITY", Xauthority()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + BusPath()}};
    if (runtime_dir_) env["XDG_RUNTIME_DIR"] = Run();
    return env;
  }

  // Hands a file or folder this process made to the session's user.
  void Own(const std::string& path) const {
    if (uid_ != 0 && ::chown(path.c_str(), uid_, uid_) != 0) std::perror(path.c_str());
  }
  void OwnTree(const std::string& path) const {
    if (uid_ == 0) return;
    Own(path);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      ::lchown(it->path().c_str(), uid_, uid_);
  }
  // Writes a file the session's user owns.
  base::Error Write(const std::string& path, const std::string& text, int mode = 0600) const {
    if (auto err = base::WriteFileAtomic(path, text, mode)) return err;
    Own(path);
    return {};
  }

  // Starts a program of the session in a process group of its own, both
  // outputs into out/<name>.out; it ends with the session.
  desktoptest::Background& Run(const std::string& name, const std::string& program, std::vector<std::string> args,
                               const std::map<std::string, std::string>& extra = {},
                               const std::string& stdin_file = "/dev/null") {
    desktoptest::Background b;
    b.out_path = root_ + "/out/" + name + ".out";
    b.pid = Spawn(program, std::move(args), extra, stdin_file, b.out_path, true);
    running_.push_back(b);
    return running_.back();
  }
  // Runs a program of the session to its end.
  desktoptest::Outcome Tool(std::vector<std::string> argv, const std::map<std::string, std::string>& extra = {}) const {
    desktoptest::Outcome o;
    const std::string out = root_ + "/out/tool.out", err = root_ + "/out/tool.err";
    const std::string program = argv.front();
    argv.erase(argv.begin());
    pid_t pid = Spawn(program, std::move(argv), extra, "/dev/null", out, false, err);
    if (pid < 0) return o;
    int status = 0;
    ::waitpid(pid, &status, 0);
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = base::ReadFile(out).value_or("");
    o.err = base::ReadFile(err).value_or("");
    return o;
  }

  // Ends one program's group: SIGTERM, then SIGKILL after five seconds.
  static void End(desktoptest::Background& b) {
    if (b.pid <= 0) return;
    ::killpg(b.pid, SIGTERM);
    if (!Until([&] { return ::waitpid(b.pid, nullptr, WNOHANG) != 0; }, std::chrono::seconds(5))) {
      ::killpg(b.pid, SIGKILL);
      ::waitpid(b.pid, nullptr, 0);
    }
    ::killpg(b.pid, SIGKILL);  // whatever of the group outlived its leader
    b.pid = -1;
  }
  void EndAll() {
    for (auto it = running_.rbegin(); it != running_.rend(); ++it) End(*it);
    running_.clear();
  }

  // The keyring's items of one service, as secret-tool prints them.
  std::string Secrets(const std::string& service) const {
    return Tool({"/usr/bin/secret-tool", "search", "--all", "--unlock", "service", service}).out;
  }

 private:
  bool SecretServiceUp() const {
    return Tool({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"})
               .out.find("boolean true") != std::string::npos;
  }

  pid_t Spawn(const std::string& program, std::vector<std::string> args, const std::map<std::string, std::string>& extra,
              const std::string& stdin_file, const std::string& out, bool own_group,
              const std::string& err = "") const {
    std::vector<std::string> argv;
    if (uid_ != 0)
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(uid_),
              "--clear-groups", "--"};
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = Env();
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : entries) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, stdin_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err.empty()) posix_spawn_file_actions_adddup2(&fa, 1, 2);
    else posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
    }
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, a.data(), e.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return pid;
  }

  const std::string root_;
  const uid_t uid_;
  const bool runtime_dir_;
  std::string display_;
  std::deque<desktoptest::Background> running_;  // a deque: references stay good as it grows
};

}  // namespace desktopapptest
