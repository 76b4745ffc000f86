// session: the desktop's session service driven from standard input, every
// state it emits printed as one JSON line.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "desktop/commands.h"
#include "desktop/program_path.h"
#include "desktopservices/session_service.h"
#include "platform/process.h"
#include "platform/shutdown_signals.h"
#include "testutil/temp_dir.h"

namespace desktopdev {
namespace {

// Printed when no opener command is given; the second and third lines list what Dispatch accepts.
constexpr const char* kUsage =
    "usage: desktop-dev session [--link LINK] COMMAND [ARG]... (COMMAND ARG... URL opens a page)\n"
    "then one command a line: sign-in, open-page, cancel, link TEXT, pause, resume, reconnect, sign-out,\n"
    "autostart on|off, notice TEXT, data-dir, stop\n";

// How long an open command may go on at the end before it is stopped.
constexpr auto kOpenerLinger = std::chrono::seconds(30);

// The platform of a test run: pages open by running a command with the URL
// as its last argument (not waited for: a browser may stay), and start at
// login is a file in a temporary folder.
class TestPlatform : public desktopservices::Platform {
 public:
  explicit TestPlatform(std::vector<std::string> opener) : opener_(std::move(opener)) {}
  // Waits up to kOpenerLinger for each opener, kills the ones still running, and holds the lock so
  // OpenURL cannot add to the list meanwhile.
  ~TestPlatform() override {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& p : opened_) {
      if (!p->WaitFor(kOpenerLinger)) p->Kill().IgnoreError();  // it had its time
      p->Close();
    }
  }

  // Start at login is on exactly when the file exists in the private temporary folder.
  bool AutostartEnabled() override { return base::FileExists(autostart_file()); }
  // Runs the opener with the URL appended, so an opener of "echo" runs "echo URL"; the process is
  // kept, not waited for, so the destructor can reap it.
  base::Error OpenURL(const std::string& url) override {
    platform::ProcessOptions opts;
    opts.argv = opener_;
    opts.argv.push_back(url);
    opts.stderr_mode = platform::Stdio::kInherit;  // standard output carries the states
    auto proc = platform::Process::Start(opts);
    if (!proc.ok()) return proc.error();
    std::lock_guard<std::mutex> lock(mu_);
    opened_.push_back(std::move(*proc));
    return {};
  }
  base::Error SetAutostart(bool on) override {
    // Written atomically, so the file is either absent or complete.
    if (on) return base::WriteFileAtomic(autostart_file(), "on\n");
    return base::RemoveFile(autostart_file());
  }

 private:
  std::string autostart_file() const { return base::JoinPath(folder_.path(), "autostart"); }

  const std::vector<std::string> opener_;
  testutil::TempDir folder_;
  std::mutex mu_;
  std::vector<std::unique_ptr<platform::Process>> opened_;
};

// Errors go to standard error so standard output holds only state lines.
void Report(const base::Error& err) {
  if (err) std::fprintf(stderr, "error: %s\n", err.Message().c_str());
}

// One command line; false when the session is to end.
bool Dispatch(desktopservices::SessionService& s, const std::string& line) {
  // The first word is the verb and the trimmed remainder its argument: "link  abc " gives link and
  // abc; a blank line is ignored.
  std::string_view l = base::TrimSpace(line);
  size_t space = l.find(' ');
  std::string verb(l.substr(0, space));
  std::string rest(space == std::string_view::npos ? "" : base::TrimSpace(l.substr(space + 1)));
  if (verb.empty()) return true;
  // stop ends the read loop in SessionCommand, which then shuts the service down.
  if (verb == "stop") return false;
  if (verb == "sign-in") {
    Report(s.SignIn());
  } else if (verb == "open-page") {
    Report(s.OpenSignInPage());
  } else if (verb == "cancel") {
    s.CancelSignIn();
  } else if (verb == "link") {
    if (!s.HandleLink(rest)) std::fprintf(stderr, "error: not a connect link: %s\n", rest.c_str());
  } else if (verb == "pause") {
    Report(s.Pause());
  } else if (verb == "resume") {
    s.Resume();
  } else if (verb == "reconnect") {
    s.Reconnect();
  } else if (verb == "sign-out") {
    Report(s.SignOut());
  } else if (verb == "autostart" && (rest == "on" || rest == "off")) {
    Report(s.SetStartAtLogin(rest == "on"));
  } else if (verb == "notice") {
    s.SetNotice(rest);
  } else if (verb == "data-dir") {
    std::fprintf(stderr, "data-dir: %s\n", s.CorundDataDir().c_str());
  } else {
    std::fprintf(stderr, "error: unknown command: %s\n", line.c_str());
  }
  return true;
}

// A line of standard input; nullopt at its end or once interrupted.
std::optional<std::string> ReadLine(const base::Signal& interrupted, std::string& pending) {
  // pending keeps bytes read past the last newline for the next call, so one read holding several
  // lines yields them one per call.
  for (;;) {
    if (size_t nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    // Checked only when no whole line is waiting, so lines already read are still handled after an
    // interrupt.
    if (interrupted.Raised()) return std::nullopt;
    pollfd p{0, POLLIN, 0};
    // Polls in 100 ms steps, so an interrupt is noticed within about that time even when no input
    // comes.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(0, buf, sizeof buf);
    // At end of input or on a read error, a last line without a newline is returned once; the next
    // call then returns nullopt.
    if (n <= 0) {
      if (pending.empty()) return std::nullopt;
      std::string line;
      line.swap(pending);
      return line;
    }
    pending.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

int SessionCommand(const Args& args) {
  std::string link;
  size_t i = 0;
  // --link is recognised only as the first argument; everything after it is the opener command.
  if (args.size() >= 2 && args[0] == "--link") {
    link = args[1];
    i = 2;
  }
  std::vector<std::string> opener(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (opener.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Done before the service starts, as the desktop does at start-up, so the daemon and engine
  // files beside this program are found.
  OwnFolderFirstOnPath();
  ExportBundledEngine();
  base::Signal interrupted;
  auto signals = platform::ShutdownSignals::Install(interrupted);

  auto platform = std::make_shared<TestPlatform>(opener);
  // Every state the service emits becomes one flushed JSON line, so a reader sees each state as it
  // happens.
  auto print = [](const desktopservices::State& st) {
    std::string line = desktopservices::StateJSON(st) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
  auto made = desktopservices::NewSessionService(platform, print);
  if (!made.ok()) {
    std::fprintf(stderr, "%s\n", made.error().Message().c_str());
    return 1;
  }
  std::unique_ptr<desktopservices::SessionService> service = std::move(*made);
  // The link is empty when --link was not given.
  service->Launch(link);
  std::string pending;
  while (auto line = ReadLine(interrupted, pending))
    if (!Dispatch(*service, *line)) break;
  // Shutdown runs before the service is destroyed, and its error decides the exit code.
  base::Error err = service->ServiceShutdown();
  service.reset();
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace desktopdev
