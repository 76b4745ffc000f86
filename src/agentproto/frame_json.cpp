/*
 * Parses a frame's JSON text strictly, in one pass, into a base::json::Value, noting the raw span
 * of the outermost object's payload value. Run reads one value and requires only whitespace after
 * it. A depth failure yields kTooDeep; any other refusal yields kRefused, and DecodeJSONFrame then
 * hands the text to the general parser to decide and word the error. Reader keeps a cursor over
 * the text and a flag recording why it stopped.
 */
#include "agentproto/frame_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <unordered_map>

namespace agentproto::internal {
namespace {

using base::json::Value;

class Reader {
 public:
  Reader(std::string_view text, size_t max_depth)
      : p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

  FrameJSON Run() {
    FrameJSON out;
    SkipSpace();
    if (!ReadValue(out.value, 0, &out)) {
      // A nesting failure reports kTooDeep so the caller rejects at once; every other failure is
      // kRefused.
      out.status = too_deep_ ? FrameJSON::Status::kTooDeep : FrameJSON::Status::kRefused;
      return out;
    }
    SkipSpace();
    // Text left after the value, as in "{} x", is refused.
    out.status = p_ == end_ ? FrameJSON::Status::kOk : FrameJSON::Status::kRefused;
    return out;
  }

 private:
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool Literal(std::string_view word) {
    // The length is checked first so that the comparison never reads past end_.
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // top is set only for the outermost value, which is where the envelope's
  // keys live.
  bool ReadValue(Value& out, size_t depth, FrameJSON* top) {
    // Empty input, or a value missing after a colon or comma, fails here.
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        // Depth counts containers: the outer object is depth 1, so with max_depth 2, {"a":[1]}
        // passes and {"a":[[1]]} is too deep.
        return ReadObject(out, depth + 1, top);
      case '[':
        return ReadArray(out, depth + 1);
      case '"': {
        std::string s;
        if (!ReadString(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        out = true;
        // out is set before the literal is checked; a failed check refuses the whole read anyway.
        return Literal("true");
      case 'f':
        out = false;
        return Literal("false");
      case 'n':
        out = nullptr;
        return Literal("null");
      default:
        // Any other first character is tried as a number, and a stray character fails there.
        return ReadNumber(out);
    }
  }

  bool ReadObject(Value& out, size_t depth, FrameJSON* top) {
    if (depth > max_depth_) {
      too_deep_ = true;
      return false;
    }
    ++p_;  // {
    out = Value::object();
    // Members are kept in a sequence (emplace_back, begin() + i), so key order follows the text.
    auto& members = out.get_ref<Value::object_t&>();
    members.reserve(8);
    SkipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    std::string key;
    // Finds a repeated key; hashed once the object is large, so a frame
    // with very many keys costs linear time rather than quadratic.
    constexpr size_t kScanLimit = 16;
    std::unordered_map<std::string, size_t> index;
    while (true) {
      if (p_ == end_ || *p_ != '"') return false;
      key.clear();
      if (!ReadString(key)) return false;
      SkipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      SkipSpace();
      // A repeated key keeps its first place and takes the last value, as
      // the general parser does.
      Value* slot = nullptr;
      // Below 16 members, a linear scan finds the key. Keys are never stored twice, so there is at
      // most one match.
      if (members.size() < kScanLimit) {
        for (auto& [k, v] : members)
          if (k == key) slot = &v;
      } else {
        // The index is built lazily, the first time a key is looked up with 16 or more members,
        // and then kept in step with each new key.
        if (index.empty())
          for (size_t i = 0; i < members.size(); ++i) index.emplace((members.begin() + static_cast<std::ptrdiff_t>(i))->first, i);
        // Positions rather than pointers are stored, because emplace_back may reallocate members.
        if (auto it = index.find(key); it != index.end()) slot = &(members.begin() + static_cast<std::ptrdiff_t>(it->second))->second;
      }
      if (!slot) {
        // A new key is appended with a null value that ReadValue then fills in place.
        slot = &members.emplace_back(key, nullptr).second;
        if (!index.empty()) index.emplace(key, members.size() - 1);
      }
      const char* start = p_;
      // Nested values pass depth unchanged, because ReadObject and ReadArray add one on entry.
      if (!ReadValue(*slot, depth, nullptr)) return false;
      // Only the outermost object records payload text. A repeated payload key overwrites the
      // span, matching the last-value rule.
      if (top && key == "payload") {
        top->has_payload = true;
        // The span runs from the value's first character to just past its end, so surrounding
        // whitespace is excluded.
        top->payload = std::string_view(start, static_cast<size_t>(p_ - start));
      }
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        SkipSpace();
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      return true;
    }
  }

  bool ReadArray(Value& out, size_t depth) {
    if (depth > max_depth_) {
      too_deep_ = true;
      return false;
    }
    ++p_;  // [
    out = Value::array();
    auto& items = out.get_ref<Value::array_t&>();
    SkipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    while (true) {
      // Each element is appended first and then parsed in place.
      items.emplace_back();
      if (!ReadValue(items.back(), depth, nullptr)) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        SkipSpace();
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      return true;
    }
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool Read4Hex(uint32_t& cp) {
    // Fewer than four characters left fails, and the cursor is not moved.
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      int h = Hex(p_[i]);
      if (h < 0) return false;
      cp = cp << 4 | static_cast<uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  // Encodes one code point as UTF-8; for example, U+00E9 gives 0xC0|3 = 0xC3, then 0x80|0x29 =
  // 0xA9.
  static void AppendUtf8(std::string& s, uint32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xc0 | cp >> 6));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xe0 | cp >> 12));
      s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      s.push_back(static_cast<char>(0xf0 | cp >> 18));
      s.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3f)));
      s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }

  // Length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong
  // forms, no surrogates, nothing above U+10FFFF), or 0.
  size_t Utf8Length(const unsigned char* p) const {
    // avail bounds every continuation check, so a sequence cut off at the end of the text gives 0.
    const auto avail = static_cast<size_t>(reinterpret_cast<const unsigned char*>(end_) - p);
    auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
      return i < avail && p[i] >= lo && p[i] <= hi;
    };
    const unsigned char c = p[0];
    if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
    // The second-byte range is narrowed for E0 and F0 to exclude overlong forms, for ED to exclude
    // surrogates, and for F4 to exclude anything above U+10FFFF.
    if (c == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
    if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
    if (c == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xf1 && c <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  bool ReadString(std::string& out) {
    ++p_;  // opening quote
    while (true) {
      // Plain runs are appended in one call rather than byte by byte.
      const char* run = p_;
      while (p_ < end_) {
        const auto c = static_cast<unsigned char>(*p_);
        // A raw control character below 0x20 stops the run and is then refused below.
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++p_;
          continue;
        }
        size_t n = Utf8Length(reinterpret_cast<const unsigned char*>(p_));
        if (n == 0) return false;
        p_ += n;
      }
      out.append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '"') return true;
      if (c != '\\') return false;  // a control character
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp;
          if (!Read4Hex(cp)) return false;
          if (cp >= 0xdc00 && cp <= 0xdfff) return false;  // a lone low surrogate
          if (cp >= 0xd800 && cp <= 0xdbff) {
            uint32_t low;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!Read4Hex(low) || low < 0xdc00 || low > 0xdfff) return false;
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  bool ReadNumber(Value& out) {
    const char* start = p_;
    bool negative = false, integral = true;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_ || !Digit(*p_)) return false;
    // A leading zero takes no more digits, so "012" leaves "1" unread and the caller refuses it.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && Digit(*p_)) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ < end_ && Digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ < end_ && Digit(*p_)) ++p_;
    }
    // Integers keep the general parser's kinds: unsigned when not negative,
    // signed when negative, and a float when they do not fit 64 bits.
    if (integral) {
      if (negative) {
        int64_t v;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          out = v;
          return true;
        }
      } else {
        // A value like 18446744073709551616 overflows uint64, so from_chars fails and the value
        // falls through to the double path.
        uint64_t v;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          out = v;
          return true;
        }
      }
    }
    double d;
    // from_chars reports values such as 1e400 or 1e-400 as out of range, and these reach the
    // strtod_l fallback.
    auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc() && r.ptr == p_) {
      out = d;
      return true;
    }
    // Out of range: too small reads as strtod reads it (zero, as the
    // general parser gives); too large is left to the general parser, which
    // refuses it. Read in the C locale whatever the process's locale is.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    // strtod_l needs a NUL-terminated string, so the span is copied.
    std::string copy(start, p_);
    d = strtod_l(copy.c_str(), nullptr, c_locale);
    if (!std::isfinite(d)) return false;
    out = d;
    return true;
  }

  const char* p_;
  const char* end_;
  size_t max_depth_;
  // ReadObject and ReadArray set too_deep_, which lets Run tell a depth failure from any other.
  bool too_deep_ = false;
};

}  // namespace

// Each call builds a fresh Reader, so no parse state is shared between frames or threads.
FrameJSON ReadFrameJSON(std::string_view text, size_t max_depth) { return Reader(text, max_depth).Run(); }

}  // namespace agentproto::internal
