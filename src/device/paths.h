// The rules that keep the dashboard's file operations inside the project
// root: path cleaning, the locations that hold credentials or git
// internals, and Windows device names, and the check that a path exists
// inside the root for callers outside the file service (the open-in-files
// chat tool). Paths are project-relative with forward slashes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "device/rooted.h"

namespace device {

// The sentinels the rules fail with (test with Error::Is).
const base::Error& ErrEscapesRoot();    // "path escapes project root"
const base::Error& ErrDeniedPath();     // "path is not available from the web: ..."
const base::Error& ErrNotFound();       // "no such file or folder"
const base::Error& ErrNoProjectRoot();  // "corund projectRoot not configured"

// The cleaned project-relative path ("." for the root). Refuses a control
// character (a NUL would end the name the system calls see), a network
// path, a ".." segment, a segment with ":" or a device name, the root when
// not_root is set, and the denied locations. Either separator is accepted.
base::Result<std::string> cleanRel(std::string_view path, bool not_root);
// Whether the path is, or lies in, one of the denied locations, under any
// spelling a file system takes for the same name (foldSegment).
bool deniedPath(std::string_view path);
// Whether the path is, or lies in, a ".git" (a repository's folder, or the
// file that points a linked work tree at one), under any spelling a file
// system takes for it. Nothing there may be changed from the web.
bool gitInternalPath(std::string_view path);
// A segment as file systems that fold names compare it: lower case, the
// code points some of them ignore left out, trailing dots and blanks
// dropped, and a Windows short name (GIT~1) taken for the name it stands
// for when that is one of the denied names.
std::string foldSegment(std::string_view segment);
// The segment names the denied locations and ".git" are made of, as
// written in the tables: what another name of the same file is compared
// with.
const std::vector<std::string>& guardedNames();
// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9 and LPT0-9, in any case and
// with any extension or trailing blanks.
bool isWindowsDeviceName(std::string_view segment);

struct ResolvedPath {
  std::string Path;  // project-relative, forward slashes; "" for the root
  bool IsDir = false;
};

// Where path (absolute, or relative to root; empty for the root) lies in
// the project, when it exists there. It is looked up through the rooted
// directory: a link out of the root is "path escapes project root", one
// into a denied location is refused as that location would be. A missing
// path fails with an error that Is(ErrNotFound()) and reads "no such file
// or folder: <path>".
base::Result<ResolvedPath> ResolveInRoot(const std::string& root, const std::string& path,
                                         const platform::RootedDirOpener& open = SystemOpener());

}  // namespace device
