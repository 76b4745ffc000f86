// Fills a record through its field table with distinct non-zero values, so
// a round trip notices any field that is left out, renamed or misread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "agentproto/typed.h"

namespace agentproto::testing {

// One counter n_ runs across every Fill call, including calls for containers and nested records,
// so each leaf gets a value that differs from its neighbours and two swapped fields of the same
// type no longer compare equal.
class SampleFiller {
 public:
  template <class T>
  void Fill(T& v) {
    ++n_;
    if constexpr (std::is_same_v<T, std::string>) {
      // The text includes <, & and > and a two-byte UTF-8 é, so escaping and UTF-8 handling are
      // exercised on every string field.
      v = "v" + std::to_string(n_) + " <&>\xc3\xa9";
    } else if constexpr (std::is_same_v<T, bool>) {
      v = true;
    } else if constexpr (std::is_integral_v<T>) {
      // For example, the third fill gives 3007.
      v = static_cast<T>(n_ * 1000 + 7);
    } else if constexpr (std::is_same_v<T, float>) {
      v = static_cast<float>(n_) + 0.1f;
    } else if constexpr (std::is_same_v<T, double>) {
      v = static_cast<double>(n_) + 0.3;
    } else if constexpr (std::is_same_v<T, base::json::Bytes>) {
      // Leading NUL and 0xff bytes make the encoder handle non-text bytes.
      v.data = std::string("\x00\xff", 2) + std::to_string(n_);
    } else if constexpr (std::is_same_v<T, base::json::RawJSON>) {
      v.text = R"({"k":[)" + std::to_string(n_) + R"(,"x"]})";
    } else if constexpr (std::is_same_v<T, base::Time>) {
      // Seconds and nanoseconds both vary, so a time that loses its fraction fails the round trip.
      v = base::Time::FromUnix(1700000000 + n_, static_cast<int32_t>(n_ * 1000));
    } else if constexpr (IsVector<T>::value) {
      // Vectors and maps get two entries each; the map keys include n_, so they stay distinct
      // across fields.
      v.resize(2);
      for (auto& e : v) Fill(e);
    } else if constexpr (IsMap<T>::value) {
      v.clear();
      for (int i = 0; i < 2; ++i) {
        typename T::mapped_type e{};
        Fill(e);
        v.emplace("key" + std::to_string(n_) + "_" + std::to_string(i), std::move(e));
      }
    } else if constexpr (IsOptional<T>::value) {
      typename T::value_type e{};
      Fill(e);
      v = std::move(e);
    } else {
      // Any other field type must be a record with a JsonFields table; the fill recurses through
      // each listed member pointer, and a type with no branch fails to compile.
      static_assert(base::json::Record<T>, "no sample for this field type");
      std::apply([&](const auto&... f) { (Fill(v.*(f.member)), ...); }, T::JsonFields());
    }
  }

 private:
  template <class T>
  struct IsVector : std::false_type {};
  template <class E>
  struct IsVector<std::vector<E>> : std::true_type {};
  template <class T>
  struct IsMap : std::false_type {};
  template <class E>
  struct IsMap<std::map<std::string, E>> : std::true_type {};
  template <class T>
  struct IsOptional : std::false_type {};
  template <class E>
  struct IsOptional<std::optional<E>> : std::true_type {};

  int64_t n_ = 0;
};

}  // namespace agentproto::testing
