// The Drive tools' pieces that tests reach directly: the query literal,
// the types read as text, and the export of Google's own document types.
#pragma once

#include <string>
#include <string_view>

namespace googlemcp {

// A Drive query string literal: the text in single quotes, with every
// backslash doubled and every single quote preceded by a backslash.
std::string DriveQuote(std::string_view text);
// Whether a file of this type is downloaded and read as text.
bool TextLike(std::string_view mime_type);
// The text format a Google document type is exported as; "" for a type
// that is not exported.
std::string_view DriveExportType(std::string_view mime_type);

}  // namespace googlemcp
