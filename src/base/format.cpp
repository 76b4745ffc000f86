/*
 * Formats printf-style text from a list of FmtArg values that already carry their kind. Format
 * walks the format string, parses flags, width, precision and verb into a Spec, and hands each
 * argument to FormatOne. FormatOne picks a rendering by the argument's kind and pads it with Pad.
 * Errors met at %w are collected on the side so ErrorfArgs can wrap them as causes, while
 * FormatArgs drops them. A format that does not match its arguments puts %!(...) markers into the
 * output instead of failing. The same file holds Quote, the duration text and parser, and the
 * JSON-style float text behind FormatFloat32 and FormatFloat64.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/utf8.h"

namespace base {
namespace {

// Decides whether Quote copies a code point as it is or escapes it. Controls, the ranges listed
// below and anything past 0x10ffff are unprintable. The (r & 0xfffe) test catches every code point
// whose low 16 bits are fffe or ffff, for example 0x1fffe.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r <= 0xa0 || r == 0xad) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f)) return false;
  if ((r >= 0x205f && r <= 0x206f) || r == 0x3000 || r == 0xfeff) return false;
  if (r >= 0xd800 && r <= 0xdfff) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;  // private use
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  if ((r & 0xfffe) == 0xfffe) return false;  // non-characters
  if (r >= 0xf0000) return false;            // supplementary private use
  if (r >= 0xe0000 && r <= 0xe0fff) return false;
  return r <= 0x10ffff;
}

// Writes exactly the given number of hex digits, most significant first and zero-filled: v=0x7
// with digits=2 gives "07".
void AppendHex(std::string& out, uint64_t v, int digits) {
  static const char* kHex = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (i * 4)) & 0xf]);
}

// width and prec stay -1 when the format gives none, and Pad and the formatters read -1 as "not
// set".
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1, prec = -1;
  char verb = 0;
};

// Width is counted in code points through Utf8Length, not in bytes. '-' wins over zero fill. Zero
// fill applies only to numbers and goes after a leading sign: "-42" at width 6 gives "-00042".
std::string Pad(std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0) return s;
  size_t len = Utf8Length(s);
  if (len >= static_cast<size_t>(sp.width)) return s;
  size_t n = sp.width - len;
  if (sp.minus) return s + std::string(n, ' ');
  if (sp.zero && numeric) {
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.substr(0, sign) + std::string(n, '0') + s.substr(sign);
  }
  return std::string(n, ' ') + s;
}

std::string FormatGeneralFloat(double f, const Spec& sp) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? (sp.plus ? "+Inf" : "+Inf") : "-Inf";
  char buf[64];
  // %v is handled as %g.
  char verb = sp.verb == 'v' ? 'g' : sp.verb;
  // With %g and no precision, to_chars gives the shortest round-trip digits and the exponent is
  // then reshaped. Any other verb, or any precision, goes through snprintf instead.
  if (sp.prec < 0 && (verb == 'g' || verb == 'G')) {
    // Shortest form, as %v prints a float64.
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    std::string s(buf, r.ptr);
    // Go writes exponents with at least two digits: 1e+06, 1e-07.
    auto e = s.find('e');
    if (e != std::string::npos) {
      std::string mant = s.substr(0, e), exp = s.substr(e + 1);
      char sign = '+';
      if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) {
        sign = exp[0];
        exp = exp.substr(1);
      }
      // A one-digit exponent is padded and given a sign, so a mantissa with "e6" becomes "e+06".
      if (exp.size() < 2) exp = "0" + exp;
      // to_chars picks an exponent only when it is shorter; %v uses the
      // exponent form for exponents < -4 || >= 21.
      s = mant + "e" + sign + exp;
    } else {
      // When to_chars chose fixed notation, exp10 = floor(log10|f|) decides whether to switch to
      // scientific form, at 21 and above or below -4.
      int exp10 = f == 0 ? 0 : static_cast<int>(std::floor(std::log10(std::fabs(f))));
      if (exp10 >= 21 || exp10 < -4) {
        auto r2 = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
        std::string t(buf, r2.ptr);
        auto e2 = t.find('e');
        std::string mant = t.substr(0, e2), exp = t.substr(e2 + 1);
        char sign = exp[0];
        exp = exp.substr(1);
        if (exp.size() < 2) exp = "0" + exp;
        s = mant + "e" + sign + exp;
      }
    }
    if (sp.plus && f >= 0) s = "+" + s;
    return s;
  }
  // Builds a C format such as "%+.3f" from the flags. Width is left out because Pad applies it
  // afterwards.
  std::string fmt = "%";
  if (sp.plus) fmt += '+';
  if (sp.prec >= 0) fmt += "." + std::to_string(sp.prec);
  fmt += verb;
  std::snprintf(buf, sizeof buf, fmt.c_str(), f);
  return buf;
}

// Chooses the text by argument kind first and verb second. A verb that a kind does not handle
// falls back to that kind's default text, so %d on a string prints the string.
std::string FormatOne(const Spec& sp, const FmtArg& a) {
  using K = FmtArg::Kind;
  const char v = sp.verb;
  switch (a.kind) {
    case K::kError:
      // %q quotes an error's message and skips padding.
      if (v == 'q') return Quote(a.err.Message());
      return Pad(a.err.Message(), sp, false);
    case K::kType:
      return Pad(a.text, sp, false);
    case K::kDuration:
      // %d prints a duration as raw nanoseconds; other verbs give FormatDuration text such as
      // "1m30s".
      if (v == 'd') return Pad(std::to_string(a.i), sp, true);
      return Pad(FormatDuration(Duration(a.i)), sp, false);
    case K::kBool:
      return Pad(a.b ? "true" : "false", sp, false);
    case K::kChar:
    case K::kInt:
    case K::kUint: {
      // Signed values are split into a sign and a magnitude. Computing 0 - uint64(i) gives the
      // magnitude even for the most negative int64, where negating the signed value would
      // overflow.
      bool neg = a.kind != K::kUint && a.i < 0;
      uint64_t mag = a.kind == K::kUint ? a.u : (neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i));
      // %c, and %v or %s on a char, print the code point as UTF-8.
      if (v == 'c' || (a.kind == K::kChar && (v == 'v' || v == 's'))) {
        std::string s;
        AppendUtf8(s, static_cast<char32_t>(mag));
        return Pad(s, sp, false);
      }
      // %q prints a character in single quotes without escaping or padding.
      if (v == 'q') {
        std::string s;
        AppendUtf8(s, static_cast<char32_t>(mag));
        return "'" + s + "'";
      }
      // Float verbs on an integer reuse the float formatter with the signed value.
      if (v == 'f' || v == 'g' || v == 'e') return Pad(FormatGeneralFloat(neg ? -double(mag) : double(mag), sp), sp, true);
      std::string digits;
      if (v == 'x' || v == 'X') {
        char buf[32];
        std::snprintf(buf, sizeof buf, v == 'x' ? "%llx" : "%llX", static_cast<unsigned long long>(mag));
        digits = buf;
        // The sign is added later, in front of the prefix, so -31 with %#x gives "-0x1f".
        if (sp.sharp) digits = (v == 'x' ? "0x" : "0X") + digits;
      } else if (v == 'o') {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%llo", static_cast<unsigned long long>(mag));
        digits = buf;
      } else if (v == 'b') {
        if (mag == 0) digits = "0";
        // Builds binary digits by prepending the low bit each time: 5 gives "101".
        while (mag) { digits.insert(digits.begin(), char('0' + (mag & 1))); mag >>= 1; }
      } else {
        digits = std::to_string(mag);
      }
      // Precision on an integer is a minimum digit count applied before the sign: %.3d of 7 gives
      // "007".
      if (sp.prec >= 0 && digits.size() < static_cast<size_t>(sp.prec))
        digits = std::string(sp.prec - digits.size(), '0') + digits;
      // '-' takes precedence over '+', and '+' over ' '.
      if (neg) digits = "-" + digits;
      else if (sp.plus) digits = "+" + digits;
      else if (sp.space) digits = " " + digits;
      return Pad(digits, sp, true);
    }
    case K::kFloat:
      // %d on a float truncates toward zero through the int64 cast.
      if (v == 'd') return Pad(std::to_string(static_cast<int64_t>(a.f)), sp, true);
      return Pad(FormatGeneralFloat(a.f, sp), sp, true);
    case K::kString: {
      if (v == 'q') return Pad(Quote(a.text), sp, false);
      // %x on a string hex-encodes each byte, so "hi" gives "6869".
      if (v == 'x' || v == 'X') {
        std::string out;
        static const char* lo = "0123456789abcdef";
        static const char* up = "0123456789ABCDEF";
        for (unsigned char c : a.text) {
          out.push_back((v == 'x' ? lo : up)[c >> 4]);
          out.push_back((v == 'x' ? lo : up)[c & 15]);
        }
        return Pad(out, sp, false);
      }
      std::string s = a.text;
      // Precision cuts a string to that many code points, not bytes.
      if (sp.prec >= 0 && Utf8Length(s) > static_cast<size_t>(sp.prec)) s = Utf8Prefix(s, sp.prec);
      return Pad(s, sp, false);
    }
  }
  return {};
}

// Walks fmt once, copying plain bytes and taking one argument per verb in order. Arguments left
// over are ignored.
std::string Format(std::string_view fmt, const std::vector<FmtArg>& args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // A '%' at the very end writes "%!(NOVERB)" and stops.
    if (++i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      // A '0' after '-' is ignored, since left alignment pads with spaces.
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == '0') sp.zero = !sp.minus;
      else if (f == ' ') sp.space = true;
      else if (f == '#') sp.sharp = true;
      else break;
    }
    // A '*' takes the width or precision from the next argument's i field. Otherwise digits are
    // read, and the value stays -1 when there are none.
    auto read_num = [&](int& dst) {
      if (i < fmt.size() && fmt[i] == '*') {
        if (argi < args.size()) dst = static_cast<int>(args[argi++].i);
        ++i;
        return;
      }
      int n = -1;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') n = (n < 0 ? 0 : n * 10) + (fmt[i++] - '0');
      dst = n;
    };
    read_num(sp.width);
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      read_num(sp.prec);
      // A bare '.' means precision 0, so "%.f" prints no fraction digits.
      if (sp.prec < 0) sp.prec = 0;
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = fmt[i];
    // "%%" uses no argument.
    if (sp.verb == '%') {
      out.push_back('%');
      continue;
    }
    // Running out of arguments writes a marker such as "%!d(MISSING)" instead of failing.
    if (argi >= args.size()) {
      out += "%!";
      out.push_back(sp.verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    // %w records a non-empty error only when the caller collects them, then prints like %v. A
    // non-error argument under %w is simply printed.
    if (sp.verb == 'w') {
      if (a.kind == FmtArg::Kind::kError && wrapped && a.err) wrapped->push_back(a.err);
      sp.verb = 'v';
    }
    out += FormatOne(sp, a);
  }
  return out;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t n = DecodeUtf8(s.substr(i), &r);
    if (n == 0) {  // not UTF-8: show the byte
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintable(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7f) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string FormatArgs(std::string_view fmt, const std::vector<FmtArg>& args) {
  return Format(fmt, args, nullptr);
}

Error ErrorfArgs(std::string_view fmt, const std::vector<FmtArg>& args) {
  std::vector<Error> wrapped;
  std::string text = Format(fmt, args, &wrapped);
  // The collected errors become the result's causes, in the order their %w appeared.
  return Error::Wrapping(std::move(text), std::move(wrapped));
}

namespace {

// Writes v/10^prec with trailing zeros (and a bare point) dropped.
std::string FracText(uint64_t v, int prec) {
  // Left-pads with zeros so at least one integer digit remains. v=1500 with prec=3 gives "1.5";
  // v=5 with prec=3 pads to "0005" and gives "0.005".
  std::string s = std::to_string(v);
  if (prec == 0) return s;
  if (s.size() <= static_cast<size_t>(prec)) s = std::string(prec - s.size() + 1, '0') + s;
  std::string ip = s.substr(0, s.size() - prec), fp = s.substr(s.size() - prec);
  while (!fp.empty() && fp.back() == '0') fp.pop_back();
  return fp.empty() ? ip : ip + "." + fp;
}

}  // namespace

// Below one second, a single unit is chosen by size. From one second up, the value splits into
// hours, minutes and seconds, and minutes are always written once hours appear: 90.5s gives
// "1m30.5s" and 3600s gives "1h0m0s".
std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // The magnitude comes from unsigned negation, which also holds for the most negative value.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string s;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) s = std::to_string(u) + "ns";
    else if (u < 1000000ULL) s = FracText(u, 3) + "\xc2\xb5s";
    else s = FracText(u, 6) + "ms";
  } else {
    uint64_t secs = u / 1000000000ULL, frac = u % 1000000000ULL;
    uint64_t h = secs / 3600, m = (secs / 60) % 60, sec = secs % 60;
    std::string sec_text = FracText(sec * 1000000000ULL + frac, 9) + "s";
    if (h > 0) s = std::to_string(h) + "h" + std::to_string(m) + "m" + sec_text;
    else if (m > 0) s = std::to_string(m) + "m" + sec_text;
    else s = sec_text;
  }
  return neg ? "-" + s : s;
}

// Each pass reads a number (whole part and optional fraction) and a unit, then adds it to a long
// double total: "1.5h" adds 1.5 × 3600e9 = 5.4e12 ns.
Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Errorf("time: invalid duration %s", Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone "0", signed or not, is the only number accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    uint64_t whole = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      // The whole part is capped at 2^63 as digits arrive, so the uint64 cannot wrap.
      if (whole > (1ULL << 63)) return invalid();
      ++i;
      any = true;
    }
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        scale /= 10;
        frac += (s[i] - '0') * scale;
        ++i;
        any = true;
      }
    }
    // A '.' with no digits on either side is invalid.
    if (!any) return invalid();
    size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Errorf("time: missing unit in duration %s", Quote(orig));
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else return Errorf("time: unknown unit %s in duration %s", Quote(unit), Quote(orig));
    total += (static_cast<long double>(whole) + frac) * mult;
    // A total past the int64 maximum is rejected. The sign is applied only at the end.
    if (total > 9.223372036854775807e18L) return invalid();
    s.remove_prefix(u);
  }
  // Rounds to the nearest nanosecond.
  int64_t ns = static_cast<int64_t>(total + 0.5L);
  return Duration(neg ? -ns : ns);
}

namespace {

// JSON's number text: the shortest digits that read back as the same value;
// the exponent form only below 1e-6 or from 1e21, written "1e-7" not "1e-07".
template <class F>
std::string ShortestFloat(F f) {
  // NaN and infinities have no JSON number form and become null.
  if (!std::isfinite(f)) return "null";
  char buf[64];
  double abs = std::fabs(static_cast<double>(f));
  // Zero always takes the fixed form.
  bool exp_form = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, f, exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp_form) {
    auto e = s.find('e');
    // Drops one leading zero of the exponent: "1e-07" becomes "1e-7", while "1e+21" is unchanged.
    if (e != std::string::npos && s.size() > e + 3 && s[e + 2] == '0') s.erase(e + 2, 1);
  }
  return s;
}

}  // namespace

std::string FormatFloat32(float f) { return ShortestFloat(f); }
std::string FormatFloat64(double f) { return ShortestFloat(f); }

}  // namespace base
