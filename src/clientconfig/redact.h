// Hiding credentials in log records while keeping their length.
#pragma once

#include <string>
#include <string_view>

namespace clientconfig {

class Logger;

// "" stays ""; "Bearer xyz" becomes "Bearer <redacted:3>" (exactly this
// prefix, case-sensitive); anything else "<redacted:N>" with its length in
// bytes. Nothing of the value itself is kept.
std::string Redact(std::string_view text);

// Writes the debug record "auth header fetched" with the redacted header
// through the process-wide logger, each time a bearer header is handed out.
void AuthHeader(std::string_view header);
// The same record through logger.
void AuthHeader(const Logger& logger, std::string_view header);

}  // namespace clientconfig
