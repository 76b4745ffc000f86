// HTML character references: named ones from a table of the common names
// (the Latin-1 set, typography and a few symbols), decimal and hexadecimal
// ones for any code point. What is not a reference is left as it stands.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/utf8.h"
#include "googlemcp/caller.h"

namespace googlemcp {

namespace {

// Built once on first use as a function-local static. The keys are views of string literals, so
// they stay valid for the whole program.
const std::unordered_map<std::string_view, char32_t>& NamedReferences() {
  static const auto table = [] {
    std::unordered_map<std::string_view, char32_t> m = {
        {"amp", U'&'},        {"lt", U'<'},         {"gt", U'>'},         {"quot", U'"'},
        {"apos", U'\''},      {"OElig", 0x152},     {"oelig", 0x153},     {"Scaron", 0x160},
        {"scaron", 0x161},    {"Yuml", 0x178},      {"fnof", 0x192},      {"circ", 0x2C6},
        {"tilde", 0x2DC},     {"ensp", 0x2002},     {"emsp", 0x2003},     {"thinsp", 0x2009},
        {"zwnj", 0x200C},     {"zwj", 0x200D},      {"lrm", 0x200E},      {"rlm", 0x200F},
        {"ndash", 0x2013},    {"mdash", 0x2014},    {"lsquo", 0x2018},    {"rsquo", 0x2019},
        {"sbquo", 0x201A},    {"ldquo", 0x201C},    {"rdquo", 0x201D},    {"bdquo", 0x201E},
        {"dagger", 0x2020},   {"Dagger", 0x2021},   {"bull", 0x2022},     {"hellip", 0x2026},
        {"permil", 0x2030},   {"prime", 0x2032},    {"Prime", 0x2033},    {"lsaquo", 0x2039},
        {"rsaquo", 0x203A},   {"oline", 0x203E},    {"frasl", 0x2044},    {"euro", 0x20AC},
        {"trade", 0x2122},    {"larr", 0x2190},     {"uarr", 0x2191},     {"rarr", 0x2192},
        {"darr", 0x2193},     {"harr", 0x2194},     {"minus", 0x2212},    {"le", 0x2264},
        {"ge", 0x2265},       {"ne", 0x2260},       {"infin", 0x221E},    {"asymp", 0x2248},
        {"spades", 0x2660},   {"clubs", 0x2663},    {"hearts", 0x2665},   {"diams", 0x2666},
        {"check", 0x2713},    {"star", 0x2606},     {"starf", 0x2605},    {"NewLine", U'\n'},
        {"Tab", U'\t'},
    };
    // U+00A0 to U+00FF in code point order.
    static constexpr std::string_view kLatin1[] = {
        "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",
        "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",
        "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12",
        "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil",
        "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde",
        "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",
        "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",
        "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",
        "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
        "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};
    // Entry i names code point 0xA0+i: "nbsp" (index 0) is U+00A0, "copy" (index 9) is U+00A9, and
    // "yuml" (index 95) is U+00FF. The 96 names cover the range exactly.
    for (size_t i = 0; i < std::size(kLatin1); ++i) m.emplace(kLatin1[i], static_cast<char32_t>(0xA0 + i));
    return m;
  }();
  return table;
}

// What a numeric reference to a C1 control stands for: the Windows-1252
// character HTML reads it as.
char32_t Windows1252(char32_t c) {
  static constexpr char32_t kC1[32] = {
      0x20AC, 0x81,   0x201A, 0x192,  0x201E, 0x2026, 0x2020, 0x2021, 0x2C6,  0x2030, 0x160,
      0x2039, 0x152,  0x8D,   0x17D,  0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x2DC,  0x2122, 0x161,  0x203A, 0x153,  0x9D,   0x17E,  0x178};
  // Only 0x80–0x9F are remapped, via index c−0x80. Every other value passes through unchanged.
  return (c >= 0x80 && c <= 0x9F) ? kC1[c - 0x80] : c;
}

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Decodes the reference at text[i] == '&'; its length, or 0 when there is none.
size_t DecodeOne(std::string_view text, size_t i, std::string& out) {
  size_t j = i + 1;
  if (j < text.size() && text[j] == '#') {
    ++j;
    const bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
    if (hex) ++j;
    const size_t digits_at = j;
    uint64_t code = 0;
    while (j < text.size()) {
      const char c = text[j];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else break;
      // Saturating at 0x110000 on every digit keeps a long digit run from overflowing. Such a
      // value is later out of range and becomes U+FFFD.
      code = std::min<uint64_t>(code * (hex ? 16 : 10) + static_cast<uint64_t>(d), 0x110000);
      ++j;
    }
    // "&#;" or "&#x" with no digits is not a reference. Returning 0 makes the caller copy the '&'
    // literally.
    if (j == digits_at) return 0;
    // The ';' is optional for numeric references: "&#65x" decodes to "A" and leaves "x" as it is.
    if (j < text.size() && text[j] == ';') ++j;
    char32_t r = Windows1252(static_cast<char32_t>(code));
    // Zero, values past U+10FFFF and surrogate halves are replaced by U+FFFD, so AppendUtf8 only
    // receives scalar values.
    if (r == 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
    base::AppendUtf8(out, r);
    return j - i;
  }
  while (j < text.size() && IsAlnum(text[j])) ++j;
  if (j == i + 1) return 0;
  const std::string_view name = text.substr(i + 1, j - i - 1);
  const auto& table = NamedReferences();
  auto it = table.find(name);
  if (it == table.end()) return 0;
  if (j < text.size() && text[j] == ';') {
    ++j;
  } else if (name != "amp" && name != "lt" && name != "gt" && name != "quot" && name != "nbsp") {
    return 0;  // only the oldest names stand without their ";"
  }
  base::AppendUtf8(out, it->second);
  return j - i;
}

}  // namespace

// When no reference is found, the '&' alone is copied and scanning resumes at the next byte. So
// "&&amp;" gives "&&", and already-decoded output is never scanned again.
std::string DecodeEntities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '&') {
      if (size_t n = DecodeOne(text, i, out)) {
        i += n;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace googlemcp
