// What of a login session the sandbox hides, read from the session's
// variables: only absolute paths that exist and belong to this user, never
// the home folder or what holds it, each of the right kind.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include "base/files.h"
#include "platform/fd.h"
#include "platform/session_routes.h"

namespace {

// Binds a Unix socket at path so that a socket entry exists in the tree; listen is never called,
// so only the entry itself is there. A path too long for sun_path is cut by snprintf, and a failed
// bind gives back an invalid Fd.
platform::Fd Listen(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return platform::Fd();
  }
  return platform::Fd(fd);
}

// The X folders in /tmp are the machine's; they are hidden when they exist.
std::vector<std::string> XFolders() {
  // Only the X folders that exist as directories on this machine are returned, so the expected
  // lists fit any machine the tests run on.
  std::vector<std::string> out;
  for (const char* x : {"/tmp/.X11-unix", "/tmp/.ICE-unix"}) {
    if (std::filesystem::is_directory(x)) out.push_back(x);
  }
  return out;
}

class SessionRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in the buffer itself, so the buffer then holds the real folder
    // name.
    char t[] = "/tmp/corund-session-XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    d_ = t;
    home_ = d_ + "/home";
    rt_ = d_ + "/run";
    ASSERT_FALSE(base::MkdirAll(home_));
    // The gnupg folder inside the runtime folder shows up in kept in the first test, next to the
    // ssh socket.
    ASSERT_FALSE(base::MkdirAll(rt_ + "/gnupg"));
    ASSERT_FALSE(base::WriteFileAtomic(d_ + "/xauth", "cookie"));
    ASSERT_FALSE(base::WriteFileAtomic(home_ + "/.Xauthority", "cookie"));
    ASSERT_FALSE(base::WriteFileAtomic(d_ + "/not-a-socket", ""));
    // The sockets are stored in sockets_ so their descriptors stay open for the fixture's life;
    // TearDown removes the whole tree afterwards.
    for (const auto& path : {d_ + "/bus", rt_ + "/bus", rt_ + "/ssh", d_ + "/wayland-0"}) {
      sockets_.push_back(Listen(path));
      ASSERT_TRUE(sockets_.back().valid()) << path;
    }
  }
  void TearDown() override { std::filesystem::remove_all(d_); }

  platform::ConfinementSpec Routes(const std::map<std::string, std::string>& vars) {
    // A variable missing from the map reads as the empty string, so each case sets only the
    // variables it needs.
    return platform::SessionRoutes([&](const std::string& name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    });
  }

  std::string d_, home_, rt_;
  std::vector<platform::Fd> sockets_;
};

TEST_F(SessionRoutesTest, HidesTheSessionsRoutesAndKeepsTheAgentsSockets) {
  // The runtime folder is given with a trailing slash, yet hidden expects rt_ without it. The
  // abstract bus address is passed over, and "%2f" in the path address decodes to "/", which gives
  // d_ + "/bus".
  platform::ConfinementSpec spec = Routes({
      {"HOME", home_},
      {"XDG_RUNTIME_DIR", rt_ + "/"},
      {"XAUTHORITY", d_ + "/xauth"},
      // Escaped as D-Bus escapes, after an abstract one.
      {"DBUS_SESSION_BUS_ADDRESS", "unix:abstract=/tmp/dbus-x,guid=1;unix:path=" + d_ + "%2fbus,guid=2"},
      {"WAYLAND_DISPLAY", d_ + "/wayland-0"},
      {"SSH_AUTH_SOCK", rt_ + "/ssh"},
  });
  // The runtime folder comes first, then any X folders.
  std::vector<std::string> hidden = {rt_};
  for (const auto& x : XFolders()) hidden.push_back(x);
  EXPECT_EQ(spec.hidden, hidden);
  // The order is XAUTHORITY's file, the cookie in HOME, the bus socket, then the Wayland socket.
  EXPECT_EQ(spec.hidden_files,
            (std::vector<std::string>{d_ + "/xauth", home_ + "/.Xauthority", d_ + "/bus", d_ + "/wayland-0"}));
  EXPECT_EQ(spec.kept, (std::vector<std::string>{rt_ + "/ssh", rt_ + "/gnupg"}));
}

TEST_F(SessionRoutesTest, NamesOnlyPathsOfThisUserThatCanBeHiddenSafely) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> vars;
  };
  const std::string home = d_ + "/home-without-cookie";
  ASSERT_FALSE(base::MkdirAll(home));
  // The home folder here has no .Xauthority, so HOME alone adds nothing, and each case must name
  // only the X folders. "%2" is an escape cut short.
  const Case cases[] = {
      {"a runtime folder that is the home folder", {{"HOME", home}, {"XDG_RUNTIME_DIR", home}}},
      {"a runtime folder that holds the home folder", {{"HOME", home}, {"XDG_RUNTIME_DIR", d_}}},
      {"the root folder", {{"HOME", home}, {"XDG_RUNTIME_DIR", "/"}}},
      {"relative paths", {{"XDG_RUNTIME_DIR", "run"}, {"XAUTHORITY", "xauth"}, {"SSH_AUTH_SOCK", "run/ssh"}}},
      {"missing paths", {{"XDG_RUNTIME_DIR", d_ + "/nope"}, {"XAUTHORITY", d_ + "/nope"}}},
      {"entries of the wrong kind",
       {{"XDG_RUNTIME_DIR", d_ + "/xauth"},
        {"XAUTHORITY", rt_},
        {"SSH_AUTH_SOCK", d_ + "/not-a-socket"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + d_ + "/not-a-socket"},
        {"WAYLAND_DISPLAY", "wayland-0"}}},
      {"a malformed bus address", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + d_ + "%2"}}},
  };
  for (const Case& c : cases) {
    platform::ConfinementSpec spec = Routes(c.vars);
    EXPECT_EQ(spec.hidden, XFolders()) << c.what;
    // front() is only evaluated when the expectation fails, that is when the list is not empty.
    EXPECT_TRUE(spec.hidden_files.empty()) << c.what << ": " << spec.hidden_files.front();
    EXPECT_TRUE(spec.kept.empty()) << c.what << ": " << spec.kept.front();
  }
}

// A bus socket in the runtime folder goes with the folder.
TEST_F(SessionRoutesTest, ASocketInAHiddenFolderIsNotNamedTwice) {
  // The bus socket lies inside the hidden runtime folder, so it is covered by the folder and not
  // listed in hidden_files.
  platform::ConfinementSpec spec =
      Routes({{"XDG_RUNTIME_DIR", rt_}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + rt_ + "/bus"}});
  EXPECT_TRUE(spec.hidden_files.empty());
}

TEST_F(SessionRoutesTest, AnotherUsersFilesAreNotNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  // uid and gid 65534 give the three paths to another user; all of them are then left out.
  for (const auto& path : {rt_, d_ + "/xauth", rt_ + "/ssh"}) ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  platform::ConfinementSpec spec =
      Routes({{"XDG_RUNTIME_DIR", rt_}, {"XAUTHORITY", d_ + "/xauth"}, {"SSH_AUTH_SOCK", rt_ + "/ssh"}});
  EXPECT_EQ(spec.hidden, XFolders());
  EXPECT_TRUE(spec.hidden_files.empty());
  EXPECT_TRUE(spec.kept.empty());
}

}  // namespace
