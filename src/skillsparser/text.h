// Text helpers the page parser and the Markdown conversion share.
#pragma once

#include <string>
#include <string_view>

namespace skillsparser {

// Without white space at either end.
std::string Trim(std::string_view s);
// Each tag replaced by one blank; an unclosed "<" cuts the text there.
std::string StripTags(std::string s);

}  // namespace skillsparser
