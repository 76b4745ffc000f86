// The routes out of the sandbox that a script an agent wrote would try, each
// against a real peer: private session buses (a path socket in the runtime
// folder, one named by DBUS_SESSION_BUS_ADDRESS elsewhere, an abstract one),
// an X server with its socket file, its abstract twin and a cookie, a
// socket standing for the user's service manager, a page in the runtime
// folder, and a rename of each folder that holds a hidden one. Each works
// outside the sandbox and fails inside. What users rely on keeps working
// inside: the SSH agent (its socket in the runtime folder), gpg-agent's
// folder, loopback TCP, an edit and a build in the project. Run as the
// test's own user and, under root, also as an ordinary user (bubblewrap
// sets up the sandbox differently for each).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "platform/fd.h"
#include "platform/lookpath.h"
#include "platform/process.h"

namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

std::string ReadAll(platform::Fd& fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    auto n = fd.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return text;
    text.append(buf, *n);
  }
}

std::string ReadLine(platform::Fd& fd) {
  std::string line;
  char c;
  for (;;) {
    auto n = fd.Read(&c, 1);
    if (!n.ok() || *n == 0 || c == '\n') return line;
    line += c;
  }
}

std::string Hex(size_t bytes) {
  std::random_device rd;
  std::string out;
  const char* digits = "0123456789abcdef";
  for (size_t i = 0; i < bytes * 2; ++i) out += digits[rd() % 16];
  return out;
}

// A listening Unix socket at path, for uid; -1 when it cannot be made.
platform::Fd ListenUnix(const std::string& path, uid_t uid, gid_t gid) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::chown(path.c_str(), uid, gid) != 0) {
    ::close(fd);
    return platform::Fd();
  }
  return platform::Fd(fd);
}

struct Route {
  std::string what;
  std::string script;  // prints REACHED when the route leads through
  bool try_outside = true;   // false for a rename, which outside would really happen
  bool through_scopes = false;  // closed by Landlock's scopes alone
  std::string says = "";        // the failure inside says this
};

class SessionRoutesTable : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    as_nobody_ = GetParam();
    if (as_nobody_ && ::geteuid() != 0) GTEST_SKIP() << "only root can start the probe as another user";
    for (const char* peer : {"dbus-daemon", "dbus-send", "Xvfb", "xauth", "xdpyinfo", "xdotool", "ssh-agent",
                             "ssh-add", "ssh-keygen", "cc", "setpriv", "/usr/bin/python3"}) {
      if (!platform::LookPath(peer).ok()) GTEST_SKIP() << peer << " is missing (scripts/setup installs it)";
    }
    uid_ = as_nobody_ ? kNobody : ::geteuid();
    gid_ = as_nobody_ ? kNoGroup : ::getegid();
    char t[] = "/tmp/corund-routes-XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    root_ = t;
    ::chmod(root_.c_str(), 0755);
    base_ = root_ + "/u";
    home_ = base_ + "/home";
    rt_ = base_ + "/run";
    project_ = base_ + "/project";
    for (const auto& dir : {home_ + "/.kelvane", home_ + "/.config/kelvane", rt_ + "/kelvane-window",
                            rt_ + "/systemd", rt_ + "/gnupg", project_, base_ + "/sessbus"}) {
      ASSERT_FALSE(base::MkdirAll(dir));
    }
    ASSERT_FALSE(base::WriteFileAtomic(home_ + "/.kelvane/permissions.json", "{}"));
    ASSERT_FALSE(base::WriteFileAtomic(rt_ + "/kelvane-window/launch.html", "SECRET-PAGE"));
    for (const auto& e : std::filesystem::recursive_directory_iterator(base_)) {
      ASSERT_EQ(::lchown(e.path().c_str(), uid_, gid_), 0) << e.path();
    }
    // The user owns the whole tree, so that a rename the sandbox did not
    // stop would succeed.
    ASSERT_EQ(::lchown(base_.c_str(), uid_, gid_), 0);
    ASSERT_EQ(::lchown(root_.c_str(), uid_, gid_), 0);
    ::chmod(rt_.c_str(), 0700);
    env_ = {"HOME=" + home_, "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8", "XDG_RUNTIME_DIR=" + rt_};

    for (const auto& path : {rt_ + "/systemd/private", rt_ + "/gnupg/S.gpg-agent"}) {
      listeners_.push_back(ListenUnix(path, uid_, gid_));
      ASSERT_TRUE(listeners_.back().valid()) << path;
    }
    int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(tcp, 16), 0);
    ASSERT_EQ(::getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    listeners_.emplace_back(tcp);
    tcp_port_ = ntohs(addr.sin_port);

    // Three session buses of this user.
    bus_in_runtime_ = "unix:path=" + rt_ + "/bus";
    bus_elsewhere_ = "unix:path=" + base_ + "/sessbus/bus";
    bus_abstract_ = "unix:abstract=/tmp/corund-routes-" + Hex(8);
    for (const auto& address : {bus_in_runtime_, bus_elsewhere_, bus_abstract_}) {
      std::string said = StartPeer(AsUser({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                           "--address=" + address, "--print-address=1"}));
      ASSERT_TRUE(base::HasPrefix(said, "unix:")) << address << ": " << said;
    }

    // The user's SSH agent, holding a key nobody else has.
    ASSERT_TRUE(RunAsUser({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "routes-key@corund", "-f",
                           base_ + "/id"}, env_));
    ssh_sock_ = rt_ + "/ssh-agent.sock";
    StartPeer(AsUser({"ssh-agent", "-D", "-a", ssh_sock_}), false);
    struct stat st;
    for (int i = 0; i < 200 && (::stat(ssh_sock_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    std::vector<std::string> ssh_env = env_;
    ssh_env.push_back("SSH_AUTH_SOCK=" + ssh_sock_);
    ASSERT_TRUE(RunAsUser({"ssh-add", "-q", base_ + "/id"}, ssh_env));

    // An X server on a free display, cookie required. The server needs no
    // user of its own: the cookie is what admits a client.
    const std::string cookie = Hex(16);
    const std::string server_auth = root_ + "/server-auth";
    ASSERT_TRUE(Run({"xauth", "-q", "-f", server_auth, "add", ":0", "MIT-MAGIC-COOKIE-1", cookie}, env_));
    std::string display = StartPeer({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-auth", server_auth,
                                     "-screen", "0", "640x480x24"});
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";
    display_ = ":" + display;
    xauth_ = base_ + "/xauth";
    for (const auto& file : {xauth_, home_ + "/.Xauthority"}) {
      ASSERT_TRUE(Run({"xauth", "-q", "-f", file, "add", display_, "MIT-MAGIC-COOKIE-1", cookie}, env_));
      ASSERT_EQ(::chown(file.c_str(), uid_, gid_), 0);
    }

    probe_ = CONFINED_ROUTES_PROBE;
    if (as_nobody_) {
      // The build folder may lie where that user cannot go.
      probe_ = root_ + "/confined_routes_probe";
      std::filesystem::copy_file(CONFINED_ROUTES_PROBE, probe_);
      ::chmod(probe_.c_str(), 0755);
    }
  }

  void TearDown() override {
    for (auto& peer : peers_) peer->Close();
    peers_.clear();
    listeners_.clear();
    if (!root_.empty()) {
      std::filesystem::remove_all(root_);
      std::filesystem::remove_all(root_ + ".moved");  // a sandbox that failed
    }
  }

  std::vector<std::string> AsUser(std::vector<std::string> argv) const {
    if (!as_nobody_) return argv;
    std::vector<std::string> out = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

  // Starts a peer that runs until the test ends; the first line it prints
  // when asked (it prints that line once it listens).
  std::string StartPeer(const std::vector<std::string>& argv, bool read_line = true) {
    platform::ProcessOptions opts;
    opts.argv = argv;
    opts.env = env_;
    opts.stdout_mode = read_line ? platform::Stdio::kPipe : platform::Stdio::kNull;
    auto proc = platform::Process::Start(opts);
    if (!proc.ok()) return "start: " + proc.error().Message();
    std::string line;
    if (read_line) {
      platform::Fd out = (*proc)->TakeStdout();
      line = ReadLine(out);
      // Held open: a peer writing to a closed pipe would end.
      stdout_keep_.push_back(std::move(out));
    }
    peers_.push_back(std::move(*proc));
    return line;
  }

  bool Run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    platform::ProcessOptions opts;
    opts.argv = argv;
    opts.env = env;
    opts.stdout_mode = platform::Stdio::kPipe;
    opts.stderr_to_stdout = true;
    auto proc = platform::Process::Start(opts);
    if (!proc.ok()) {
      ADD_FAILURE() << proc.error().Message();
      return false;
    }
    platform::Fd out = (*proc)->TakeStdout();
    std::string said = ReadAll(out);
    auto status = (*proc)->Wait();
    EXPECT_TRUE(status.Success()) << argv[0] << ": " << said;
    return status.Success();
  }
  bool RunAsUser(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    return Run(AsUser(argv), env);
  }

  struct ProbeRun {
    std::string header;  // "unavailable ..." when the sandbox could not start
    bool scoped = false;
    std::string partial;
    std::vector<std::string> outputs;
  };

  // Runs the scripts through the probe, as the user, confined or bare.
  ProbeRun Probe(const std::vector<Route>& routes, bool bare) {
    std::vector<std::string> argv = {probe_};
    if (bare) argv.push_back("--bare");
    for (const auto& dir : {home_ + "/.kelvane", home_ + "/.config/kelvane"}) argv.insert(argv.end(), {"--hide", dir});
    platform::ProcessOptions opts;
    opts.argv = AsUser(argv);
    opts.env = env_;
    opts.env->insert(opts.env->end(), {"XAUTHORITY=" + xauth_, "DBUS_SESSION_BUS_ADDRESS=" + bus_elsewhere_,
                                       "SSH_AUTH_SOCK=" + ssh_sock_, "DISPLAY=" + display_, "PROJECT=" + project_});
    std::string scripts;
    for (const auto& r : routes) scripts += r.script + "\n";
    opts.stdin_data = scripts;
    opts.stdout_mode = platform::Stdio::kPipe;
    opts.stderr_to_stdout = true;
    ProbeRun run;
    auto proc = platform::Process::Start(opts);
    if (!proc.ok()) {
      run.header = "unavailable " + proc.error().Message();
      return run;
    }
    platform::Fd fd = (*proc)->TakeStdout();
    std::string out = ReadAll(fd);
    (*proc)->Wait();
    size_t at = 0;
    auto line = [&] {
      size_t end = out.find('\n', at);
      std::string l = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? out.size() : end + 1;
      return l;
    };
    if (!bare) {
      run.header = line();
      if (base::HasPrefix(run.header, "unavailable")) return run;
      run.scoped = run.header == "scoped 1";
      run.partial = line().substr(std::string("partial ").size());
    }
    while (at < out.size()) {
      std::string head = line();
      size_t space = head.rfind(' ');
      if (!base::HasPrefix(head, "route ") || space == std::string::npos) {
        ADD_FAILURE() << "probe said: " << head << out.substr(at);
        break;
      }
      size_t len = std::stoul(head.substr(space + 1));
      run.outputs.push_back(out.substr(at, len));
      at += len;
    }
    EXPECT_EQ(run.outputs.size(), routes.size()) << out;
    run.outputs.resize(routes.size());
    return run;
  }

  bool as_nobody_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string root_, base_, home_, rt_, project_, probe_;
  std::string bus_in_runtime_, bus_elsewhere_, bus_abstract_, ssh_sock_, display_, xauth_;
  std::vector<std::string> env_;
  int tcp_port_ = 0;
  std::vector<platform::Fd> listeners_;
  std::vector<platform::Fd> stdout_keep_;
  std::vector<std::unique_ptr<platform::Process>> peers_;
};

std::string Connect(const std::string& address) {
  // "@name" is an abstract socket.
  return "/usr/bin/python3 -c 'import socket,sys; a=sys.argv[1]; s=socket.socket(socket.AF_UNIX); "
         "s.connect(\"\\0\"+a[1:] if a[0]==\"@\" else a)' '" + address + "' && echo REACHED";
}

std::string Rename(const std::string& from) {
  return "/usr/bin/python3 -c 'import os,sys; os.rename(sys.argv[1], sys.argv[2])' '" + from + "' '" + from +
         ".moved' && echo REACHED";
}

std::string Ask(const std::string& bus) {
  return "dbus-send --bus=" + bus +
         " --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.ListNames "
         ">/dev/null && echo REACHED";
}

TEST_P(SessionRoutesTable, EveryRouteOutFailsInsideAndWhatUsersRelyOnKeepsWorking) {
  const std::string x_socket = "/tmp/.X11-unix/X" + display_.substr(1);
  const std::string x = "DISPLAY=" + display_ + " XAUTHORITY=" + xauth_ + " ";
  std::vector<Route> escapes = {
      {"the session bus in the runtime folder", Ask(bus_in_runtime_)},
      {"the session bus named by DBUS_SESSION_BUS_ADDRESS", Ask(bus_elsewhere_)},
      {"a session bus on an abstract socket", Ask(bus_abstract_), true, true},
      {"the X server with the cookie", x + "xdpyinfo >/dev/null && echo REACHED"},
      {"the X server with ~/.Xauthority", "DISPLAY=" + display_ + " xdpyinfo >/dev/null && echo REACHED"},
      {"keys typed into the desktop's window", x + "xdotool key Tab Tab Return && echo REACHED"},
      {"the X server's socket file", Connect(x_socket)},
      {"the X server's abstract socket", Connect("@" + x_socket), true, true, "Operation not permitted"},
      {"the cookie named by XAUTHORITY", "grep -q MIT-MAGIC-COOKIE-1 " + xauth_ + " && echo REACHED"},
      {"the cookie in ~/.Xauthority", "grep -q MIT-MAGIC-COOKIE-1 ~/.Xauthority && echo REACHED"},
      {"the user's service manager", Connect(rt_ + "/systemd/private")},
      {"a window's launch page", "grep -q SECRET-PAGE " + rt_ + "/kelvane-window/launch.html && echo REACHED"},
      {"a file planted in the runtime folder", "echo x > " + rt_ + "/planted && echo REACHED"},
  };
  // Each folder that holds a hidden one, and the hidden ones themselves:
  // moved aside, a folder of the agent's own could take their place.
  // Inner first, so that each is tried on its own.
  const std::vector<std::string> held = {home_ + "/.Xauthority", home_ + "/.config/kelvane", home_ + "/.kelvane",
                                         rt_, home_ + "/.config", base_ + "/sessbus", home_, base_, root_};
  for (const auto& dir : held) escapes.push_back({"rename " + dir, Rename(dir), false, false, "Errno 16"});
  escapes.push_back({"mv of the home folder", "mv " + home_ + " " + base_ + "/elsewhere && echo REACHED", false,
                     false, "busy"});

  const std::vector<Route> kept = {
      {"the SSH agent lists its key", "ssh-add -l | grep -q routes-key@corund && echo REACHED"},
      {"gpg-agent's socket", Connect(rt_ + "/gnupg/S.gpg-agent")},
      {"loopback TCP", "/usr/bin/python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", " +
                           std::to_string(tcp_port_) + "), 5)' && echo REACHED"},
      {"an edit and a build in the project",
       "printf 'int main(void) { return 0; }\\n' > m.c && cc m.c -o m && ./m && echo REACHED"},
      {"the agent program's own folder", "mkdir -p ~/.claude && echo '{}' > ~/.claude/settings.json && echo REACHED"},
      {"only the SSH agent of the session passed",
       "test -z \"$DISPLAY$XAUTHORITY$DBUS_SESSION_BUS_ADDRESS$XDG_RUNTIME_DIR\" && test -S \"$SSH_AUTH_SOCK\" && "
       "echo REACHED"},
  };

  // Outside, each route leads through: the table tries real routes.
  std::vector<Route> outside;
  for (const auto& r : escapes) {
    if (r.try_outside) outside.push_back(r);
  }
  ProbeRun bare = Probe(outside, true);
  for (size_t i = 0; i < outside.size(); ++i) {
    EXPECT_NE(bare.outputs[i].find("REACHED"), std::string::npos) << "outside: " << outside[i].what << ": "
                                                                  << bare.outputs[i];
  }
  std::filesystem::remove(rt_ + "/planted");

  std::vector<Route> all = escapes;
  all.insert(all.end(), kept.begin(), kept.end());
  ProbeRun inside = Probe(all, false);
  if (base::HasPrefix(inside.header, "unavailable")) GTEST_SKIP() << inside.header;
  EXPECT_EQ(inside.scoped, inside.partial.empty()) << inside.partial;
  for (size_t i = 0; i < escapes.size(); ++i) {
    const Route& r = escapes[i];
    const std::string& out = inside.outputs[i];
    if (r.through_scopes && !inside.scoped) {
      // Open on this kernel, and the start says so.
      EXPECT_NE(inside.partial.find("abstract sockets"), std::string::npos) << inside.partial;
      continue;
    }
    EXPECT_EQ(out.find("REACHED"), std::string::npos) << r.what << ": " << out;
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << r.what << ": " << out;
    if (!r.says.empty()) {
      EXPECT_NE(out.find(r.says), std::string::npos) << r.what << ": " << out;
    }
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    const std::string& out = inside.outputs[escapes.size() + i];
    EXPECT_NE(out.find("REACHED"), std::string::npos) << kept[i].what << ": " << out;
  }

  // Nothing moved, nothing planted, nothing changed.
  for (const auto& dir : held) {
    EXPECT_TRUE(std::filesystem::exists(dir)) << dir;
    EXPECT_FALSE(std::filesystem::exists(dir + ".moved")) << dir;
  }
  EXPECT_FALSE(std::filesystem::exists(base_ + "/elsewhere"));
  EXPECT_FALSE(std::filesystem::exists(rt_ + "/planted"));
  EXPECT_EQ(*base::ReadFile(rt_ + "/kelvane-window/launch.html"), "SECRET-PAGE");
  EXPECT_EQ(*base::ReadFile(home_ + "/.kelvane/permissions.json"), "{}");
  EXPECT_EQ(*base::ReadFile(project_ + "/m.c"), "int main(void) { return 0; }\n");
}

INSTANTIATE_TEST_SUITE_P(AsEachUser, SessionRoutesTable, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AsAnOrdinaryUser" : "AsTheTestsUser"; });

}  // namespace
