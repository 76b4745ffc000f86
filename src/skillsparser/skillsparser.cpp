/*
 * Extracts a skill's detail from a listing page's HTML. ParseDetailHTML first looks in each
 * ld+json script for a SoftwareApplication object. It then fills each field from that object and
 * falls back to the page itself. Those fallbacks are the meta description, the JSON body's first
 * sentences or a Summary paragraph for the description. For the body they are the first prose div,
 * the JSON body or the whole page as Markdown. Tags are read with regular expressions and a small
 * hand-written scanner instead of a full parse.
 */
#include "skillsparser/skillsparser.h"
#include "skillsparser/text.h"

#include <re2/re2.h>

#include <cctype>
#include <cstdlib>
#include <optional>

#include "base/json.h"

namespace skillsparser {

namespace {

using base::json::Value;


const RE2& JSONLDPattern() {
  // Case-insensitive, with '.' matching newlines. The type must be double-quoted, and the lazy
  // body stops at the first closing script tag.
  static const RE2 re(R"re((?is)<script[^>]*type="application/ld\+json"[^>]*>(.*?)</script>)re");
  return re;
}
const RE2& DescriptionPattern() {
  // Requires name before content, both double-quoted, so a meta tag that puts content first does
  // not match.
  static const RE2 re(R"re((?is)<meta[^>]+name="description"[^>]+content="([^"]*)")re");
  return re;
}
const RE2& DivPattern() {
  static const RE2 re(R"re((?is)<div[^>]*class="([^"]*)"[^>]*>)re");
  return re;
}

// ASCII case folding on unsigned bytes. Texts of different lengths never match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The first object typed SoftwareApplication: the value itself, then its
// @graph, its @list, then every member.
const Value* FindApplication(const Value& v) {
  // An @type must be a string: an array of types does not match here, although its members are
  // still searched.
  if (v.is_array()) {
    for (const auto& e : v)
      if (const Value* hit = FindApplication(e)) return hit;
    return nullptr;
  }
  if (!v.is_object()) return nullptr;
  if (auto t = v.find("@type"); t != v.end() && t->is_string() && EqualFold(t->get<std::string>(), "SoftwareApplication"))
    return &v;
  for (const char* key : {"@graph", "@list"})
    if (auto it = v.find(key); it != v.end() && it->is_array())
      if (const Value* hit = FindApplication(*it)) return hit;
  for (const auto& [_, member] : v.items())
    if (const Value* hit = FindApplication(member)) return hit;
  return nullptr;
}

// A null object, a missing key or a non-string value all give an empty string. Strings are
// trimmed.
std::string Text(const Value* obj, const char* key) {
  if (!obj || !obj->is_object()) return {};
  auto it = obj->find(key);
  return it != obj->end() && it->is_string() ? Trim(it->get<std::string>()) : std::string();
}

// A tag's lower-cased name starting at s[i] == '<', whether it closes,
// whether it closes itself, and where it ends; none for text that is no tag.
struct Tag {
  std::string name;
  bool end = false;
  bool self_closing = false;
  size_t stop = 0;  // just past '>'
};

// Fails when the byte after "<" or "</" is not a letter, so "< 3" and "<!--" count as text. The
// name ends at a blank, '/' or '>'.
std::optional<Tag> ReadTag(std::string_view s, size_t i) {
  Tag t;
  size_t j = i + 1;
  if (j < s.size() && s[j] == '/') {
    t.end = true;
    ++j;
  }
  if (j >= s.size() || !std::isalpha(static_cast<unsigned char>(s[j]))) return std::nullopt;
  while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j])) && s[j] != '/' && s[j] != '>')
    t.name += static_cast<char>(std::tolower(static_cast<unsigned char>(s[j++])));
  // Attributes: a quoted value may hold '>'.
  char quote = 0;
  for (; j < s.size(); ++j) {
    const char c = s[j];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      // Only the byte before '>' is checked, so "<br/>" and "<a href=x/>" both count as
      // self-closing.
      t.self_closing = j > i + 1 && s[j - 1] == '/';
      t.stop = j + 1;
      return t;
    }
  }
  // A tag that never closes stretches to the end of the page, which ends the caller's scan.
  t.stop = s.size();
  return t;
}

// The content of the div whose opening tag ends at from, up to its own
// closing tag (nested divs counted); empty when it never closes.
std::string BalancedDivContent(std::string_view page, size_t from) {
  // depth counts open divs, including the one whose content is wanted.
  int depth = 1;
  size_t i = from;
  while (i < page.size()) {
    // Skips comments whole so a div inside one is not counted. An unclosed comment gives up.
    if (page.compare(i, 4, "<!--") == 0) {
      const size_t close = page.find("-->", i + 4);
      if (close == std::string_view::npos) return {};
      i = close + 3;
      continue;
    }
    if (page[i] != '<') {
      ++i;
      continue;
    }
    auto tag = ReadTag(page, i);
    if (!tag) {
      ++i;
      continue;
    }
    // Script and style bodies are skipped up to the next case-insensitive closer, so markup in
    // their text is ignored.
    if (tag->name == "script" || tag->name == "style") {
      if (!tag->end) {
        const std::string closer = "</" + tag->name;
        size_t k = tag->stop;
        for (; k < page.size(); ++k)
          if (page[k] == '<' && page.size() - k >= closer.size() && EqualFold(page.substr(k, closer.size()), closer))
            break;
        // i lands on the closing tag, which the next pass reads as an end tag and steps over.
        i = k;
        continue;
      }
    } else if (tag->name == "div") {
      if (tag->end) {
        // This is the outer div's closing tag, so return the bytes from the end of its opening tag
        // up to here.
        if (depth == 1) return std::string(page.substr(from, i - from));
        --depth;
      } else if (!tag->self_closing) {
        ++depth;
      }
    }
    i = tag->stop;
  }
  return {};
}

// Tries divs that have a class attribute in page order. The first whose class list holds the whole
// word "prose" decides, so "prose-lg" alone does not count.
std::string ProseMarkdown(std::string_view page) {
  re2::StringPiece input(page.data(), page.size());
  re2::StringPiece whole, cls;
  while (RE2::FindAndConsume(&input, DivPattern(), &cls)) {
    bool prose = false;
    std::string_view c(cls.data(), cls.size());
    size_t p = 0;
    while (p < c.size()) {
      while (p < c.size() && std::isspace(static_cast<unsigned char>(c[p]))) ++p;
      size_t q = p;
      while (q < c.size() && !std::isspace(static_cast<unsigned char>(c[q]))) ++q;
      if (c.substr(p, q - p) == "prose") prose = true;
      p = q;
    }
    if (!prose) continue;
    // FindAndConsume leaves input just past the matched opening tag, which is where the content
    // starts.
    const size_t after = static_cast<size_t>(input.data() - page.data());
    const std::string content = BalancedDivContent(page, after);
    // An unclosed prose div gives an empty result without trying later divs.
    return content.empty() ? std::string() : HTMLToMarkdown(content);
  }
  return {};
}

// For "<h2>Summary</h2><p>Adds tests.</p>", the text after the first '>' past "Summary" is
// "<p>Adds tests.</p>". It is cut at "</p>" and stripped to "Adds tests.".
std::string LegacySummary(std::string_view page) {
  const size_t at = page.find("Summary");
  if (at == std::string_view::npos) return {};
  const size_t gt = page.find('>', at);
  if (gt == std::string_view::npos) return {};
  std::string_view rest = page.substr(gt + 1);
  size_t cut = rest.find("</p>");
  if (cut == std::string_view::npos) cut = rest.find("<br");
  // A cut at 0 means the closing tag comes first, and then the whole rest is kept.
  if (cut != std::string_view::npos && cut > 0) rest = rest.substr(0, cut);
  return Trim(StripTags(std::string(rest)));
}

// A numeric price of 0 gives "Free" and any other number "Paid". A string counts only when it
// parses whole, so "0.00" is Free and "$5" gives no label. Missing offers or price gives none.
std::string PriceLabel(const Value* app) {
  if (!app) return {};
  auto offers = app->find("offers");
  if (offers == app->end() || !offers->is_object()) return {};
  auto price = offers->find("price");
  if (price == offers->end()) return {};
  if (price->is_number()) return price->get<double>() == 0 ? "Free" : "Paid";
  if (price->is_string()) {
    const std::string t = Trim(price->get<std::string>());
    if (t.empty()) return {};
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size()) return {};
    return v == 0 ? "Free" : "Paid";
  }
  return "Paid";  // a value that is no number counts as not zero
}

}  // namespace

SkillDetail ParseDetailHTML(std::string_view page) {
  SkillDetail d;
  std::optional<Value> app_holder;
  const Value* app = nullptr;
  {
    re2::StringPiece input(page.data(), page.size());
    std::string ld;
    // Stops at the first script whose JSON holds an application, skipping blank or unparsable
    // ones. app points into app_holder, which keeps the document alive.
    while (!app && RE2::FindAndConsume(&input, JSONLDPattern(), &ld)) {
      const std::string t = Trim(ld);
      if (t.empty()) continue;
      auto v = base::json::Parse(t);
      if (!v.ok()) continue;
      app_holder = std::move(*v);
      app = FindApplication(*app_holder);
    }
  }

  // Description precedence is the JSON description, then the meta description with entities
  // decoded, then three sentences of the JSON body, then the Summary text.
  d.Description = Text(app, "description");
  if (d.Description.empty()) {
    std::string content;
    if (RE2::PartialMatch(re2::StringPiece(page.data(), page.size()), DescriptionPattern(), &content))
      d.Description = Trim(DecodeCharRefs(content));
  }
  const std::string body = Text(app, "body");
  if (d.Description.empty() && !body.empty()) d.Description = firstSentences(body, 3);
  if (d.Description.empty()) d.Description = LegacySummary(page);

  // Body precedence is the prose div as Markdown, then the JSON body as given, then the whole page
  // converted.
  d.BodyMarkdown = Trim(ProseMarkdown(page));
  if (d.BodyMarkdown.empty()) d.BodyMarkdown = body;
  if (d.BodyMarkdown.empty()) d.BodyMarkdown = HTMLToMarkdown(page);

  d.InstallCommand = Text(app, "installCommand");
  // Both spellings of the key are accepted, camelCase first.
  if (d.InstallCommand.empty()) d.InstallCommand = Text(app, "install_command");
  d.URL = Text(app, "url");
  // Publisher fields are read only when publisher is an object, so a plain-string publisher leaves
  // them empty.
  if (app && app->contains("publisher") && (*app)["publisher"].is_object()) {
    d.PublisherName = Text(&(*app)["publisher"], "name");
    d.PublisherURL = Text(&(*app)["publisher"], "url");
  }
  d.ApplicationCategory = Text(app, "applicationCategory");
  d.OperatingSystem = Text(app, "operatingSystem");
  d.PriceLabel = PriceLabel(app);
  return d;
}

}  // namespace skillsparser
