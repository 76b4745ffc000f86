// Path arithmetic on the paths agents name in their tool calls (lexical
// only: nothing here touches the disk).
#pragma once

#include <string>
#include <string_view>

namespace runtimes {

// The shortest lexical equivalent of path: repeated and trailing slashes,
// "." elements and ".." steps removed ("" gives ".").
std::string CleanPath(std::string_view path);
bool IsAbsolutePath(std::string_view path);
// path cleaned when it is absolute or root is empty, else root/path cleaned.
std::string ResolveToolPath(std::string_view root, std::string_view path);
// target (cleaned) under the shell's folder, else the project root.
std::string ResolveShellTarget(std::string_view target, std::string_view shell_root, std::string_view project_root);
// path relative to root when path is absolute and lies inside root;
// otherwise path unchanged.
std::string StoredPath(std::string_view root, std::string_view path);

}  // namespace runtimes
