/*
 * Encodes and decodes a compact binary form of three frequent run frames: one type-tag byte, then
 * a MessagePack map. Encoding walks each record's JSON field table through PackWriter, so the
 * keys, their order and the omit rules match the JSON form. Decoding parses the map into a JSON
 * value with nlohmann's MessagePack reader under a depth cap, then fills the record with
 * base::json::FromValue. RunToken and RunToolCall pass through the internal short structs;
 * RunFinish uses its own record with RunID cleared both ways. Any other type is refused with
 * ErrUnknownType, and the error text points the caller back to JSON.
 */
#include "agentproto/msgpack.h"

#include <bit>
#include <cstdint>

#include "agentproto/errors.h"
#include "agentproto/run.h"
#include "base/format.h"

namespace agentproto {
namespace internal {

// A tool's input or output JSON text carried as a MessagePack binary
// string. Empty means absent.
struct JsonRawBytes {
  // Raw bytes held in a std::string; no check is made that they are valid JSON text.
  std::string data;
  bool empty() const { return data.empty(); }
  bool operator==(const JsonRawBytes&) const = default;
};

// The short-form maps, keys in encoding order. RunFinish and its rate-limit
// windows use the keys and omit rules of their JSON records, so those
// records are reused.
struct MsgpackRunToken {
  std::string TaskID;
  std::string Delta;
  int64_t Index = 0;
  static constexpr std::string_view kJsonName = "RunToken";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = MsgpackRunToken;
    return std::tuple{F("taskId", &R::TaskID), F("delta", &R::Delta), F("index", &R::Index)};
  }
};

struct MsgpackRunToolCall {
  std::string TaskID;
  std::string Name;
  JsonRawBytes Input;
  JsonRawBytes Output;
  std::string Status;
  static constexpr std::string_view kJsonName = "RunToolCall";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    using R = MsgpackRunToolCall;
    return std::tuple{F("taskId", &R::TaskID), F("name", &R::Name), F("input", &R::Input, kOmitEmpty),
                      F("output", &R::Output, kOmitEmpty), F("status", &R::Status)};
  }
};

}  // namespace internal
}  // namespace agentproto

namespace base::json {

// Decoding copies the bytes of a binary (or text) string; null is absent.
template <>
struct Codec<agentproto::internal::JsonRawBytes> {
  // Ties kOmitEmpty to an empty byte string, so an empty input or output drops its key entirely.
  static bool Empty(const agentproto::internal::JsonRawBytes& v) { return v.empty(); }
  // Accepts null, a binary value, or a text string; any other JSON type yields a type error naming
  // []byte.
  static Error Read(const Value& j, agentproto::internal::JsonRawBytes& v, const Where& at) {
    if (j.is_null()) {
      v.data.clear();
      return {};
    }
    if (j.is_binary()) {
      const auto& bin = j.get_binary();
      v.data.assign(bin.begin(), bin.end());
      return {};
    }
    if (j.is_string()) {
      // A text string is copied as is, so a payload packed as str rather than bin still decodes.
      v.data = j.get_ref<const std::string&>();
      return {};
    }
    return TypeError(j, "[]byte", at);
  }
};

}  // namespace base::json

namespace agentproto {
namespace {

using internal::JsonRawBytes;

// --- encoding: a small MessagePack writer driven by the field tables ----

class PackWriter {
 public:
  // Nil writes the single MessagePack nil byte; JsonRawBytes and std::optional use it for absent
  // values.
  void Nil() { out_.push_back(static_cast<char>(0xc0)); }
  // Writes the smallest MessagePack integer form that holds v. Non-negative values go through
  // Uint. For example, -5 fits the one-byte negative form, and -100 takes the int8 form.
  void Int(int64_t v) {
    if (v >= 0) {
      Uint(static_cast<uint64_t>(v));
    } else if (v >= -32) {
      // For -32 through -1 the byte is v itself as a two's-complement int8, for example -5 gives
      // 0xfb.
      out_.push_back(static_cast<char>(static_cast<int8_t>(v)));
    } else if (v >= INT8_MIN) {
      // The comma operator writes the marker byte before the payload; -100 becomes 0xd0 0x9c.
      Byte(0xd0), Be(static_cast<uint8_t>(v), 1);
    } else if (v >= INT16_MIN) {
      Byte(0xd1), Be(static_cast<uint16_t>(v), 2);
    } else if (v >= INT32_MIN) {
      Byte(0xd2), Be(static_cast<uint32_t>(v), 4);
    } else {
      Byte(0xd3), Be(static_cast<uint64_t>(v), 8);
    }
  }
  // Picks the smallest unsigned form. For example, 100 is one byte, 200 becomes 0xcc 0xc8, and
  // 70000 takes the 0xce marker plus four bytes.
  void Uint(uint64_t v) {
    if (v < 128) Byte(static_cast<uint8_t>(v));
    else if (v <= UINT8_MAX) Byte(0xcc), Be(v, 1);
    else if (v <= UINT16_MAX) Byte(0xcd), Be(v, 2);
    else if (v <= UINT32_MAX) Byte(0xce), Be(v, 4);
    else Byte(0xcf), Be(v, 8);
  }
  // Always the nine-byte float64 form with the IEEE bit pattern written big-endian; values are
  // never narrowed to float32.
  void Float64(double v) {
    Byte(0xcb);
    Be(std::bit_cast<uint64_t>(v), 8);
  }
  // A length under 32 fits in the header byte, so a five-byte string starts with 0xa5. A 40-byte
  // string gets 0xd9 0x28 before its bytes.
  void Str(std::string_view s) {
    size_t n = s.size();
    if (n < 32) Byte(0xa0 | static_cast<uint8_t>(n));
    else if (n <= UINT8_MAX) Byte(0xd9), Be(n, 1);
    else if (n <= UINT16_MAX) Byte(0xda), Be(n, 2);
    else Byte(0xdb), Be(n, 4);
    out_.append(s);
  }
  // Binary has no one-byte form, so even an empty payload costs the marker and a length byte.
  void Bin(std::string_view b) {
    size_t n = b.size();
    if (n <= UINT8_MAX) Byte(0xc4), Be(n, 1);
    else if (n <= UINT16_MAX) Byte(0xc5), Be(n, 2);
    else Byte(0xc6), Be(n, 4);
    out_.append(b);
  }
  // Arrays and maps of up to 15 elements fit in one header byte; larger counts use a 16- or 32-bit
  // count.
  void ArrayHeader(size_t n) { Header(n, 0x90, 0xdc, 0xdd); }
  void MapHeader(size_t n) { Header(n, 0x80, 0xde, 0xdf); }
  // Writes a raw byte that is not a MessagePack value, so it must come first; UnmarshalMsgpack
  // strips it before parsing.
  void Tag(char tag) { out_.push_back(tag); }
  // Moves the buffer out, so call it once after everything is written.
  std::string Take() { return std::move(out_); }

 private:
  // For example, n = 20 is too big for the fix form, so the writer emits the 16-bit marker then
  // 0x00 0x14.
  void Header(size_t n, uint8_t fix, uint8_t b16, uint8_t b32) {
    if (n < 16) Byte(fix | static_cast<uint8_t>(n));
    else if (n <= UINT16_MAX) Byte(b16), Be(n, 2);
    else Byte(b32), Be(n, 4);
  }
  void Byte(uint8_t b) { out_.push_back(static_cast<char>(b)); }
  // Writes the low bytes of v most significant first; bytes must be between 1 and 8.
  void Be(uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  std::string out_;
};

// Left undefined, so a field type without a specialization below fails to compile instead of being
// packed wrongly.
template <class T>
struct Pack;

template <>
struct Pack<std::string> {
  static void Write(PackWriter& w, const std::string& v) { w.Str(v); }
};
template <>
struct Pack<int64_t> {
  static void Write(PackWriter& w, int64_t v) { w.Int(v); }
};
template <>
struct Pack<double> {
  static void Write(PackWriter& w, double v) { w.Float64(v); }
};
template <>
struct Pack<JsonRawBytes> {
  // An empty value becomes nil. Under kOmitEmpty the field is skipped before this point, so nil
  // appears only for fields without that flag.
  static void Write(PackWriter& w, const JsonRawBytes& v) {
    if (v.empty()) w.Nil();
    else w.Bin(v.data);
  }
};
template <class E>
struct Pack<std::optional<E>> {
  static void Write(PackWriter& w, const std::optional<E>& v) {
    // std::nullopt becomes nil; a held value is packed as its element type.
    if (!v) w.Nil();
    else Pack<E>::Write(w, *v);
  }
};
template <class E>
struct Pack<std::vector<E>> {
  static void Write(PackWriter& w, const std::vector<E>& v) {
    // Writes the element count first, then each element with its own Pack.
    w.ArrayHeader(v.size());
    for (const auto& e : v) Pack<E>::Write(w, e);
  }
};
template <base::json::Record R>
struct Pack<R> {
  // Covers any type satisfying base::json::Record, that is, the structs with a JsonFields table.
  static void Write(PackWriter& w, const R& r) {
    constexpr auto fields = R::JsonFields();
    size_t n = 0;
    // First pass counts the fields that will be written, because the map header needs its count
    // before any entry.
    std::apply([&](const auto&... f) { ((n += Written(r, f) ? 1 : 0), ...); }, fields);
    w.MapHeader(n);
    std::apply([&](const auto&... f) { (WriteField(w, r, f), ...); }, fields);
  }
  // Both passes use this one predicate, so the header count always equals the number of entries
  // written.
  template <class M>
  static bool Written(const R& r, const base::json::Field<R, M>& f) {
    return !(f.flags & base::json::kOmitEmpty) || !base::json::Codec<M>::Empty(r.*(f.member));
  }
  template <class M>
  static void WriteField(PackWriter& w, const R& r, const base::json::Field<R, M>& f) {
    if (!Written(r, f)) return;
    // The key is packed as a MessagePack string from the field table's JSON name.
    w.Str(f.key);
    Pack<M>::Write(w, r.*(f.member));
  }
};

// Produces one whole frame: the tag byte followed by the packed map of s.
template <class Short>
std::string PackShort(char tag, const Short& s) {
  PackWriter w;
  w.Tag(tag);
  Pack<Short>::Write(w, s);
  return w.Take();
}

// --- decoding: nlohmann's reader under a nesting limit ------------------

// nlohmann's MessagePack reader recurses once per nesting level; stopping
// at the SAX callbacks keeps a hostile frame from exhausting the stack.
class BoundedDom {
 public:
  using Value = base::json::Value;
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;
  // Parsing stops on the 65th nested level; 64 levels still parse.
  static constexpr size_t kMaxDepth = 64;

  // allow_exceptions makes the DOM builder throw on a parse error, and ReadMap catches it.
  explicit BoundedDom(Value& root) : dom_(root, /*allow_exceptions=*/true) {}
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return Enter() && dom_.start_object(n); }
  bool key(string_t& k) { return dom_.key(k); }
  // Depth is decremented before forwarding, so it tracks the current nesting exactly when
  // containers close.
  bool end_object() { return --depth_, dom_.end_object(); }
  bool start_array(std::size_t n) { return Enter() && dom_.start_array(n); }
  bool end_array() { return --depth_, dom_.end_array(); }
  bool parse_error(std::size_t pos, const std::string& tok, const nlohmann::detail::exception& ex) {
    return dom_.parse_error(pos, tok, ex);
  }
  bool too_deep() const { return too_deep_; }

 private:
  // Once the limit is crossed the flag stays set, so every later container start also fails.
  bool Enter() {
    if (++depth_ > kMaxDepth) too_deep_ = true;
    return !too_deep_;
  }
  nlohmann::detail::json_sax_dom_parser<Value> dom_;
  size_t depth_ = 0;
  bool too_deep_ = false;
};

// strict makes trailing bytes after the map an error. too_deep is checked before ok because a
// refused callback also makes ok false, and the depth message is the more specific one.
base::Result<base::json::Value> ReadMap(std::string_view data) {
  base::json::Value v;
  BoundedDom sax(v);
  try {
    bool ok = base::json::Value::sax_parse(data.begin(), data.end(), &sax, base::json::Value::input_format_t::msgpack,
                                           /*strict=*/true);
    if (sax.too_deep()) return base::Error::New("msgpack: exceeded max depth");
    if (!ok) return base::Error::New("msgpack: invalid data");
  } catch (const std::exception& e) {
    // Exceptions thrown by nlohmann, including the parse errors raised by the DOM builder, become
    // an error value here.
    return base::Errorf("msgpack: %s", std::string(e.what()));
  }
  return v;
}

// Parses the map, then hands the resulting value to base::json::FromValue to fill out, passing
// back either step's error.
template <class Short>
base::Error DecodeShort(std::string_view data, Short& out) {
  auto v = ReadMap(data);
  if (!v.ok()) return v.error();
  return base::json::FromValue(*v, out);
}

}  // namespace

// Tries RunToken, RunFinish and RunToolCall in turn and packs the first that matches.
base::Result<std::string> MarshalMsgpack(const Typed& payload) {
  if (const auto* t = As<RunToken>(payload)) {
    return PackShort(kTagRunToken, internal::MsgpackRunToken{t->TaskID, t->Delta, t->Index});
  }
  if (const auto* f = As<RunFinish>(payload)) {
    // The short form is the record's own field table less runId, which the
    // table leaves out when it is empty.
    RunFinish short_form = *f;
    // Works on a copy, so the caller's frame keeps its RunID while the packed form loses the key.
    short_form.RunID.clear();
    return PackShort(kTagRunFinish, short_form);
  }
  if (const auto* c = As<RunToolCall>(payload)) {
    // The tool input and output texts are wrapped in JsonRawBytes, so they are sent as binary
    // strings, or dropped when empty.
    return PackShort(kTagRunToolCall, internal::MsgpackRunToolCall{c->TaskID, c->Name, {c->Input.text},
                                                                   {c->Output.text}, c->Status});
  }
  // Any other record fails with ErrUnknownType and its record name.
  return base::Errorf("%w: %T (msgpack codec covers RunToken, RunFinish, RunToolCall only; fall back to JSON)",
                      ErrUnknownType(), base::TypeName{payload.RecordName()});
}

base::Result<std::unique_ptr<Typed>> UnmarshalMsgpack(std::string_view data) {
  // A frame needs the tag byte plus at least one byte of map, so a one-byte frame is rejected here
  // before any parsing.
  if (data.size() < 2)
    return base::Errorf("%w: msgpack frame too short (%d bytes; need ≥2 for tag + payload)", ErrMalformedFrame(),
                        static_cast<int64_t>(data.size()));
  const char tag = data[0];
  // Everything after the tag must be exactly one map; strict parsing in ReadMap rejects extra
  // bytes.
  const std::string_view map = data.substr(1);
  switch (tag) {
    case 0x00:
      return base::Errorf("%w: type tag 0x00 (reserved/sentinel; never produced)", ErrMalformedFrame());
    case kTagRunToken: {
      internal::MsgpackRunToken s;
      if (base::Error err = DecodeShort(map, s))
        return base::Errorf("%w: decode RunToken payload: %w", ErrMalformedFrame(), err);
      auto t = std::make_unique<RunToken>();
      t->TaskID = std::move(s.TaskID);
      t->Delta = std::move(s.Delta);
      t->Index = s.Index;
      return std::unique_ptr<Typed>(std::move(t));
    }
    case kTagRunFinish: {
      auto f = std::make_unique<RunFinish>();
      if (base::Error err = DecodeShort(map, *f))
        return base::Errorf("%w: decode RunFinish payload: %w", ErrMalformedFrame(), err);
      f->RunID.clear();  // not part of the short form, whatever the map holds
      return std::unique_ptr<Typed>(std::move(f));
    }
    case kTagRunToolCall: {
      internal::MsgpackRunToolCall s;
      if (base::Error err = DecodeShort(map, s))
        return base::Errorf("%w: decode RunToolCall payload: %w", ErrMalformedFrame(), err);
      auto c = std::make_unique<RunToolCall>();
      c->TaskID = std::move(s.TaskID);
      c->Name = std::move(s.Name);
      // A nil or missing input or output decodes to empty text.
      c->Input.text = std::move(s.Input.data);
      c->Output.text = std::move(s.Output.data);
      c->Status = std::move(s.Status);
      return std::unique_ptr<Typed>(std::move(c));
    }
    default:
      // The cast to uint8_t makes a tag with its high bit set print as two hex digits instead of a
      // sign-extended value.
      return base::Errorf("%w: msgpack type tag 0x%02x", ErrUnknownType(), static_cast<uint8_t>(tag));
  }
}

}  // namespace agentproto
