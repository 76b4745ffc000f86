// Small UTF-8 helpers shared by the formatter and the JSON writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Decodes one code point at the start of `s`; returns its byte length, or 0
// when the bytes there are not valid UTF-8 (overlong, surrogate, truncated).
size_t DecodeUtf8(std::string_view s, char32_t* out);
void AppendUtf8(std::string& out, char32_t r);
// Number of code points (invalid bytes count one each).
size_t Utf8Length(std::string_view s);
// The first n code points.
std::string Utf8Prefix(std::string_view s, size_t n);
// Cuts s to at most max_bytes without splitting a code point.
std::string_view Utf8TruncateBytes(std::string_view s, size_t max_bytes);
bool ValidUtf8(std::string_view s);

}  // namespace base
