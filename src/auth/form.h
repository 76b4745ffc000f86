// HTML form encoding, as OAuth requests and redirects carry their
// parameters: "a=1&b=x+y" with keys in sorted order and spaces as "+".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace auth {

// Form values by key; a key may carry several values, kept in order.
using FormValues = std::map<std::string, std::vector<std::string>>;

// Keys sorted, each value escaped as a query component (spaces as "+").
std::string EncodeForm(const FormValues& values);

// The pairs of a query or form body. A pair with a malformed escape or a
// ";" is dropped, as browsers' servers drop it; "+" reads as a space.
FormValues ParseForm(std::string_view text);

// The first value of key, or "" when there is none.
std::string FirstValue(const FormValues& values, const std::string& key);

// Replaces every value of key with value.
inline void SetValue(FormValues& values, const std::string& key, std::string value) {
  values[key] = {std::move(value)};
}

}  // namespace auth
