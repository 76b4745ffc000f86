/*
 * Tests the desktop preferences file under the home folder and the bundled engine environment.
 * SavePrefs renames a temporary file into place with owner-only permissions. LoadPrefs reads the
 * autostartOff flag and treats a missing or malformed file as false. BundledEngineEnv gets
 * injected lookup and exists functions, so no real environment or files are touched.
 */
#include "desktopservices/prefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "base/files.h"
#include "desktopservices/engine_env.h"
#include "testutil/temp_dir.h"

namespace desktopservices {
namespace {

// Lists a folder's entry names, so a test can prove no temporary file is left beside the target.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(Prefs, SaveWritesTheFileAndLoadReadsItBack) {
  testutil::TempDir home;
  std::string path = PrefsPath(home.path());
  EXPECT_EQ(path, home.path() + "/.kelvane/desktop.json");
  EXPECT_FALSE(LoadPrefs(path));  // missing

  // A base::Error is true on failure, so ASSERT_FALSE means the save worked. Saving true also
  // creates the folder with mode 0700 and the file with mode 0600.
  ASSERT_FALSE(SavePrefs(path, true));
  EXPECT_EQ(*base::ReadFile(path), "{\n  \"autostartOff\": true\n}\n");
  EXPECT_TRUE(LoadPrefs(path));
  struct stat st {};
  ASSERT_EQ(::stat((home.path() + "/.kelvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Saving false writes an empty object rather than the key set to false, and that reads back as
  // false.
  ASSERT_FALSE(SavePrefs(path, false));
  EXPECT_EQ(*base::ReadFile(path), "{}\n");
  EXPECT_FALSE(LoadPrefs(path));
  // No temporary file stays beside the target.
  EXPECT_EQ(Entries(home.path() + "/.kelvane"), std::vector<std::string>{"desktop.json"});
}

TEST(Prefs, BadFilesReadAsFalse) {
  testutil::TempDir home;
  std::string path = PrefsPath(home.path());
  ASSERT_FALSE(base::MkdirAll(base::DirName(path)));
  // Empty text, non-JSON, a non-object and a non-boolean value all read as false instead of
  // failing.
  for (const char* text : {"", "not json", "[true]", "{\"autostartOff\": \"yes\"}"}) {
    ASSERT_FALSE(base::WriteFileAtomic(path, text));
    EXPECT_FALSE(LoadPrefs(path)) << text;
  }
  // A folder in the file's place cannot be read either.
  std::string folder = home.path() + "/as-folder";
  ASSERT_FALSE(base::MkdirAll(folder));
  EXPECT_FALSE(LoadPrefs(folder));
}

TEST(Prefs, AFailedRenameLeavesTheTargetAndNoTemporaryFile) {
  testutil::TempDir home;
  std::string dir = home.path() + "/.kelvane";
  // A non-empty folder where the file belongs: the rename over it fails.
  std::string path = dir + "/desktop.json";
  // Creating desktop.json/inside turns the target into a non-empty folder, which a rename cannot
  // replace. The error has to mention the rename, and the temporary file must be gone.
  ASSERT_FALSE(base::MkdirAll(path + "/inside"));
  base::Error err = SavePrefs(path, true);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("rename"), std::string::npos) << err.Message();
  EXPECT_EQ(Entries(dir), std::vector<std::string>{"desktop.json"});
  // A file where the folder belongs: the folder cannot be made.
  std::string blocked = home.path() + "/file";
  ASSERT_FALSE(base::WriteFileAtomic(blocked, "x"));
  // SavePrefs must create the parent folder, and a regular file at that path makes this fail.
  EXPECT_TRUE(SavePrefs(blocked + "/desktop.json", false));
}

TEST(BundledEngineEnv, OnlyPresentFilesWhoseVariablesAreUnset) {
  const std::string dir = "/opt/kelvane";
  const std::string lib = dir + "/engine/onnxruntime/libonnxruntime.so.1";
  const std::string model = dir + "/engine/models/all-MiniLM-L6-v2.onnx";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> files;
    std::map<std::string, std::string> want;
  };
  // A variable is filled only when the user left it unset and the bundled file exists at its fixed
  // place under dir/engine. The lookup returns an empty string for an absent key.
  const Case cases[] = {
      {"both present", {}, {lib, model}, {{"KELVANE_ONNXRUNTIME_LIB", lib}, {"KELVANE_ENCODER_MODEL", model}}},
      {"model set by the user", {{"KELVANE_ENCODER_MODEL", "/mine.onnx"}}, {lib, model},
       {{"KELVANE_ONNXRUNTIME_LIB", lib}}},
      {"no engine folder", {}, {}, {}},
      {"only the model", {}, {model}, {{"KELVANE_ENCODER_MODEL", model}}},
  };
  for (const auto& c : cases) {
    auto lookup = [&](const std::string& k) {
      auto it = c.env.find(k);
      return it == c.env.end() ? std::string() : it->second;
    };
    auto exists = [&](const std::string& p) { return std::find(c.files.begin(), c.files.end(), p) != c.files.end(); };
    EXPECT_EQ(BundledEngineEnv(dir, lookup, exists), c.want) << c.name;
  }
}

}  // namespace
}  // namespace desktopservices
