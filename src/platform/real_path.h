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

}  // namespace platform
