// Shells on a real pseudo-terminal: Debian's bash and dash.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>

#include "base/files.h"
#include "platform/process.h"
#include "platform/pty.h"
#include "testutil/processes.h"
#include "testutil/temp_dir.h"

namespace platform::pty {
namespace {

using namespace std::chrono_literals;
using testutil::EventuallyGone;

// Reads a shell's output on a task of its own until the end of the stream.
class Output {
 public:
  // Starts the reader task at once, so output is gathered from the moment the shell starts. Each
  // chunk is appended under mu_ and wakes every waiter; a zero-length read or an error sets ended_
  // and ends the task.
  explicit Output(std::shared_ptr<Process> proc) : proc_(std::move(proc)) {
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        // The read blocks outside the lock, so WaitFor, WaitEnd and Text are never held up by a
        // shell that is quiet.
        auto n = proc_->Read(buf, sizeof buf);
        std::lock_guard<std::mutex> lock(mu_);
        if (!n.ok() || *n == 0) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        text_.append(buf, *n);
        cv_.notify_all();
      }
    });
  }
  // Close must come before join: the reader may be blocked in Read, and only the end of the stream
  // lets it return. Without the join, the task would outlive the object whose fields it uses.
  ~Output() {
    proc_->Close().IgnoreError();  // ends the stream, so the reader returns
    reader_.join();
  }
  // Searches all the text gathered so far, so output that arrived before the call still counts.
  // Returns false if s has not appeared within limit.
  bool WaitFor(const std::string& s, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return text_.find(s) != std::string::npos; });
  }
  bool WaitEnd(std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  // Shared with the test, which keeps calling Wait, Close or Write on the same process while the
  // reader task reads from it.
  std::shared_ptr<Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
};

// Records a failure but does not stop the test; callers ASSERT_TRUE on the result, which is null
// when Start failed.
std::shared_ptr<Process> MustStart(Options opts) {
  auto p = Start(std::move(opts));
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return p.ok() ? *p : nullptr;
}

Options Script(const std::string& shell, const std::string& script) {
  Options o;
  o.Shell = shell;
  o.Args = std::vector<std::string>{"-c", script};
  return o;
}

// Counts the entries of /proc/self/fd, skipping "." and "..". The descriptor opendir itself holds
// is counted in every call, so two counts can still be compared.
size_t OpenDescriptors() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

// The pid a script printed as "<tag>=<pid>" (the echoed command line
// holds "<tag>=$!", which does not match).
pid_t PidAfter(const std::string& text, const std::string& tag) {
  // The pattern needs digits after "=". In text such as "BG=$!\r\nBG=4321" the echoed "BG=$!" is
  // skipped and 4321 is returned; with no match the result is -1, which callers read as "not
  // printed yet".
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(tag + "=([0-9]+)"))) return -1;
  return std::stoi(m[1]);
}

TEST(PtyDefaults, ArgsByBaseName) {
  // The cases expect the base name to be taken after either kind of slash, matched without regard
  // to case, and with a trailing ".exe" ignored. "bash.exe.bak" matches no known shell and gets no
  // arguments.
  const std::map<std::string, std::vector<std::string>> cases = {
      {"/usr/bin/Bash.EXE", {"-l"}},
      {"C:\\tools\\zsh.exe", {"-l"}},
      {"dash", {"-l"}},
      {"/usr/local/bin/fish", {"-l"}},
      {"pwsh.exe", {"-NoLogo"}},
      {"C:/Windows/PowerShell.exe", {"-NoLogo"}},
      {"cmd.exe", {}},
      {"/bin/tcsh", {}},
      {"bash.exe.bak", {}},
  };
  for (const auto& [shell, want] : cases) EXPECT_EQ(DefaultArgs(shell), want) << shell;
}

TEST(PtyDefaults, ShellSearchOrder) {
  testutil::TempDir tmp;
  // A pwsh on PATH wins over $SHELL.
  std::string pwsh = tmp.path() + "/pwsh";
  ASSERT_FALSE(base::WriteFileAtomic(pwsh, "#!/bin/sh\n", 0755));
  struct Case {
    std::string path, shell, want;
  };
  const std::vector<Case> cases = {
      {tmp.path() + ":/usr/bin", "/bin/bash", pwsh},
      {"/usr/bin", "/bin/bash", "/bin/bash"},
      {"/usr/bin", "dash", "/usr/bin/dash"},             // a bare name is searched
      {"/usr/bin", "/nowhere/zsh", "/usr/bin/sh"},       // not an executable: sh
      {"/usr/bin", tmp.path(), "/usr/bin/sh"},           // a folder is no shell
      {"/usr/bin", "", "/usr/bin/sh"},
      {"", "/bin/dash", "/bin/dash"},
  };
  for (const auto& c : cases) {
    // The lookup stands in for the environment: only PATH and SHELL are given values, and every
    // other name reads as empty.
    auto got = DefaultShell([&](std::string_view name) { return name == "PATH" ? c.path : name == "SHELL" ? c.shell : ""; });
    ASSERT_TRUE(got.ok()) << c.path << " " << c.shell << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.path << " " << c.shell;
  }
}

TEST(PtyStart, NoShellFound) {
  // With no PATH and no SHELL there is nothing to search, and not even sh can be found.
  auto none = [](std::string_view) { return std::string(); };
  auto got = Start(Options{}, none);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "pty: no shell found");
}

TEST(PtyStart, NulInEnvironmentLeavesNothingBehind) {
  // Taken before Start, so a Start that fails must also close any descriptors it opened along the
  // way.
  size_t before = OpenDescriptors();
  Options o = Script("/bin/sh", "exit 0");
  // The length 5 keeps the embedded NUL; built from a C string, the entry would stop at "b".
  o.Env = std::vector<std::string>{"PATH=/usr/bin", std::string("A=b\0c", 5)};
  auto got = Start(o);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "pty: environment entry contains NUL: \"A=b\\x00c\"");
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(PtyStart, MissingShellOrFolder) {
  auto missing = Start(Script("/nowhere/bash", "exit 0"));
  ASSERT_FALSE(missing.ok());
  // rfind(prefix, 0) == 0 checks only the start of the message; the reason that follows it comes
  // from the system.
  EXPECT_EQ(missing.error().Message().rfind("pty: start /nowhere/bash: ", 0), 0u) << missing.error().Message();

  Options o = Script("/bin/sh", "exit 0");
  o.Dir = "/nowhere/at/all";
  auto bad_dir = Start(o);
  ASSERT_FALSE(bad_dir.ok());
  EXPECT_EQ(bad_dir.error().Message(), "pty: start /bin/sh: chdir /nowhere/at/all: no such file or directory");
}

class PtyShells : public ::testing::TestWithParam<std::string> {};

TEST_P(PtyShells, ZeroSizeIsEightyByTwentyFour) {
  // No size is set in Options. stty prints rows before columns, and the terminal turns "\n" into
  // "\r\n".
  auto proc = MustStart(Script(GetParam(), "stty size"));
  ASSERT_TRUE(proc);
  Output out(proc);
  ASSERT_TRUE(out.WaitEnd());
  EXPECT_EQ(out.Text(), "24 80\r\n");
}

TEST_P(PtyShells, ResizeIsCutTo32767) {
  // The script waits in read, so the resize has surely happened before stty runs; the newline
  // written below lets it go on.
  auto proc = MustStart(Script(GetParam(), "read x; stty size"));
  ASSERT_TRUE(proc);
  Output out(proc);
  // Resize takes columns, then rows: 40000 columns are cut to 32767, so stty reports "30 32767".
  ASSERT_FALSE(proc->Resize(40000, 30));
  ASSERT_FALSE(proc->Write("\n"));
  ASSERT_TRUE(out.WaitEnd());
  EXPECT_NE(out.Text().find("30 32767\r\n"), std::string::npos) << out.Text();
}

TEST_P(PtyShells, ExitByItselfGivesOutputThenEndThenCode) {
  auto proc = MustStart(Script(GetParam(), "printf 'last words'; exit 3"));
  ASSERT_TRUE(proc);
  Output out(proc);
  // The stream has ended before Wait is called, so all output is in hand before the exit code is
  // read.
  ASSERT_TRUE(out.WaitEnd());
  EXPECT_EQ(out.Text(), "last words");
  auto code = proc->Wait();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 3);
}

TEST_P(PtyShells, EnvironmentAndFolderReachTheShell) {
  testutil::TempDir tmp;
  Options o = Script(GetParam(), "printf '%s|%s' \"$GREETING\" \"$(pwd)\"");
  o.Dir = tmp.path();
  o.Env = std::vector<std::string>{"PATH=/usr/bin:/bin", "GREETING=hi there"};
  auto proc = MustStart(o);
  ASSERT_TRUE(proc);
  Output out(proc);
  ASSERT_TRUE(out.WaitEnd());
  EXPECT_EQ(out.Text(), "hi there|" + tmp.path());
}

INSTANTIATE_TEST_SUITE_P(BashAndDash, PtyShells, ::testing::Values("/bin/bash", "/bin/dash"));

TEST(PtyClose, RunningShellEndsWithOneAndSecondCloseDoesNothing) {
  auto proc = MustStart(Script("/bin/bash", "echo up; sleep 100"));
  ASSERT_TRUE(proc);
  Output out(proc);
  ASSERT_TRUE(out.WaitFor("up"));
  // Close returns no error and kills the running shell; the code Wait then reports is 1, not a
  // code the shell chose.
  ASSERT_FALSE(proc->Close());
  auto code = proc->Wait();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 1);
  EXPECT_TRUE(out.WaitEnd());
  // After Close, a second Close, Kill and Resize report no error, but Write does.
  EXPECT_FALSE(proc->Close());
  EXPECT_FALSE(proc->Kill());
  EXPECT_FALSE(proc->Resize(100, 40));
  EXPECT_TRUE(proc->Write("more\n"));
  EXPECT_TRUE(EventuallyGone(proc->Pid()));
}

// Job control puts a background job in a process group of its own; the
// kill must reach it anyway.
TEST(PtyClose, ReachesBackgroundJobsOfAnInteractiveShell) {
  testutil::TempDir home;
  Options o;
  // Args is left unset, so the default applies. HOME points at an empty temporary folder, so the
  // login shell finds no startup files there.
  o.Shell = "/bin/bash";  // "-l" by default: an interactive login shell
  o.Env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home.path(), "PS1=$ "};
  auto proc = MustStart(o);
  ASSERT_TRUE(proc);
  Output out(proc);
  ASSERT_FALSE(proc->Write("sleep 1000 & echo BG=$!\n"));
  pid_t bg = -1;
  // Polls for up to about ten seconds (1000 tries, 10ms apart) until the echoed pid appears.
  for (int i = 0; i < 1000 && bg < 0; ++i) {
    bg = PidAfter(out.Text(), "BG");
    if (bg < 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(bg, 0) << out.Text();
  ASSERT_NE(::getpgid(bg), proc->Pid()) << "the job should have a group of its own";

  ASSERT_FALSE(proc->Close());
  EXPECT_EQ(proc->Wait().value_or(-1), 1);
  EXPECT_TRUE(EventuallyGone(bg));
  EXPECT_TRUE(out.WaitEnd());
}

// The terminal closes with its shell: what the shell left running is
// killed, so the stream ends instead of waiting for it. The job ignores
// the hang-up the kernel sends when the session leader exits, and holds
// the terminal open.
TEST(PtyClose, ShellEndingLeavesNoJobBehind) {
  // The background sleep inherits the ignored HUP, so only an explicit kill ends it.
  auto proc = MustStart(Script("/bin/bash", "trap '' HUP; sleep 1000 & echo BG=$!; exit 4"));
  ASSERT_TRUE(proc);
  Output out(proc);
  // The stream can end only once bg is gone, because bg holds the terminal open.
  ASSERT_TRUE(out.WaitEnd());
  pid_t bg = PidAfter(out.Text(), "BG");
  ASSERT_GT(bg, 0) << out.Text();
  EXPECT_EQ(proc->Wait().value_or(-1), 4);
  EXPECT_TRUE(EventuallyGone(bg));
}

// Jobs that leave the shell's session (setsid, setsid -f, an orphaned
// subshell's job) or ignore the hang-up (nohup) end with the terminal, both
// at Close and when the shell ends by itself.
TEST(PtyClose, ReachesJobsThatLeftTheSession) {
  // Each job is started a different way. The sleep before READY gives the setsid -f child, which
  // runs detached, time to print D first.
  const std::string jobs =
      "setsid sleep 1000 & echo A=$!; nohup sleep 1000 >/dev/null 2>&1 & echo B=$!; "
      "(setsid sleep 1000 & echo C=$!); setsid -f sh -c 'echo D=$$; exec sleep 1000'; sleep 0.2; echo READY; ";
  // The first run ends through Close while the shell still sleeps; the second lets the shell exit
  // by itself with 5.
  for (bool close : {true, false}) {
    SCOPED_TRACE(close ? "close" : "shell exits");
    auto proc = MustStart(Script("/bin/bash", jobs + (close ? "sleep 1000" : "exit 5")));
    ASSERT_TRUE(proc);
    Output out(proc);
    ASSERT_TRUE(out.WaitFor("READY")) << out.Text();
    std::vector<pid_t> started;
    for (const char* tag : {"A", "B", "C", "D"}) {
      started.push_back(PidAfter(out.Text(), tag));
      ASSERT_GT(started.back(), 0) << tag << " in " << out.Text();
    }
    if (close) {
      ASSERT_FALSE(proc->Close());
    }
    // A Close gives 1, as for a killed shell; a shell that exits by itself reports its own code.
    EXPECT_EQ(proc->Wait().value_or(-1), close ? 1 : 5);
    for (pid_t pid : started) EXPECT_TRUE(EventuallyGone(pid)) << pid;
    EXPECT_TRUE(out.WaitEnd());
  }
}

}  // namespace
}  // namespace platform::pty
