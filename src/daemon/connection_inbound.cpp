// The reader's side of one message. A frame begins with its wire byte; a
// device event is a plain JSON object whose "event" text begins with
// "device:". Each message is read once: a device event is recognised by a
// single validating pass over its text that keeps "data" as the sender
// wrote it, and anything else goes straight to the frame decoder.
#include <cmath>
#include <cstdlib>
#include <string>

#include "agentproto/codec.h"
#include "base/json.h"
#include "base/utf8.h"
#include "daemon/connection.h"
#include "daemon/daemon.h"
#include "daemon/dispatch.h"
#include "observability/logger.h"

namespace corund::daemon {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A strict JSON reader that only checks and skips: it accepts exactly what
// the general parser accepts (UTF-8 and surrogate pairs checked, numbers
// that overflow a double refused) without building anything. Containers are
// tracked on a stack of their own, so deep nesting costs memory, not the
// call stack.
class Skipper {
 public:
  explicit Skipper(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  const char* pos() const { return p_; }
  bool AtEnd() const { return p_ == end_; }

  void SkipBlanks() {
    while (p_ < end_ && IsBlank(*p_)) ++p_;
  }

  bool Take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool Peek(char c) const { return p_ < end_ && *p_ == c; }

  // A string at the current position; `raw` is its text between the quotes,
  // `escaped` says whether that text holds escapes.
  bool String(std::string_view* raw, bool* escaped) {
    if (!Take('"')) return false;
    const char* start = p_;
    bool any_escape = false;
    while (p_ < end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (raw) *raw = std::string_view(start, static_cast<size_t>(p_ - start));
        if (escaped) *escaped = any_escape;
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        any_escape = true;
        if (!Escape()) return false;
        continue;
      }
      if (c < 0x80) {
        ++p_;
        continue;
      }
      char32_t r;
      const size_t n = base::DecodeUtf8(std::string_view(p_, static_cast<size_t>(end_ - p_)), &r);
      if (n == 0) return false;
      p_ += n;
    }
    return false;
  }

  // One whole value of any kind.
  bool Value() {
    std::string open;  // the closing character of every container we are in
    for (;;) {
      SkipBlanks();
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
          ++p_;
          SkipBlanks();
          if (Take('}')) break;
          open.push_back('}');
          if (!MemberName()) return false;
          continue;
        case '[':
          ++p_;
          SkipBlanks();
          if (Take(']')) break;
          open.push_back(']');
          continue;
        case '"':
          if (!String(nullptr, nullptr)) return false;
          break;
        case 't':
          if (!Word("true")) return false;
          break;
        case 'f':
          if (!Word("false")) return false;
          break;
        case 'n':
          if (!Word("null")) return false;
          break;
        default:
          if (!Number()) return false;
          break;
      }
      // A value ended: close what it ends, or go on to the next element.
      for (;;) {
        if (open.empty()) return true;
        SkipBlanks();
        if (Take(',')) {
          if (open.back() == '}' && !MemberName()) return false;
          break;
        }
        if (!Take(open.back())) return false;
        open.pop_back();
      }
    }
  }

 private:
  bool Word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  bool MemberName() {
    SkipBlanks();
    if (!String(nullptr, nullptr)) return false;
    SkipBlanks();
    return Take(':');
  }

  bool Hex4(unsigned* out) {
    if (end_ - p_ < 4) return false;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = HexDigit(p_[i]);
      if (h < 0) return false;
      v = v * 16 + static_cast<unsigned>(h);
    }
    p_ += 4;
    *out = v;
    return true;
  }

  bool Escape() {
    ++p_;  // the backslash
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        return true;
      case 'u': {
        unsigned u = 0;
        if (!Hex4(&u)) return false;
        if (u >= 0xDC00 && u <= 0xDFFF) return false;  // a low half alone
        if (u < 0xD800 || u > 0xDBFF) return true;
        // A high half must be followed by its low half.
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
        p_ += 2;
        unsigned low = 0;
        return Hex4(&low) && low >= 0xDC00 && low <= 0xDFFF;
      }
      default:
        return false;
    }
  }

  bool Digits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > start;
  }

  bool Number() {
    const char* start = p_;
    Take('-');
    if (Take('0')) {
    } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      Digits();
    } else {
      return false;
    }
    bool as_float = false;
    if (Take('.')) {
      as_float = true;
      if (!Digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      as_float = true;
      ++p_;
      if (!Take('+')) Take('-');
      if (!Digits()) return false;
    }
    // A number past what a double holds is refused by the general parser;
    // only long integers and floats can be.
    const size_t len = static_cast<size_t>(p_ - start);
    if (as_float || len > 18) {
      const std::string token(start, len);
      if (!std::isfinite(std::strtod(token.c_str(), nullptr))) return false;
    }
    return true;
  }

  const char* p_;
  const char* end_;
};

// The text of a string token's contents with its escapes undone.
std::string Unescaped(std::string_view raw, bool escaped) {
  if (!escaped) return std::string(raw);
  auto v = base::json::Parse("\"" + std::string(raw) + "\"");
  return v.ok() && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

std::optional<DeviceEvent> ReadDeviceEvent(std::string_view message) {
  Skipper s(message);
  s.SkipBlanks();
  if (!s.Take('{')) return std::nullopt;
  // A repeated member counts with its last value, as in the general parser.
  bool event_is_text = false;
  std::string event;
  // Absent stays absent (empty), so that a handler can tell it from null:
  // a file request without data is no request at all.
  std::string_view data;
  s.SkipBlanks();
  if (!s.Take('}')) {
    for (;;) {
      s.SkipBlanks();
      std::string_view key_raw;
      bool key_escaped = false;
      if (!s.String(&key_raw, &key_escaped)) return std::nullopt;
      const std::string key = Unescaped(key_raw, key_escaped);
      s.SkipBlanks();
      if (!s.Take(':')) return std::nullopt;
      s.SkipBlanks();
      const char* value_start = s.pos();
      if (key == "event") {
        event_is_text = s.Peek('"');
        if (event_is_text) {
          std::string_view raw;
          bool escaped = false;
          if (!s.String(&raw, &escaped)) return std::nullopt;
          event = Unescaped(raw, escaped);
        } else if (!s.Value()) {
          return std::nullopt;
        }
      } else {
        if (!s.Value()) return std::nullopt;
        if (key == "data") data = std::string_view(value_start, static_cast<size_t>(s.pos() - value_start));
      }
      s.SkipBlanks();
      if (s.Take(',')) continue;
      if (s.Take('}')) break;
      return std::nullopt;
    }
  }
  s.SkipBlanks();
  if (!s.AtEnd()) return std::nullopt;
  if (!event_is_text || !event.starts_with("device:")) return std::nullopt;
  return DeviceEvent{std::move(event), data};
}

InboundMessage ReadInbound(std::string_view message) {
  InboundMessage in;
  // Only a plain JSON object can be a device event; a frame begins with its
  // wire byte, never with a blank or a brace.
  size_t first = 0;
  while (first < message.size() && IsBlank(message[first])) ++first;
  if (first < message.size() && message[first] == '{') {
    if (auto ev = ReadDeviceEvent(message)) {
      in.device = std::move(ev);
      return in;
    }
  }
  agentproto::Message meta;
  auto payload = agentproto::UnmarshalFrameWithMeta(message, meta);
  if (!payload.ok()) {
    in.err = payload.error();
    return in;
  }
  in.frame = std::shared_ptr<const agentproto::Typed>(std::move(*payload));
  return in;
}

bool HandleInbound(Daemon& d, const HostConnPtr& conn, const std::string& message) {
  InboundMessage in = ReadInbound(message);
  if (in.device) return dispatchDeviceFrame(d, conn, in.device->name, std::string(in.device->data));
  if (in.err) {
    d.Log()->Error("inbound frame decode failed", {{"err", in.err}});
    return true;
  }
  return dispatchFrame(d, conn, std::move(in.frame));
}

}  // namespace corund::daemon
