/*
 * Tests the policy file. Load gives an empty policy when the file is missing. Resolve fills that
 * policy for a given home with absolute folders, the default blocked list and levels for all six
 * actions. Save and AddAlways write the file owner-only, and concurrent AddAlways calls from
 * threads and from separate programs must keep every rule. Tests that change XDG_CONFIG_HOME,
 * which DefaultBlocked reads, put it back afterwards. The cross-process test needs a helper
 * program built beside the test binary.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "base/files.h"
#include "permissions/policy.h"
#include "temp_dir.h"

// Passed to posix_spawn so that the helper programs inherit this process's environment.
extern char** environ;

namespace permissions {
namespace {

using testing::TempDir;

const std::string kUserHome = "/home/user";

// Only the permission bits are kept, so they can be compared with 0600 or 0700 whatever the file
// type.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(PolicyFile, MissingFileResolvesToTheDefaults) {
  TempDir dir;
  auto p = Load(dir / "none/permissions.json");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(*p, Policy{});
  // Resolve fills the unset members: folders become the home alone, blocked becomes the default
  // list, and each of the six actions gets its default level.
  Policy r = p->Resolve(kUserHome);
  EXPECT_EQ(*r.Folders, std::vector<std::string>{kUserHome});
  EXPECT_EQ(*r.Blocked, DefaultBlocked(kUserHome));
  EXPECT_EQ(r.Actions, (std::map<std::string, Level>{{"edit", "allow"}, {"delete", "ask"}, {"run", "allow"},
                                                     {"internet", "allow"}, {"install", "ask"}, {"push", "ask"}}));
}

TEST(PolicyFile, DefaultBlockedFolders) {
  auto blocked = DefaultBlocked(kUserHome);
  for (const char* want : {"/home/user/.ssh", "/home/user/.gnupg", "/home/user/.aws", "/home/user/.kelvane",
                           "/home/user/.config/google-chrome", "/home/user/.mozilla/firefox",
                           "/home/user/.local/share/keyrings", "/etc", "/root"}) {
    EXPECT_NE(std::find(blocked.begin(), blocked.end(), want), blocked.end()) << want;
  }
  // A home inside a system folder stays usable.
  auto for_root = DefaultBlocked("/root");
  EXPECT_EQ(std::find(for_root.begin(), for_root.end(), "/root"), for_root.end());
  EXPECT_NE(std::find(for_root.begin(), for_root.end(), "/root/.ssh"), for_root.end());
}

// The desktop keeps its device key and tokens in $XDG_CONFIG_HOME/kelvane,
// ~/.config/kelvane when that is unset or not absolute.
TEST(PolicyFile, TheDesktopsConfigurationFolderIsBlocked) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // The value is copied before any setenv call, because setenv may overwrite the string that
  // getenv's pointer refers to.
  const std::string restore = saved ? saved : "";
  auto blocked_with = [](const char* xdg) {
    if (xdg) ::setenv("XDG_CONFIG_HOME", xdg, 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    return DefaultBlocked(kUserHome);
  };
  // An unset, empty or relative value falls back to the home's .config folder. An absolute value
  // is used with its trailing slash dropped, so "/srv/conf/" gives a folder directly under
  // /srv/conf.
  for (const auto& [xdg, want] : std::vector<std::pair<const char*, std::string>>{
           {nullptr, "/home/user/.config/kelvane"},
           {"", "/home/user/.config/kelvane"},
           {"relative/conf", "/home/user/.config/kelvane"},
           {"/srv/conf/", "/srv/conf/kelvane"}}) {
    auto blocked = blocked_with(xdg);
    EXPECT_NE(std::find(blocked.begin(), blocked.end(), want), blocked.end()) << (xdg ? xdg : "(unset)");
  }
  if (saved) ::setenv("XDG_CONFIG_HOME", restore.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

TEST(PolicyFile, ResolveExpandsFoldersAndValidatesLevels) {
  Policy p;
  // "~" and "~/work" expand against the home, and "/code/../src/" is cleaned to "/src". The blank
  // entry is dropped, while the relative "rel/x" is kept as written.
  p.Folders = std::vector<std::string>{"~", "~/work", "/code/../src/", " ", "rel/x"};
  p.Blocked = std::vector<std::string>{};
  // An unknown level ("maybe") falls back to that action's default, and the unknown action "fly"
  // is dropped. The six known actions remain, hence the size of 6.
  p.Actions = {{"push", "allow"}, {"edit", "maybe"}, {"fly", "block"}};
  Policy r = p.Resolve(kUserHome);
  EXPECT_EQ(*r.Folders, (std::vector<std::string>{"/home/user", "/home/user/work", "/src", "rel/x"}));
  EXPECT_TRUE(r.Blocked->empty());
  EXPECT_EQ(r.Actions.at("push"), "allow");
  EXPECT_EQ(r.Actions.at("edit"), "allow");
  EXPECT_EQ(r.Actions.size(), 6u);
}

// An empty list and an absent one stay different. Folders saved as [] comes back as an empty
// vector, and blocked saved as null comes back unset. Only the unset one is replaced by Resolve,
// as the empty Blocked at 462 shows.
TEST(PolicyFile, AbsentAndEmptyListsSurviveARoundTrip) {
  TempDir dir;
  const std::string path = dir / "permissions.json";
  Policy p;
  p.Folders = std::vector<std::string>{};
  p.Actions = {{"push", "allow"}};
  p.Always = {{"internet", "curl"}};
  ASSERT_FALSE(Save(path, p));
  auto text = base::ReadFile(path);
  // Save writes JSON indented by two spaces, ends it with a newline and gives the file mode 0600.
  EXPECT_EQ(*text,
            "{\n  \"folders\": [],\n  \"blocked\": null,\n  \"actions\": {\n    \"push\": \"allow\"\n  },\n"
            "  \"always\": [\n    {\n      \"action\": \"internet\",\n      \"match\": \"curl\"\n    }\n  ]\n}\n");
  auto back = Load(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, p);
  EXPECT_TRUE(back->Folders.has_value());
  EXPECT_FALSE(back->Blocked.has_value());
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(PolicyFile, AddAlwaysCreatesTheFileOnceAndIgnoresCase) {
  TempDir dir;
  const std::string path = dir / "home/.kelvane/permissions.json";
  // The first call creates both missing folders and the file, with modes 0700 and 0600. Unlike
  // Save's output at 477, the text has no "actions" key when there are no actions.
  ASSERT_FALSE(AddAlways(path, "push", "git push"));
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n  \"folders\": null,\n  \"blocked\": null,\n  \"always\": [\n    {\n      \"action\": \"push\",\n"
            "      \"match\": \"git push\"\n    }\n  ]\n}\n");
  EXPECT_EQ(ModeOf(dir / "home/.kelvane"), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);

  // Matches ignore case within one action, so "GIT PUSH" leaves the file byte for byte unchanged.
  // The same text under another action counts as a new rule.
  ASSERT_FALSE(AddAlways(path, "push", "GIT PUSH"));
  EXPECT_EQ(*base::ReadFile(path), *text);
  ASSERT_FALSE(AddAlways(path, "install", "git push"));
  EXPECT_EQ(Load(path)->Always.size(), 2u);
}

TEST(PolicyFile, AddAlwaysKeepsKnownFieldsAndRefusesABrokenFile) {
  TempDir dir;
  const std::string path = dir / "permissions.json";
  // After the rule is added, the known fields read back as they were written; "extra" is a field
  // the policy does not know.
  ASSERT_FALSE(base::WriteFileAtomic(path, R"({"folders":["~/code"],"blocked":[],"extra":1,"actions":{"run":"ask"}})"));
  ASSERT_FALSE(AddAlways(path, "run", "make"));
  auto p = Load(path);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p->Folders, std::vector<std::string>{"~/code"});
  EXPECT_TRUE(p->Blocked->empty());
  EXPECT_EQ(p->Actions.at("run"), "ask");
  EXPECT_EQ(p->Always, (std::vector<AlwaysRule>{{"run", "make"}}));

  // A file that does not parse is left untouched, and the error begins with the file's path.
  ASSERT_FALSE(base::WriteFileAtomic(path, "{not json"));
  base::Error err = AddAlways(path, "run", "ls");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind(path + ": ", 0), 0u) << err.Message();
  EXPECT_EQ(*base::ReadFile(path), "{not json");
}

TEST(PolicyFile, LoadReportsTheFileInItsErrors) {
  TempDir dir;
  const std::string path = dir / "permissions.json";
  ASSERT_FALSE(base::WriteFileAtomic(path, R"({"folders": 5})"));
  auto p = Load(path);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message().rfind(path + ": ", 0), 0u) << p.error().Message();
}

// Eight threads add 15 distinct rules each. All 120 must be present afterwards, so no thread's
// read-append-write may overwrite another's.
TEST(PolicyFile, ConcurrentThreadsLoseNoRule) {
  TempDir dir;
  const std::string path = dir / "permissions.json";
  constexpr int kThreads = 8, kEach = 15;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (AddAlways(path, "run", "t" + std::to_string(t) + "-" + std::to_string(i))) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto p = Load(path);
  ASSERT_TRUE(p.ok());
  std::set<std::string> matches;
  for (const auto& r : p->Always) matches.insert(r.Match);
  EXPECT_EQ(matches.size(), size_t{kThreads * kEach});
}

TEST(PolicyFile, ConcurrentProgramsLoseNoRule) {
  // The helper program is built next to this test binary.
  std::error_code ec;
  // /proc/self/exe resolves to this test binary, which ties the lookup to systems that have /proc.
  std::string writer = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string() + "/permissions_policy_writer";
  ASSERT_TRUE(base::FileExists(writer)) << writer;
  TempDir dir;
  const std::string path = dir / "permissions.json";
  constexpr int kPrograms = 4, kEach = 25;
  std::vector<pid_t> pids;
  for (int p = 0; p < kPrograms; ++p) {
    std::string prefix = "p" + std::to_string(p);
    std::string count = std::to_string(kEach);
    // The helper is given the file, the action, a prefix unique to each program and a count.
    std::vector<char*> argv = {writer.data(), const_cast<char*>(path.c_str()), const_cast<char*>("push"),
                               prefix.data(), count.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, writer.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto p = Load(path);
  ASSERT_TRUE(p.ok());
  // Four programs of 25 rules each must leave 100 rules, so AddAlways must also keep every rule
  // across separate processes, not only across threads.
  EXPECT_EQ(p->Always.size(), size_t{kPrograms * kEach});
}

}  // namespace
}  // namespace permissions
