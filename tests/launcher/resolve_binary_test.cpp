// Where the daemon program is found, over planted folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "launcher/resolve_binary.h"
#include "testutil/temp_dir.h"

namespace {

// Creates the parent folders and an executable script at path; the base helpers return a false
// value on success, as the asserts expect.
void Plant(const std::string& path) {
  ASSERT_FALSE(base::MkdirAll(base::DirName(path), 0755));
  ASSERT_FALSE(base::WriteFileInPlace(path, "#!/bin/sh\n", 0755));
}

// Runs with PATH set to path_value, restoring it after.
template <class F>
auto WithPath(const std::string& path_value, F f) {
  // An unset PATH is saved as "", so afterwards PATH is set to empty rather than removed.
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", path_value.c_str(), 1);
  auto r = f();
  setenv("PATH", old.c_str(), 1);
  return r;
}

TEST(ResolveBinary, SearchOrderAndTheTriedList) {
  testutil::TempDir tmp;
  std::string own = tmp.path() + "/app/bin";
  std::string work = tmp.path() + "/repo/sub";
  std::string on_path = tmp.path() + "/path";
  ASSERT_FALSE(base::MkdirAll(own));
  ASSERT_FALSE(base::MkdirAll(work));
  ASSERT_FALSE(base::MkdirAll(tmp.path() + "/repo/cli"));
  ASSERT_FALSE(base::MkdirAll(on_path));

  // The lookup runs with PATH holding only on_path, so nothing outside the temp folder can be
  // found.
  auto resolve = [&] { return WithPath(on_path, [&] { return launcher::ResolveFrom(own, work, true); }); };
  auto none = resolve();
  ASSERT_FALSE(none.ok());
  auto* e = none.error().As<launcher::CorundNotFoundError>();
  ASSERT_NE(e, nullptr);
  // The hint begins with the own folder's two candidates, then its parent app folder's dist. It
  // later lists the repo's cli/dist and the working folder's dist, the last ending in ". ".
  std::string tried = own + "/dist/corund/kelvane-corund, " + own + "/corund/kelvane-corund, " + tmp.path() +
                      "/app/dist/corund/kelvane-corund";
  EXPECT_EQ(none.error().Message().rfind("kelvane-corund binary not found (platform=linux arch=", 0), 0u)
      << none.error().Message();
  EXPECT_EQ(e->Hint.rfind("Tried: " + tried, 0), 0u) << e->Hint;
  std::string tail = tmp.path() + "/repo/cli/dist/corund/kelvane-corund, " + work + "/dist/corund/kelvane-corund. ";
  EXPECT_NE(e->Hint.find(tail), std::string::npos) << e->Hint;

  // Planted one by one, from the last place searched to the first.
  struct Step {
    std::string plant, source;
  } steps[] = {
      {on_path + "/kelvane-corund", "systemPath"},
      {work + "/dist/corund/kelvane-corund", "local"},
      {tmp.path() + "/repo/cli/dist/corund/kelvane-corund", "local"},
      {tmp.path() + "/app/corund/kelvane-corund", "local"},
      {own + "/corund/kelvane-corund", "local"},
      {own + "/dist/corund/kelvane-corund", "local"},
  };
  // Each plant adds a candidate earlier in the search order, so the result moves to it. A hit on
  // PATH reports "systemPath", every other hit "local".
  for (const auto& s : steps) {
    Plant(s.plant);
    auto got = resolve();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->BinPath, s.plant);
    EXPECT_EQ(got->Source, s.source);
  }
  // A folder of that name is no program.
  testutil::TempDir other;
  // Only a folder stands at the candidate path, and resolving from this folder with no working
  // folder fails.
  ASSERT_FALSE(base::MkdirAll(other.path() + "/corund/kelvane-corund"));
  EXPECT_FALSE(WithPath(other.path(), [&] { return launcher::ResolveFrom(other.path(), "", false); }).ok());
}

TEST(ResolveBinary, TheWorkingFolderCountsInATestBuild) {
  testutil::TempDir tmp;
  Plant(tmp.path() + "/dist/corund/kelvane-corund");
  // The working folder is saved and restored, because Resolve() reads the process's current
  // folder.
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  // PATH names a folder that does not exist, so only the planted working-folder copy could be
  // found.
  auto got = WithPath(tmp.path() + "/nothing", [] { return launcher::Resolve(); });
  ASSERT_EQ(chdir(old), 0);
#ifdef KELVANE_TEST_OVERRIDES
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->BinPath, tmp.path() + "/dist/corund/kelvane-corund");
#else
  // A shipped build never runs what it finds there with the user's bearer.
  ASSERT_FALSE(got.ok());
  // The message must not name the temp folder, so the working folder was not among the places
  // listed as tried.
  EXPECT_EQ(got.error().Message().find(tmp.path()), std::string::npos) << got.error().Message();
#endif
}

}  // namespace
