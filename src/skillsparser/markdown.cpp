/*
 * Text helpers for the skill parser. They include an HTML-to-Markdown rewrite done with fixed
 * string replacements and one regular expression, and a tag stripper. Character references are
 * decoded through the Gumbo HTML parser, and a sentence splitter backs firstSentences.
 */
#include <re2/re2.h>
#include <gumbo.h>

#include <string>

#include "skillsparser/skillsparser.h"
#include "skillsparser/text.h"

namespace skillsparser {

namespace {

// Builds the result in a single left-to-right pass, so inserted text is never searched again. An
// empty pattern leaves s unchanged.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size())
    out.append(s, pos, hit - pos).append(to);
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}


const RE2& LinkPattern() {
  // Matches only anchors with a double-quoted href and tag-free text, capturing the URL first and
  // then the text.
  static const RE2 re(R"re(<a[^>]+href="([^"]+)"[^>]*>([^<]*)</a>)re");
  return re;
}

// Collects text, whitespace and CDATA depth-first, descending only through element and document
// nodes, so comments are skipped.
void CollectText(const GumboNode* node, std::string& out) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
    out += node->v.text.text;
    return;
  }
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT) return;
  const GumboVector& kids = node->type == GUMBO_NODE_ELEMENT ? node->v.element.children : node->v.document.children;
  for (unsigned i = 0; i < kids.length; ++i) CollectText(static_cast<const GumboNode*>(kids.data[i]), out);
}

}  // namespace

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// For example, "a<b>c<d" becomes "a c": the tag turns into a blank, and the unclosed "<" ends the
// output.
std::string StripTags(std::string s) {
  // Each tag becomes one blank; an unclosed "<" cuts the text there.
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t lt = s.find('<', pos);
    if (lt == std::string::npos) {
      out.append(s, pos, std::string::npos);
      break;
    }
    out.append(s, pos, lt - pos);
    const size_t gt = s.find('>', lt + 1);
    if (gt == std::string::npos) break;
    out += ' ';
    pos = gt + 1;
  }
  return out;
}

std::string HTMLToMarkdown(std::string_view html) {
  std::string s(html);
  // Only exact lower-case tags without attributes are rewritten here. "<p class=x>" or "<H1>" is
  // left for StripTags, which turns it into a blank.
  static constexpr std::pair<std::string_view, std::string_view> kSteps[] = {
      {"</h1>", "\n\n"}, {"<h1>", "\n\n# "},    {"</h2>", "\n\n"}, {"<h2>", "\n\n## "},    {"</h3>", "\n\n"},
      {"<h3>", "\n\n### "}, {"</h4>", "\n\n"}, {"<h4>", "\n\n#### "}, {"</p>", "\n\n"},   {"<p>", ""},
      {"<br/>", "\n"},   {"<br>", "\n"},       {"</li>", "\n"},   {"<li>", "- "},        {"</ul>", "\n"},
      {"<ul>", "\n"},    {"</ol>", "\n"},      {"<ol>", "\n"},    {"</pre>", "\n```\n"}, {"<pre>", "\n```\n"},
      {"</code>", "`"},  {"<code>", "`"},      {"<strong>", "**"}, {"</strong>", "**"},  {"<em>", "_"},
      {"</em>", "_"}};
  for (const auto& [from, to] : kSteps) ReplaceAll(s, from, to);
  // Runs after the fixed steps, so anchor text that held code, em or strong is already plain and
  // can match. An unmatched anchor loses its closing tag next, and its opening tag falls to
  // StripTags.
  RE2::GlobalReplace(&s, LinkPattern(), R"([\2](\1))");
  ReplaceAll(s, "</a>", "");
  // Because &amp; is decoded first, "&amp;lt;" goes to "&lt;" and then to "<".
  ReplaceAll(s, "&amp;", "&");
  ReplaceAll(s, "&lt;", "<");
  ReplaceAll(s, "&gt;", ">");
  ReplaceAll(s, "&quot;", "\"");
  ReplaceAll(s, "&#39;", "'");
  // Decoding comes before stripping, so text that read "&lt;b&gt;" becomes "<b>" and is then
  // removed as a tag.
  s = StripTags(std::move(s));
  while (s.find("\n\n\n\n") != std::string::npos) ReplaceAll(s, "\n\n\n\n", "\n\n\n");
  return Trim(s);
}

std::string DecodeCharRefs(std::string_view in) {
  if (in.find('&') == std::string_view::npos) return std::string(in);
  // A textarea holds raw text in which only character references are
  // decoded, so markup in the value stays text. The parser drops one
  // leading line break there; keep it.
  std::string doc = "<textarea>\n" + std::string(in) + "</textarea>";
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, doc.data(), doc.size());
  std::string text;
  CollectText(out->root, text);
  // The output is freed only after its text has been copied into text.
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return text;
}

// A '.', '!' or '?' ends a sentence only when the blanks after it lead to the end or to an
// upper-case ASCII letter. "Done. Next" splits in two, while "e.g. this" stays whole.
std::vector<std::string> splitSentences(std::string_view t) {
  std::vector<std::string> out;
  std::string cur;
  size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    cur += c;
    ++i;
    if (c != '.' && c != '!' && c != '?') continue;
    size_t j = i;
    while (j < t.size() && (t[j] == ' ' || t[j] == '\t' || t[j] == '\n' || t[j] == '\r')) ++j;
    if (j == t.size() || (t[j] >= 'A' && t[j] <= 'Z')) {
      // The blanks after the mark are appended and then trimmed off with the sentence.
      cur.append(t.substr(i, j - i));
      if (std::string s = Trim(cur); !s.empty()) out.push_back(std::move(s));
      cur.clear();
      i = j;
    }
  }
  if (std::string s = Trim(cur); !s.empty()) out.push_back(std::move(s));
  return out;
}

std::string firstSentences(std::string_view text, int n) {
  const std::string t = Trim(text);
  if (t.empty() || n <= 0) return {};
  std::string out;
  int taken = 0;
  for (const auto& s : splitSentences(t)) {
    // Takes at most n sentences and joins them with single blanks.
    if (taken++ == n) break;
    out += (out.empty() ? "" : " ") + s;
  }
  return out;
}

}  // namespace skillsparser
