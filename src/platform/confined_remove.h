// Removal of one project file or empty folder that can never reach outside
// the project root, whatever links or ".." the path or the tree holds: the
// path comes from a host frame, and the tree may have been changed by an
// agent.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fd.h"

namespace platform {

// "path leaves the project root": an absolute path, a ".." component, or a
// resolution the kernel saw escape the root.
const base::Error& ErrPathOutsideRoot();
// "path goes through a symbolic link": a link anywhere in the path, the last
// component included. Links are never followed, so a link inside the tree
// cannot redirect a removal to a file outside it, and a link is never
// removed in place of the file it stands for.
const base::Error& ErrPathThroughLink();
// "directory not empty": only empty folders are removed.
const base::Error& ErrFolderNotEmpty();

enum class PathResolver {
  kAuto,  // openat2 with RESOLVE_BENEATH where the kernel has it, else the walk
  kWalk,  // open each folder relative to its parent without following links
};

// What a link as the path's last component means.
enum class LastLink {
  kRefuse,      // ErrPathThroughLink: the caller meant the file behind it
  kRemoveLink,  // the link itself is removed; what it points to is untouched
};

// Removes the file or empty folder at rel (slash-separated, relative to
// root). A path that does not exist gives an error that Is(ErrNotExist()).
// The root itself is trusted and may be reached through a link.
base::Error RemoveBeneath(const std::string& root, std::string_view rel,
                          PathResolver resolver = PathResolver::kAuto);
// The same beneath a root already open (O_PATH is enough).
base::Error RemoveBeneath(const Fd& root, std::string_view rel, LastLink last,
                          PathResolver resolver = PathResolver::kAuto);

}  // namespace platform
