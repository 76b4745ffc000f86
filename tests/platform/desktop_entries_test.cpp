#include "platform/desktop_entries.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testutil/temp_dir.h"

namespace platform {
namespace {

std::string Read(const std::string& path) {
  auto text = base::ReadFile(path);
  return text.ok() ? *text : "<" + text.error().Message() + ">";
}

TEST(SchemeHandler, EntryQuotesThePathAndNamesTheScheme) {
  testutil::TempDir dir;
  std::string data = base::JoinPath(dir.path(), "data"), config = base::JoinPath(dir.path(), "config");
  ASSERT_FALSE(RegisterSchemeHandler({"kelvane", "kelvane.desktop", "Kelvane", "/opt/My Apps/desktop"}, data, config));
  EXPECT_EQ(Read(data + "/applications/kelvane.desktop"),
            "[Desktop Entry]\nType=Application\nName=Kelvane\nExec=\"/opt/My Apps/desktop\" %u\n"
            "MimeType=x-scheme-handler/kelvane;\nNoDisplay=true\n");
  EXPECT_EQ(Read(config + "/mimeapps.list"), "[Default Applications]\nx-scheme-handler/kelvane=kelvane.desktop\n");

  // A later start from another folder replaces the path.
  ASSERT_FALSE(RegisterSchemeHandler({"kelvane", "kelvane.desktop", "Kelvane", "/usr/bin/desktop"}, data, config));
  EXPECT_NE(Read(data + "/applications/kelvane.desktop").find("Exec=\"/usr/bin/desktop\" %u\n"), std::string::npos);
  EXPECT_EQ(Read(config + "/mimeapps.list"), "[Default Applications]\nx-scheme-handler/kelvane=kelvane.desktop\n");
}

TEST(SchemeHandler, ExecQuotingEscapesReservedCharacters) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/a b/c", "\"/a b/c\""},
      {"/a\"b", "\"/a\\\\\"b\""},
      {"/a$b`c", "\"/a\\\\$b\\\\`c\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"/100%/x", "\"/100%%/x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExecQuoted(c.path), c.want) << c.path;
}

TEST(SchemeHandler, MimeappsKeepsOtherLines) {
  struct Case {
    std::string name, before, after;
  } cases[] = {
      {"empty", "", "[Default Applications]\nk=v\n"},
      {"other groups kept, group added",
       "[Added Associations]\ntext/plain=gedit.desktop;\n",
       "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\nk=v\n"},
      {"old value replaced in place, neighbours kept",
       "[Default Applications]\na=1\nk=old\nb=2\n[Removed Associations]\nk=x\n",
       "[Default Applications]\na=1\nk=v\nb=2\n[Removed Associations]\nk=x\n"},
      {"added at the group's end, before the next group",
       "# mine\n[Default Applications]\na=1\n[Other]\nk=x\n",
       "# mine\n[Default Applications]\na=1\nk=v\n[Other]\nk=x\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithDefaultApplication(c.before, "k", "v"), c.after) << c.name;
}

TEST(SchemeHandler, UnwritableFolderFails) {
  // A file where the folder should be: fails for root too.
  testutil::TempDir dir;
  std::string blocked = base::JoinPath(dir.path(), "data");
  ASSERT_FALSE(base::WriteFileAtomic(blocked, "a file, not a folder"));
  base::Error err = RegisterSchemeHandler({"kelvane", "kelvane.desktop", "Kelvane", "/x"}, blocked, dir.path());
  EXPECT_TRUE(err);
}

TEST(Autostart, WrittenReadAndRemoved) {
  testutil::TempDir dir;
  AutostartEntry e{"kelvane.desktop", "Kelvane", "/opt/My Apps/desktop", "--background"};
  EXPECT_FALSE(AutostartEntryEnabled(e.file_name, dir.path()));
  ASSERT_FALSE(SetAutostartEntry(e, dir.path(), true));
  std::string text = Read(dir.path() + "/autostart/kelvane.desktop");
  EXPECT_NE(text.find("Exec=\"/opt/My Apps/desktop\" --background\n"), std::string::npos) << text;
  EXPECT_TRUE(AutostartEntryEnabled(e.file_name, dir.path()));

  // The user turned it off in the desktop's own settings.
  ASSERT_FALSE(base::WriteFileAtomic(dir.path() + "/autostart/kelvane.desktop", text + "Hidden=true\n"));
  EXPECT_FALSE(AutostartEntryEnabled(e.file_name, dir.path()));

  ASSERT_FALSE(SetAutostartEntry(e, dir.path(), false));
  EXPECT_FALSE(base::FileExists(dir.path() + "/autostart/kelvane.desktop"));
  EXPECT_FALSE(SetAutostartEntry(e, dir.path(), false));  // already off
}

}  // namespace
}  // namespace platform
