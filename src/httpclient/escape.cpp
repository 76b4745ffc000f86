/*
 * Percent-encodes text for URL path segments and query strings. Unreserved is the set of
 * characters that both escapers keep as they are, and PercentEncode writes any other byte as "%"
 * plus two uppercase hex digits.
 */
#include "httpclient/httpclient.h"

namespace httpclient {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void PercentEncode(std::string& out, unsigned char c) {
  // The high nibble comes first. A space (0x20) becomes "%20" and "/" (0x2F) becomes "%2F".
  static const char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string EscapePathSegment(std::string_view segment) {
  std::string out;
  // A segment of dots alone would be read as "this" or "parent" folder.
  if (!segment.empty() && segment.find_first_not_of('.') == std::string_view::npos) {
    for (size_t i = 0; i < segment.size(); ++i) out += "%2E";
    return out;
  }
  for (unsigned char c : segment) {
    // "/", "?", "#" and "%" are outside this set, so a segment can never add a path step, query,
    // fragment or stray escape.
    bool keep = Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) out += static_cast<char>(c);
    else PercentEncode(out, c);
  }
  return out;
}

std::string EscapeQuery(std::string_view component) {
  std::string out;
  for (unsigned char c : component) {
    if (Unreserved(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else PercentEncode(out, c);
  }
  return out;
}

std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  // Duplicate keys are kept, and empty params give an empty string.
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += EscapeQuery(k);
    out += '=';
    out += EscapeQuery(v);
  }
  return out;
}

}  // namespace httpclient
