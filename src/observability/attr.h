// One key/value pair of a structured log record.
//
//   observability::Info("connection attested", {{"device_fp", fp}, {"attempt", 3}});
//
// Values are texts, numbers, booleans, errors (their message; an empty one is null),
// durations (nanoseconds, as integers), times (RFC 3339), groups of further
// attributes, or JSON text kept as it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace observability {

class Attr {
 public:
  struct RawJSON {
    std::string text;
  };
  using Value = std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool, std::vector<Attr>, RawJSON>;

  Attr() = default;
  template <class T>
  Attr(std::string key, const T& value) : key_(std::move(key)), value_(Convert(value)) {}  // NOLINT: implicit by design

  // A named group: written as a nested object (inlined when key is empty).
  static Attr Group(std::string key, std::vector<Attr> attrs);
  // JSON text written as it is; text that is not valid JSON is written as a string.
  static Attr JSON(std::string key, std::string json_text);

  const std::string& key() const { return key_; }
  const Value& value() const { return value_; }
  bool empty() const { return key_.empty() && std::holds_alternative<std::monostate>(value_); }

 private:
  template <class T>
  static Value Convert(const T& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
      return v;
    } else if constexpr (std::is_same_v<D, base::Error>) {
      return v ? Value(v.Message()) : Value();
    } else if constexpr (std::is_same_v<D, base::Time>) {
      return v.Format();
    } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
      return Value();
    } else if constexpr (std::is_same_v<D, char>) {
      return std::string(1, v);
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      return static_cast<int64_t>(v);
    } else if constexpr (std::is_integral_v<D>) {
      return static_cast<uint64_t>(v);
    } else if constexpr (std::is_enum_v<D>) {
      return static_cast<int64_t>(v);
    } else if constexpr (std::is_floating_point_v<D>) {
      return static_cast<double>(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string(std::string_view(v));
    } else if constexpr (std::is_convertible_v<const T&, std::chrono::nanoseconds>) {
      return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
    } else if constexpr (requires { std::string(v.String()); }) {
      return std::string(v.String());
    } else {
      static_assert(sizeof(T) == 0, "observability::Attr: unsupported value type");
    }
  }

  std::string key_;
  Value value_;
};

}  // namespace observability
