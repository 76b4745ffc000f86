// Folder arithmetic on this platform's paths: '/' separated and case
// sensitive. Everything is lexical; no file is looked at.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace permissions {

// "." and ".." resolved, doubled and trailing separators removed; "" -> ".".
std::string CleanPath(std::string_view path);
bool IsAbsPath(std::string_view path);
// True when path is the folder itself or lies below it (after cleaning);
// an absolute path is never within a relative folder or the other way round.
bool Within(std::string_view path, std::string_view folder);
// The folder that holds path («/a/b/c» -> «/a/b»).
std::string ParentFolder(std::string_view path);

// A policy folder entry: trimmed, "~" and "~/..." made relative to home,
// cleaned; a relative entry stays relative. Blank gives "".
std::string ExpandFolder(std::string_view entry, std::string_view home);

}  // namespace permissions
