#include "runtimes/opencode/jsonc.h"

namespace runtimes {

std::string StripJSONC(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool in_string = false;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < in.size()) {
        out.push_back(in[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c == '/' && i + 1 < in.size() && in[i + 1] == '/') {
      size_t nl = in.find('\n', i);
      out.push_back('\n');
      if (nl == std::string_view::npos) break;
      i = nl;  // the line break itself was written above
    } else if (c == '/' && i + 1 < in.size() && in[i + 1] == '*') {
      size_t end = in.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 1;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace runtimes
