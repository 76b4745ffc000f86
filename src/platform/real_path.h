// Where a path really leads on this computer: its links followed by the
// kernel, so that a rule about a folder cannot be stepped around by a link
// that points into it (or out of it).
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The absolute, cleaned path with every link in its longest existing prefix
// followed (realpath, so a ".." after a link leads where the kernel would
// go); the part that does not exist yet is appended with its "." and ".."
// taken lexically. A link that leads nowhere is followed by hand, since a
// write through it creates its target. A relative path is returned as is.
std::string RealPath(std::string_view absolute_path);

// The same for a path relative to a folder whose real path is known
// (RealPath of it), walking only the relative part.
std::string RealPathBelow(const std::string& real_folder, std::string_view relative_path);

// A walk part of the way down a path: where it has reached, whether a name
// on the way was missing (nothing below it is looked up) and the links it
// followed. Walking a path's folder once and then each name from there
// gives what walking each whole path gives, with the folder looked up once.
struct PathWalk {
  std::string real;
  bool missing = false;
  int links = 0;
};

// The walk from a folder's real path.
PathWalk StartWalk(const std::string& real_folder);

// Walks the components of a relative path on from where the walk is.
void WalkOn(PathWalk& walk, std::string_view relative_path);

}  // namespace platform
