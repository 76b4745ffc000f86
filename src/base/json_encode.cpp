// Encode and EncodeIndent (declared in json.h): sorted keys, escaped markup
// characters and numbers as doubles, the way results and cards are sent.
#include <algorithm>
#include <cmath>
#include <vector>

#include "base/format.h"
#include "base/json_encode.h"

namespace base::json {

namespace {

// Compact output adds nothing here. Indented output adds a line break and two blanks per level, so
// depth 2 gives a newline and four blanks.
void NewLine(std::string& out, bool indent, int depth) {
  if (!indent) return;
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// NaN and both infinities have no JSON form, so they become an error naming which one. Finite
// values take FormatFloat64's text.
Error NumberText(std::string& out, double d) {
  if (!std::isfinite(d))
    return Errorf("json: unsupported value: %s", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
  out += FormatFloat64(d);
  return {};
}

Error EncodeTo(std::string& out, const Value& v, bool indent, int depth) {
  switch (v.type()) {
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return {};
      }
      // Parsed objects keep the order their keys came in, so iterators are collected and sorted by
      // key. The members themselves are not copied.
      std::vector<Value::const_iterator> members;
      members.reserve(v.size());
      for (auto it = v.cbegin(); it != v.cend(); ++it) members.push_back(it);
      // std::string compares like memcmp: byte order.
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
      out.push_back('{');
      for (size_t i = 0; i < members.size(); ++i) {
        if (i) out.push_back(',');
        NewLine(out, indent, depth + 1);
        // Keys and string values always escape <, > and &.
        AppendQuoted(out, members[i].key(), true);
        out.push_back(':');
        if (indent) out.push_back(' ');
        if (Error err = EncodeTo(out, members[i].value(), indent, depth + 1)) return err;
      }
      // The closing brace goes on its own line at the parent's depth. {"a":1} indented reads "{",
      // then "  \"a\": 1", then "}".
      NewLine(out, indent, depth);
      out.push_back('}');
      return {};
    }
    case Value::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return {};
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        NewLine(out, indent, depth + 1);
        if (Error err = EncodeTo(out, e, indent, depth + 1)) return err;
      }
      NewLine(out, indent, depth);
      out.push_back(']');
      return {};
    }
    case Value::value_t::string:
      AppendQuoted(out, v.get_ref<const std::string&>(), true);
      return {};
    case Value::value_t::number_float:
      return NumberText(out, v.get<double>());
    case Value::value_t::number_integer:
      // Integers pass through double, so 9007199254740993 (2^53+1) comes out as 9007199254740992.
      return NumberText(out, static_cast<double>(v.get<int64_t>()));
    case Value::value_t::number_unsigned:
      return NumberText(out, static_cast<double>(v.get<uint64_t>()));
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case Value::value_t::null:
      out += "null";
      return {};
    // This catches any remaining value kind; the error carries the library's type name.
    default:
      return Errorf("json: unsupported type: %s", std::string(v.type_name()));
  }
}

// The first failure anywhere in the tree stops encoding, and the partial text is dropped.
Result<std::string> EncodeWith(const Value& v, bool indent) {
  std::string out;
  if (Error err = EncodeTo(out, v, indent, 0)) return err;
  return out;
}

}  // namespace

Result<std::string> Encode(const Value& v) { return EncodeWith(v, false); }
Result<std::string> EncodeIndent(const Value& v) { return EncodeWith(v, true); }

}  // namespace base::json
