/*
 * Writes and reads JSON for the codec layer. Writer builds text step by step. Each value call
 * first runs Sep, which places commas using a stack of "first element" flags and an after-key
 * flag, so Begin and End calls must pair up and a Key must come before each object member. Dump
 * renders a parsed Value with the same string escaping and float text as Writer. Parse rejects
 * deep nesting with a quick scan before handing the text to the nlohmann parser, and it rewords
 * that parser's errors. The remaining helpers build field paths from Where chains and the error
 * messages the Codec specialisations return.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>

#include "base/encoding.h"
#include "base/format.h"
#include "base/utf8.h"

namespace base::json {

namespace {

// Bytes written as they are: printable ASCII but the quote and the
// backslash (and <, > and & when markup escaping is on).
struct PlainBytes {
  // Indexed as [escape_html][byte]. Controls and bytes from 0x80 up stay false, so they take the
  // slow path.
  bool plain[2][256] = {};
  constexpr PlainBytes() {
    for (int html = 0; html < 2; ++html)
      for (int c = 0x20; c < 0x80; ++c)
        plain[html][c] = c != '"' && c != '\\' && (!html || (c != '<' && c != '>' && c != '&'));
  }
};
constexpr PlainBytes kPlainBytes;

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  static const char* kHex = "0123456789abcdef";
  const bool* plain = kPlainBytes.plain[escape_html ? 1 : 0];
  out.push_back('"');
  size_t i = 0, start = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (plain[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      start = ++i;
      continue;
    }
    char32_t r;
    size_t n = DecodeUtf8(s.substr(i), &r);
    if (n == 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

// A value right after a key takes no comma. Otherwise every element except the first of the
// innermost container gets one, and with an empty stack (a top-level value) nothing is written.
void Writer::Sep() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::BeginObject() {
  Sep();
  out_.push_back('{');
  first_.push_back(true);
}
void Writer::EndObject() {
  out_.push_back('}');
  first_.pop_back();
}
void Writer::BeginArray() {
  Sep();
  out_.push_back('[');
  first_.push_back(true);
}
void Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
}
void Writer::Key(std::string_view k) {
  Sep();
  AppendQuoted(out_, k, escape_html_);
  out_.push_back(':');
  // after_key_ makes the next value call skip its comma.
  after_key_ = true;
}
void Writer::String(std::string_view s) {
  Sep();
  AppendQuoted(out_, s, escape_html_);
}
void Writer::Int(int64_t v) {
  Sep();
  char buf[24];
  // 24 bytes hold any int64 or uint64 in decimal, which is at most 20 characters.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::Uint(uint64_t v) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::Float32(float v) {
  Sep();
  out_ += FormatFloat32(v);
}
void Writer::Float64(double v) {
  Sep();
  out_ += FormatFloat64(v);
}
void Writer::Bool(bool v) {
  Sep();
  out_ += v ? "true" : "false";
}
void Writer::Null() {
  Sep();
  out_ += "null";
}
// The text is appended unchecked, so the caller must pass valid JSON.
void Writer::Raw(std::string_view json) {
  Sep();
  out_.append(json);
}

namespace {

// Objects, arrays, strings and floats are written here so their escaping and float text match
// Writer. Integers, booleans and null use the library's own dump.
void DumpTo(std::string& out, const Value& v, bool escape_html) {
  switch (v.type()) {
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        AppendQuoted(out, it.key(), escape_html);
        out.push_back(':');
        DumpTo(out, it.value(), escape_html);
      }
      out.push_back('}');
      return;
    }
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        DumpTo(out, e, escape_html);
      }
      out.push_back(']');
      return;
    }
    case Value::value_t::string:
      AppendQuoted(out, v.get_ref<const std::string&>(), escape_html);
      return;
    case Value::value_t::number_float:
      out += FormatFloat64(v.get<double>());
      return;
    default:
      out += v.dump();
  }
}

}  // namespace

std::string Dump(const Value& v, bool escape_html) {
  std::string out;
  DumpTo(out, v, escape_html);
  return out;
}

// Counts brackets outside strings without validating the text, and skips the character after each
// backslash inside a string. A stray closing bracket never takes the depth below zero. With
// max_depth=1, "[1]" passes and "[[1]]" is rejected.
bool NestsDeeperThan(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

Result<Value> Parse(std::string_view text, size_t max_depth) {
  // The scan runs first, so text nested too deeply never reaches the parser.
  if (NestsDeeperThan(text, max_depth)) return Errorf("JSON nests deeper than %d levels", static_cast<int64_t>(max_depth));
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // An error at or past the end of the text, or text made only of whitespace, is reported as
    // truncated input.
    if (e.byte >= text.size() || text.find_first_not_of(" \t\r\n") == std::string_view::npos)
      return Error::New("unexpected end of JSON input");
    // e.byte is taken as one past the offending character, so e.byte 5 names text[4].
    size_t at = e.byte > 0 ? e.byte - 1 : 0;
    return Errorf("invalid character %s at offset %d", Quote(std::string(1, text[at])), static_cast<int64_t>(at));
  } catch (const std::exception& e) {
    return Errorf("invalid JSON: %s", std::string(e.what()));
  }
}

// Walks parent links from the innermost field outward, skipping empty names, then joins them
// outermost first: a root with no name, then "config", then "port", gives "config.port".
std::string Where::Path() const {
  std::vector<std::string_view> parts;
  for (const Where* w = this; w; w = w->parent)
    if (!w->name.empty()) parts.push_back(w->name);
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!out.empty()) out.push_back('.');
    out.append(*it);
  }
  return out;
}

// A non-object, a missing key and a non-string value all give an empty string.
std::string StringMember(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Rebuilds every object by inserting its keys in sorted order, recursing through arrays and
// objects. Scalars are returned as they are.
Value SortedKeys(const Value& v) {
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(SortedKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<const std::string*> keys;
  keys.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  Value out = Value::object();
  for (const std::string* k : keys) out[*k] = SortedKeys(v.at(*k));
  return out;
}

// Any type not listed, including every number kind, reads "number".
std::string_view KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object: return "object";
    case Value::value_t::array: return "array";
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::null: return "null";
    default: return "number";
  }
}

Error TypeError(const Value& got, std::string_view want, const Where& where) {
  return Errorf("json: cannot unmarshal %s into field %s of type %s", KindName(got), where.Path(), want);
}

Error IntRangeError(const Value& j, std::string_view type, const Where& at) {
  return Errorf("json: cannot unmarshal number %s into field %s of type %s", Dump(j), at.Path(), type);
}

// An empty Bytes is written as null, and Read turns null back into empty data, so empty and null
// round-trip alike.
void Codec<Bytes>::Write(Writer& w, const Bytes& v, unsigned) {
  if (v.empty()) w.Null();
  else w.String(Base64Encode(v.data));
}

Error Codec<Bytes>::Read(const Value& j, Bytes& v, const Where& at) {
  if (j.is_null()) {
    v.data.clear();
    return {};
  }
  if (!j.is_string()) return TypeError(j, "[]byte", at);
  auto decoded = Base64Decode(j.get_ref<const std::string&>());
  // The decode error is wrapped with %w so callers can still find it with Is().
  if (!decoded.ok()) return Errorf("json: field %s: %w", at.Path(), decoded.error());
  v.data = std::move(*decoded);
  return {};
}

void Codec<RawJSON>::Write(Writer& w, const RawJSON& v, unsigned) {
  if (v.empty()) w.Null();
  else w.Raw(v.text);
}

Error Codec<RawJSON>::Read(const Value& j, RawJSON& v, const Where&) {
  // Re-dumps the parsed value, so the stored text is Dump's compact form rather than the input's
  // exact bytes.
  v.text = Dump(j);
  return {};
}

Error Codec<Time>::Read(const Value& j, Time& v, const Where& at) {
  // A null leaves the Time unchanged.
  if (j.is_null()) return {};
  if (!j.is_string()) return TypeError(j, "time", at);
  auto t = ParseRFC3339(j.get_ref<const std::string&>());
  if (!t.ok()) return Errorf("json: field %s: %w", at.Path(), t.error());
  v = *t;
  return {};
}

}  // namespace base::json
