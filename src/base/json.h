// JSON for records described once, as a table of fields.
//
// A record declares its fields in wire order:
//
//   struct RunToken {
//     std::string TaskID;
//     int64_t Index = 0;
//     std::string PartID;
//     static constexpr std::string_view kJsonName = "RunToken";
//     static constexpr auto JsonFields() {
//       using base::json::F;
//       return std::tuple{F("taskId", &RunToken::TaskID), F("index", &RunToken::Index),
//                         F("partId", &RunToken::PartID, base::json::kOmitEmpty)};
//     }
//     bool operator==(const RunToken&) const = default;
//   };
//
// and base::json::Marshal / Unmarshal do the rest with the wire rules:
// fields in declared order; kOmitEmpty leaves out "", 0, false, empty lists
// and maps and absent optionals; an empty list or map is otherwise written
// null (kEmptyAsArray writes [] / {}); map keys sorted; unknown keys
// ignored; a value of the wrong JSON type is an error naming the record and
// field; Bytes as standard base64; floats in their shortest round-trip form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace base::json {

// The parsed form; objects keep their keys in the order they were written.
using Value = nlohmann::ordered_json;

enum Flags : unsigned {
  kNone = 0,
  kOmitEmpty = 1,     // left out when empty
  kEmptyAsArray = 2,  // an empty list or map is written [] or {} rather than null
  // For a map: each of its empty list or map values is written [] or {}.
  kEmptyValuesAsArray = 4,
};

// Bytes travel as standard base64 text with padding; empty bytes as null.
struct Bytes {
  std::string data;
  bool empty() const { return data.empty(); }
  bool operator==(const Bytes&) const = default;
};

// Any JSON value kept as its text; empty means absent (written null).
struct RawJSON {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const RawJSON&) const = default;
};

// Streaming writer with the host's encoding rules for strings (control
// characters as \u00XX, U+2028/U+2029 escaped, invalid UTF-8 as U+FFFD) and
// optional escaping of <, > and & as \u003c, \u003e, \u0026.
class Writer {
 public:
  explicit Writer(bool escape_html = false) : escape_html_(escape_html) {}
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Float32(float v);
  void Float64(double v);
  void Bool(bool v);
  void Null();
  // A value that is already JSON text (checked by the caller).
  void Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  bool escape_html() const { return escape_html_; }

 private:
  void Sep();
  std::string out_;
  bool escape_html_;
  std::vector<bool> first_;
  bool after_key_ = false;
};

// Appends s as a JSON string literal.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html);

// How deep outside JSON may nest. Copies, writes and frees of a parsed value
// recurse once per level, so deeper text is refused before it is parsed.
inline constexpr size_t kMaxDepth = 1000;

// Parses JSON text; errors read like "unexpected end of JSON input". Text
// that nests arrays and objects deeper than max_depth is an error ("JSON
// nests deeper than 1000 levels") and is never parsed.
Result<Value> Parse(std::string_view text, size_t max_depth = kMaxDepth);
// True when the text's arrays and objects nest deeper than max_depth (a
// linear scan that skips strings; the text need not be valid JSON).
bool NestsDeeperThan(std::string_view text, size_t max_depth);
// A value's JSON text with the Writer's string rules (compact).
std::string Dump(const Value& v, bool escape_html = false);

// The member key of obj when it is a JSON string; empty when obj is not an
// object or the member is missing or not a string.
std::string StringMember(const Value& obj, std::string_view key);

// The value with the members of every object in it in ascending byte order
// of their keys, as a map is written; arrays keep their order. Parsed
// values keep the order they came in, so a table passed on from another
// service is written this way to read the same whatever that order was.
Value SortedKeys(const Value& v);

// Where a value sits, for error messages: "RunToken.taskId".
struct Where {
  const Where* parent;
  std::string_view name;
  std::string Path() const;
};
Error TypeError(const Value& got, std::string_view want, const Where& where);
// "string", "number", "object", ... as the error texts name JSON kinds.
std::string_view KindName(const Value& v);

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  unsigned flags;
};

template <class R, class M>
constexpr Field<R, M> F(std::string_view key, M R::*member, unsigned flags = kNone) {
  return {key, member, flags};
}

template <class T>
concept Record = requires {
  T::JsonFields();
  T::kJsonName;
};

template <class T, class Enable = void>
struct Codec;

// --- scalars -------------------------------------------------------------

template <>
struct Codec<std::string> {
  static bool Empty(const std::string& v) { return v.empty(); }
  static void Write(Writer& w, const std::string& v, unsigned) { w.String(v); }
  static Error Read(const Value& j, std::string& v, const Where& at) {
    if (j.is_null()) return {};
    if (!j.is_string()) return TypeError(j, "string", at);
    v = j.get_ref<const std::string&>();
    return {};
  }
};

template <>
struct Codec<bool> {
  static bool Empty(bool v) { return !v; }
  static void Write(Writer& w, bool v, unsigned) { w.Bool(v); }
  static Error Read(const Value& j, bool& v, const Where& at) {
    if (j.is_null()) return {};
    if (!j.is_boolean()) return TypeError(j, "bool", at);
    v = j.get<bool>();
    return {};
  }
};

Error IntRangeError(const Value& j, std::string_view type, const Where& at);

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static bool Empty(I v) { return v == 0; }
  static void Write(Writer& w, I v, unsigned) {
    if constexpr (std::is_signed_v<I>) w.Int(v);
    else w.Uint(v);
  }
  static constexpr std::string_view TypeText() {
    if constexpr (std::is_signed_v<I>) return sizeof(I) == 8 ? "int64" : sizeof(I) == 4 ? "int32" : "int";
    else return sizeof(I) == 8 ? "uint64" : sizeof(I) == 4 ? "uint32" : "uint";
  }
  static Error Read(const Value& j, I& v, const Where& at) {
    if (j.is_null()) return {};
    if (j.is_number_unsigned()) {
      auto u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return IntRangeError(j, TypeText(), at);
      v = static_cast<I>(u);
      return {};
    }
    if (j.is_number_integer()) {
      auto s = j.get<int64_t>();
      if constexpr (std::is_unsigned_v<I>) {
        if (s < 0) return IntRangeError(j, TypeText(), at);
      } else {
        if (s < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
            s > static_cast<int64_t>(std::numeric_limits<I>::max()))
          return IntRangeError(j, TypeText(), at);
      }
      v = static_cast<I>(s);
      return {};
    }
    if (j.is_number_float()) return IntRangeError(j, TypeText(), at);
    return TypeError(j, TypeText(), at);
  }
};

template <class Fl>
struct Codec<Fl, std::enable_if_t<std::is_floating_point_v<Fl>>> {
  static bool Empty(Fl v) { return v == 0; }
  static void Write(Writer& w, Fl v, unsigned) {
    if constexpr (sizeof(Fl) == 4) w.Float32(v);
    else w.Float64(static_cast<double>(v));
  }
  static Error Read(const Value& j, Fl& v, const Where& at) {
    if (j.is_null()) return {};
    if (!j.is_number()) return TypeError(j, sizeof(Fl) == 4 ? "float32" : "float64", at);
    v = static_cast<Fl>(j.get<double>());
    return {};
  }
};

template <>
struct Codec<Bytes> {
  static bool Empty(const Bytes& v) { return v.empty(); }
  static void Write(Writer& w, const Bytes& v, unsigned);
  static Error Read(const Value& j, Bytes& v, const Where& at);
};

template <>
struct Codec<RawJSON> {
  static bool Empty(const RawJSON& v) { return v.empty(); }
  static void Write(Writer& w, const RawJSON& v, unsigned);
  static Error Read(const Value& j, RawJSON& v, const Where& at);
};

template <>
struct Codec<Time> {
  static bool Empty(const Time& v) { return v.IsZero(); }
  static void Write(Writer& w, const Time& v, unsigned) { w.String(v.Format()); }
  static Error Read(const Value& j, Time& v, const Where& at);
};

// --- containers ----------------------------------------------------------

template <class E>
struct Codec<std::vector<E>> {
  static bool Empty(const std::vector<E>& v) { return v.empty(); }
  static void Write(Writer& w, const std::vector<E>& v, unsigned flags) {
    if (v.empty() && !(flags & kEmptyAsArray)) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& e : v) Codec<E>::Write(w, e, kNone);
    w.EndArray();
  }
  static Error Read(const Value& j, std::vector<E>& v, const Where& at) {
    if (j.is_null()) {
      v.clear();
      return {};
    }
    if (!j.is_array()) return TypeError(j, "array", at);
    v.clear();
    v.reserve(j.size());
    for (const auto& item : j) {
      E e{};
      if (Error err = Codec<E>::Read(item, e, at)) return err;
      v.push_back(std::move(e));
    }
    return {};
  }
};

template <class E>
struct Codec<std::map<std::string, E>> {
  static bool Empty(const std::map<std::string, E>& v) { return v.empty(); }
  static void Write(Writer& w, const std::map<std::string, E>& v, unsigned flags) {
    if (v.empty() && !(flags & kEmptyAsArray)) {
      w.Null();
      return;
    }
    w.BeginObject();
    for (const auto& [k, e] : v) {  // std::map iterates in byte order: keys sorted
      w.Key(k);
      Codec<E>::Write(w, e, (flags & kEmptyValuesAsArray) ? kEmptyAsArray : kNone);
    }
    w.EndObject();
  }
  static Error Read(const Value& j, std::map<std::string, E>& v, const Where& at) {
    if (j.is_null()) {
      v.clear();
      return {};
    }
    if (!j.is_object()) return TypeError(j, "object", at);
    v.clear();
    for (auto it = j.begin(); it != j.end(); ++it) {
      E e{};
      if (Error err = Codec<E>::Read(it.value(), e, at)) return err;
      v[it.key()] = std::move(e);
    }
    return {};
  }
};

template <class E>
struct Codec<std::optional<E>> {
  static bool Empty(const std::optional<E>& v) { return !v.has_value(); }
  static void Write(Writer& w, const std::optional<E>& v, unsigned flags) {
    if (!v) w.Null();
    else Codec<E>::Write(w, *v, flags);
  }
  static Error Read(const Value& j, std::optional<E>& v, const Where& at) {
    if (j.is_null()) {
      v.reset();
      return {};
    }
    E e{};
    if (Error err = Codec<E>::Read(j, e, at)) return err;
    v = std::move(e);
    return {};
  }
};

// --- records -------------------------------------------------------------

template <Record R>
struct Codec<R> {
  static bool Empty(const R&) { return false; }

  static void Write(Writer& w, const R& r, unsigned) {
    w.BeginObject();
    std::apply([&](const auto&... f) { (WriteField(w, r, f), ...); }, Fields());
    w.EndObject();
  }

  static Error Read(const Value& j, R& r, const Where& at) {
    const Where self = at.name.empty() ? Where{nullptr, R::kJsonName} : at;
    if (j.is_null()) return {};
    if (!j.is_object()) return TypeError(j, "object", self);
    static const auto& index = Index();
    for (auto it = j.begin(); it != j.end(); ++it) {
      auto found = index.find(it.key());
      if (found == index.end()) continue;  // unknown keys are ignored
      Error err;
      Dispatch(found->second, r, it.value(), self, err, std::make_index_sequence<kCount>{});
      if (err) return err;
    }
    return {};
  }

 private:
  using FieldsTuple = decltype(R::JsonFields());
  static constexpr size_t kCount = std::tuple_size_v<FieldsTuple>;
  static const FieldsTuple& Fields() {
    static const FieldsTuple fields = R::JsonFields();
    return fields;
  }
  static const std::unordered_map<std::string_view, size_t>& Index() {
    static const auto index = [] {
      std::unordered_map<std::string_view, size_t> m;
      size_t i = 0;
      std::apply([&](const auto&... f) { ((m.emplace(f.key, i++)), ...); }, Fields());
      return m;
    }();
    return index;
  }
  template <class M>
  static void WriteField(Writer& w, const R& r, const Field<R, M>& f) {
    const M& v = r.*(f.member);
    if ((f.flags & kOmitEmpty) && Codec<M>::Empty(v)) return;
    w.Key(f.key);
    Codec<M>::Write(w, v, f.flags);
  }
  template <size_t... I>
  static void Dispatch(size_t idx, R& r, const Value& v, const Where& self, Error& err, std::index_sequence<I...>) {
    (void)((idx == I ? (ReadField(std::get<I>(Fields()), r, v, self, err), true) : false) || ...);
  }
  template <class M>
  static void ReadField(const Field<R, M>& f, R& r, const Value& v, const Where& self, Error& err) {
    Where at{&self, f.key};
    err = Codec<M>::Read(v, r.*(f.member), at);
  }
};

// --- entry points --------------------------------------------------------

template <class T>
void Write(Writer& w, const T& v) {
  Codec<T>::Write(w, v, kNone);
}

template <class T>
std::string Marshal(const T& v, bool escape_html = false) {
  Writer w(escape_html);
  Codec<T>::Write(w, v, kNone);
  return w.Take();
}

template <class T>
Error FromValue(const Value& j, T& out) {
  Where root{nullptr, ""};
  if constexpr (Record<T>) root.name = T::kJsonName;
  return Codec<T>::Read(j, out, root);
}

template <class T>
Error Unmarshal(std::string_view text, T& out) {
  auto v = Parse(text);
  if (!v.ok()) return v.error();
  return FromValue(*v, out);
}

}  // namespace base::json
