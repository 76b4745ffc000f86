// Printf-style formatting with the placeholders the system's texts use:
// %s %v %d %q %x %X %02x %f %g %t %c %T %w %%, with flags (-, 0, +, space),
// width and precision. %w prints an error's text; Errorf() also keeps that
// error as a wrapped cause. Values with a String() member print through it.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace base {

using Duration = std::chrono::nanoseconds;

// %q quoting: double quotes, \" \\ \n \t ..., \xNN for bytes that are
// not UTF-8, \uNNNN / \UNNNNNNNN for code points that do not print.
std::string Quote(std::string_view s);

// The name %T prints: pass TypeName{"RunToken"} where a record's type is shown.
struct TypeName {
  std::string_view name;
};

// One formatting argument, already reduced to the kinds the verbs know.
struct FmtArg {
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kError, kDuration, kType, kChar };
  Kind kind = Kind::kString;
  std::string text;  // kString, kType
  int64_t i = 0;     // kInt, kDuration (nanoseconds), kChar
  uint64_t u = 0;    // kUint
  double f = 0;      // kFloat
  bool b = false;    // kBool
  Error err;         // kError
};

template <class T>
concept HasStringMethod = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

template <class T>
FmtArg MakeFmtArg(const T& v) {
  FmtArg a;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Error>) {
    a.kind = FmtArg::Kind::kError;
    a.err = v;
  } else if constexpr (std::is_same_v<D, TypeName>) {
    a.kind = FmtArg::Kind::kType;
    a.text = std::string(v.name);
  } else if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::Kind::kBool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = FmtArg::Kind::kChar;
    a.i = static_cast<unsigned char>(v);
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = FmtArg::Kind::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FmtArg::Kind::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FmtArg::Kind::kUint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::Kind::kFloat;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.text = std::string(std::string_view(v));
  } else if constexpr (std::is_convertible_v<const T&, Duration>) {
    a.kind = FmtArg::Kind::kDuration;
    a.i = std::chrono::duration_cast<Duration>(v).count();
  } else if constexpr (HasStringMethod<D>) {
    a.text = v.String();
  } else {
    static_assert(sizeof(T) == 0, "base::Sprintf: unsupported argument type");
  }
  return a;
}

std::string FormatArgs(std::string_view fmt, const std::vector<FmtArg>& args);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  return FormatArgs(fmt, std::vector<FmtArg>{MakeFmtArg(args)...});
}

// Builds an error from a format; every Error given to a %w becomes a cause
// that Is() finds ("%w: %w" keeps both).
Error ErrorfArgs(std::string_view fmt, const std::vector<FmtArg>& args);

template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  return ErrorfArgs(fmt, std::vector<FmtArg>{MakeFmtArg(args)...});
}

// Durations in the compact form: "0s", "200ms", "1.5µs", "3s", "1m30s", "1h0m0s".
std::string FormatDuration(Duration d);
// Parses the same form ("300ms", "-1.5h", "2h45m"); units ns, us, µs, ms, s, m, h.
// Errors read like `time: invalid duration "x"`.
Result<Duration> ParseDuration(std::string_view s);

// The shortest decimal text that reads back as the same value, in the form
// JSON encoders use (no exponent between 1e-6 and 1e21).
std::string FormatFloat32(float f);
std::string FormatFloat64(double f);

}  // namespace base
