/*
 * Tests the desktop-integration helpers against temporary folders. Registering an app entry writes
 * a .desktop file under the data folder and a default scheme handler in mimeapps.list under the
 * config folder. Other tests cover the quoting of the Exec path, theme icons in the hicolor tree,
 * and merging a default into existing mimeapps text. They also cover failure when a file blocks
 * the data folder, and autostart entries being written, read and removed. Tests that touch files
 * each make their own TempDir, so no test sees another's files.
 */
#include "platform/desktop_entries.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testutil/temp_dir.h"

namespace platform {
namespace {

// Returns the error message in angle brackets instead of failing, so a missing file shows up in
// the EXPECT_EQ diff next to the wanted text.
std::string Read(const std::string& path) {
  auto text = base::ReadFile(path);
  return text.ok() ? *text : "<" + text.error().Message() + ">";
}

// Only the executable varies between calls; the other fields come back in the expected file as its
// name, comment, icon, scheme and window class.
AppEntry Entry(const std::string& exe) {
  return {"kelvane.desktop", "Kelvane", "Keep your computer connected", exe, "kelvane", "kelvane", "Kelvane"};
}

TEST(AppEntry, ShownInTheMenuAndTheDefaultHandlerOfTheScheme) {
  testutil::TempDir dir;
  std::string data = base::JoinPath(dir.path(), "data"), config = base::JoinPath(dir.path(), "config");
  ASSERT_FALSE(RegisterAppEntry(Entry("/opt/kelvane/desktop"), data, config));
  // The Exec line gets %u appended, the field code through which the desktop passes the opened
  // link to the program.
  EXPECT_EQ(Read(data + "/applications/kelvane.desktop"),
            "[Desktop Entry]\nType=Application\nName=Kelvane\nComment=Keep your computer connected\n"
            "Exec=/opt/kelvane/desktop %u\nIcon=kelvane\nTerminal=false\nCategories=Network;\n"
            "MimeType=x-scheme-handler/kelvane;\nStartupWMClass=Kelvane\n");
  EXPECT_EQ(Read(config + "/mimeapps.list"), "[Default Applications]\nx-scheme-handler/kelvane=kelvane.desktop\n");

  // A later start from another folder replaces the path, quoted where it must be.
  ASSERT_FALSE(RegisterAppEntry(Entry("/opt/My Apps/desktop"), data, config));
  // Registering again rewrites the entry with the new path, which is quoted because of its space.
  EXPECT_NE(Read(data + "/applications/kelvane.desktop").find("Exec=\"/opt/My Apps/desktop\" %u\n"), std::string::npos);
  // The second registration leaves mimeapps.list unchanged rather than adding a duplicate line.
  EXPECT_EQ(Read(config + "/mimeapps.list"), "[Default Applications]\nx-scheme-handler/kelvane=kelvane.desktop\n");
}

// Readers that take the first word as it stands (xdg-open's generic mode)
// need a plain path unquoted; a reserved character needs the quotes.
TEST(AppEntry, ExecQuotesOnlyWhereThePathNeedsIt) {
  // A percent sign is doubled. A space, tab, quote or shell-reserved character wraps the path in
  // double quotes. Inside the quotes, a double quote, $, backtick or backslash is escaped with a
  // doubled backslash. For example, the path /a"b expects the text "/a\\"b" with its surrounding
  // quotes. An empty path becomes a pair of quotes.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/usr/lib/kelvane/desktop", "/usr/lib/kelvane/desktop"},
      {"/opt/kelvane-1.2_x/desktop+1=2,@", "/opt/kelvane-1.2_x/desktop+1=2,@"},
      {"/100%/x", "/100%%/x"},
      {"/a b/c", "\"/a b/c\""},
      {"/a\tb", "\"/a\tb\""},
      {"/a'b", "\"/a'b\""},
      {"/a~b;c&d|e<f>g*h?i#j(k)l", "\"/a~b;c&d|e<f>g*h?i#j(k)l\""},
      {"/a\"b", "\"/a\\\\\"b\""},
      {"/a$b`c", "\"/a\\\\$b\\\\`c\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"/100% sure/x", "\"/100%% sure/x\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExecArg(c.path), c.want) << c.path;
}

TEST(ThemeIcon, WrittenOnceInTheHicolorTheme) {
  testutil::TempDir dir;
  const std::map<int, std::string> pngs = {{16, "png16"}, {256, "png256"}};
  // The SVG goes under scalable/apps, and each PNG goes under a SIZExSIZE/apps folder named by its
  // map key.
  ASSERT_FALSE(InstallThemeIcon("kelvane", "<svg/>", pngs, dir.path()));
  EXPECT_EQ(Read(dir.path() + "/icons/hicolor/scalable/apps/kelvane.svg"), "<svg/>");
  EXPECT_EQ(Read(dir.path() + "/icons/hicolor/16x16/apps/kelvane.png"), "png16");
  EXPECT_EQ(Read(dir.path() + "/icons/hicolor/256x256/apps/kelvane.png"), "png256");

  // The same bytes again touch nothing; changed ones replace the file.
  struct stat before {};
  ASSERT_EQ(::stat((dir.path() + "/icons/hicolor/16x16/apps/kelvane.png").c_str(), &before), 0);
  ASSERT_FALSE(InstallThemeIcon("kelvane", "<svg version=\"2\"/>", pngs, dir.path()));
  struct stat after {};
  ASSERT_EQ(::stat((dir.path() + "/icons/hicolor/16x16/apps/kelvane.png").c_str(), &after), 0);
  // Equal inode numbers show the unchanged 16-pixel file was left in place, while the changed SVG
  // below was replaced.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(Read(dir.path() + "/icons/hicolor/scalable/apps/kelvane.svg"), "<svg version=\"2\"/>");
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
  // WithDefaultApplication works on text alone. It replaces an existing key in place, adds it at
  // the end of the Default Applications group, or appends the group after a blank line.
  for (const auto& c : cases) EXPECT_EQ(WithDefaultApplication(c.before, "k", "v"), c.after) << c.name;
}

TEST(SchemeHandler, UnwritableFolderFails) {
  // A file where the folder should be: fails for root too.
  testutil::TempDir dir;
  std::string blocked = base::JoinPath(dir.path(), "data");
  ASSERT_FALSE(base::WriteFileAtomic(blocked, "a file, not a folder"));
  // The data path is a regular file, so making folders under it fails whatever the permissions,
  // where a chmod would not stop root.
  base::Error err = RegisterAppEntry(Entry("/x"), blocked, dir.path());
  EXPECT_TRUE(err);
}

TEST(Autostart, WrittenReadAndRemoved) {
  testutil::TempDir dir;
  AutostartEntry e{"kelvane.desktop", "Kelvane", "/opt/kelvane/desktop", "--background", "Keep connected", "kelvane"};
  EXPECT_FALSE(AutostartEntryEnabled(e.file_name, dir.path()));
  ASSERT_FALSE(SetAutostartEntry(e, dir.path(), true));
  std::string text = Read(dir.path() + "/autostart/kelvane.desktop");
  // Exec joins the path and the arguments with a space, and the entry is marked enabled for GNOME.
  EXPECT_EQ(text, "[Desktop Entry]\nType=Application\nName=Kelvane\nComment=Keep connected\n"
                  "Exec=/opt/kelvane/desktop --background\nIcon=kelvane\nTerminal=false\n"
                  "X-GNOME-Autostart-enabled=true\n");
  EXPECT_TRUE(AutostartEntryEnabled(e.file_name, dir.path()));

  // The user turned it off in the desktop's own settings.
  ASSERT_FALSE(base::WriteFileAtomic(dir.path() + "/autostart/kelvane.desktop", text + "Hidden=true\n"));
  // A Hidden=true line added by the desktop counts as disabled even though the file is still
  // there.
  EXPECT_FALSE(AutostartEntryEnabled(e.file_name, dir.path()));

  ASSERT_FALSE(SetAutostartEntry(e, dir.path(), false));
  EXPECT_FALSE(base::FileExists(dir.path() + "/autostart/kelvane.desktop"));
  // Disabling an entry whose file is already gone still returns no error.
  EXPECT_FALSE(SetAutostartEntry(e, dir.path(), false));  // already off
}

}  // namespace
}  // namespace platform
