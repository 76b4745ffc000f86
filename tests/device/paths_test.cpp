// The path rules that keep dashboard and agent paths inside the project
// root, and the existence check the Files card makes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "device/paths.h"

namespace device {
namespace {

// Each case gives a path, whether the root itself is refused, and either the cleaned path or the
// error text. Accepted paths come back with backslashes turned to slashes, with leading and
// doubled slashes and "." steps dropped, and with the empty path or "/" given as ".".
TEST(CleanRel, RefusesEscapesAndDeniedPlaces) {
  struct Case {
    std::string path;
    // When true, a path that cleans to the root is refused with the escape text, as the empty-path
    // case shows.
    bool not_root;
    std::string want;  // the cleaned path, or the error text
  };
  const std::string escape = "path escapes project root";
  const std::string denied = "path is not available from the web: it holds credentials or git internals";
  // Reserved device names such as aux, com3.md and "NUL " are refused as escapes, while COM10 and
  // console pass. Denied names match regardless of case and at any depth, but only as whole names,
  // so .netrc.bak, .sshx and .git/config.d pass.
  const Case cases[] = {
      {"sub/file.txt", false, "sub/file.txt"},
      {"sub\\file.txt", false, "sub/file.txt"},
      {"/a//./b/", false, "a/b"},
      {"", false, "."},
      {"/", false, "."},
      {"", true, escape},
      {"//server/share/x", false, escape},
      {"\\\\server\\share\\x", false, escape},
      {"C:/Windows", false, escape},
      {"a/../b", false, escape},
      {"file.txt:stream", false, escape},
      {"aux", false, escape},
      {"docs/com3.md", false, escape},
      {"a/NUL /b", false, escape},
      {"a/NUL/b", false, escape},
      {"/sub/file.txt", false, "sub/file.txt"},
      {"\\sub\\file.txt", false, "sub/file.txt"},
      {"\\.SSH\\config", false, denied},
      {"COM10/x", false, "COM10/x"},
      {"console", false, "console"},
      {".SSH/config", false, denied},
      {"Work/.SSH/id_rsa", false, denied},
      {"x/.config/gh/hosts.yml", false, denied},
      {"lib/.git/hooks", false, denied},
      {"home/.netrc", false, denied},
      {"sub/.git/config", false, denied},
      {".netrc.bak", false, ".netrc.bak"},
      {".sshx", false, ".sshx"},
      {".git/config.d/a", false, ".git/config.d/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = cleanRel(c.path, c.not_root);
    // A single comparison covers both outcomes: the cleaned path on success and the error's
    // message on failure.
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want);
  }
}

TEST(ResolveInRoot, FindsWhatExistsInsideTheRoot) {
  // The process id in the folder name keeps concurrent runs from sharing a root.
  const std::string root = base::JoinPath(base::TempDir(), "resolve-in-root-" + std::to_string(::getpid()));
  // MkdirAll and WriteFileAtomic each return an error value that tests false on success.
  ASSERT_FALSE(base::MkdirAll(root + "/docs"));
  ASSERT_FALSE(base::WriteFileAtomic(root + "/docs/x.md", "x"));
  struct Case {
    std::string path;
    std::string want;  // "<path>|dir" or "<path>|file", or the error text
  };
  // Relative and absolute paths inside the root both resolve to a root-relative path. The root
  // itself resolves to the empty path, and "./docs/" resolves to "docs".
  const Case cases[] = {
      {"", "|dir"},
      {root, "|dir"},
      {root + "/docs/x.md", "docs/x.md|file"},
      {"docs\\x.md", "docs/x.md|file"},
      {"./docs/", "docs|dir"},
      {root + "/../elsewhere", "path escapes project root"},
      {"/etc/passwd", "path escapes project root"},
      {"docs/y.md", "no such file or folder: docs/y.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ResolveInRoot(root, c.path);
    // Both outcomes are folded into one string of the form "<path>|dir", "<path>|file" or the
    // error text.
    EXPECT_EQ(got.ok() ? got->Path + (got->IsDir ? "|dir" : "|file") : got.error().Message(), c.want);
  }
  // A missing target carries the ErrNotFound sentinel, so callers can tell it apart from a refused
  // path.
  EXPECT_TRUE(ResolveInRoot(root, "docs/y.md").error().Is(ErrNotFound()));
  // An empty root is refused outright, whatever the path.
  EXPECT_EQ(ResolveInRoot("", "docs").error().Message(), "corund projectRoot not configured");
  // A root that does not exist is reported as the cleaned path "." being missing.
  EXPECT_EQ(ResolveInRoot(root + "/gone", "").error().Message(), "no such file or folder: .");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace device
