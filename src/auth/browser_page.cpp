/*
 * Builds the small HTML page the sign-in callback shows in the browser. writeBrowserPage fills a
 * PageResponse with the status, an HTML content type, a no-store header and a fixed document; the
 * title and message pass through EscapeHTML before being spliced in, so &, <, >, ' and " in them
 * show as text rather than markup.
 */
#include "auth/browser_page.h"

namespace auth {
namespace {

// Light colours by default; dark ones when the system prefers dark.
constexpr std::string_view kStyle =
    ":root{--bg:#fff;--fg:#0d0d0d;--muted:#5d5d5d;color-scheme:light dark}"
    "@media (prefers-color-scheme:dark){:root{--bg:#212121;--fg:#ececec;--muted:#b4b4b4}}"
    "body{margin:0;min-height:100vh;display:grid;place-items:center;background:var(--bg);color:var(--fg);"
    "font:16px/1.5 system-ui,-apple-system,\"Segoe UI\",sans-serif}"
    "main{padding:24px;text-align:center;max-width:28rem}"
    "h1{font-size:1.5rem;font-weight:600;margin:0 0 8px}"
    "p{margin:0;color:var(--muted)}";

}  // namespace

std::string EscapeHTML(std::string_view text) {
  std::string out;
  // Reserving the input length is only a lower bound: each escaped character grows the output, so
  // "a<b" (three bytes) becomes "a&lt;b" (six).
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

PageResponse writeBrowserPage(int status, std::string_view title, std::string_view message) {
  PageResponse page;
  page.Status = status;
  // no-store keeps the browser from caching an answer page that describes one sign-in.
  page.Headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
  page.Body = "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
              "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
              "<title>Kelvane</title>\n<style>" +
              std::string(kStyle) + "</style>\n</head>\n<body>\n<main>\n<h1>" + EscapeHTML(title) + "</h1>\n<p>" +
              EscapeHTML(message) + "</p>\n</main>\n</body>\n</html>\n";
  return page;
}

}  // namespace auth
