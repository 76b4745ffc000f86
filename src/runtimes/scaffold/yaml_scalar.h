// Front-matter values: written plain when YAML reads the plain text back as
// the same string, double-quoted otherwise.
#pragma once

#include <string>
#include <string_view>

namespace runtimes {

// True when the text is a plain YAML scalar that reads back as this very
// string: printable, one line, no ": " or " #", no leading indicator or
// blank, no trailing blank, and not read as a boolean, null or number.
bool IsSafePlainYAML(std::string_view s);

// The text as is when IsSafePlainYAML holds, else double-quoted with
// escapes (a valid YAML double-quoted scalar).
std::string YAMLScalar(std::string_view s);

}  // namespace runtimes
