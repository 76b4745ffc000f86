// Hex, standard base64 (with padding) and cryptographic random bytes.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

std::string HexEncode(std::string_view bytes);  // lower case
Result<std::string> HexDecode(std::string_view hex);
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);
// n bytes from the operating system's random source; empty on failure.
std::string RandomBytes(size_t n);
// Compares in time that does not depend on where the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace base
