// The small page the sign-in callback shows in the user's browser: a title
// and one sentence, in the system's light or dark colours.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace auth {

// One HTTP answer of the callback listener.
struct PageResponse {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

// The result page: Content-Type "text/html; charset=utf-8", Cache-Control
// "no-store", and an HTML5 document whose title and message are escaped.
PageResponse writeBrowserPage(int status, std::string_view title, std::string_view message);

// &, <, >, ' and " as character references.
std::string EscapeHTML(std::string_view text);

}  // namespace auth
