// Mail header pieces the Gmail tools write: RFC 5322 address lists read and
// written back in standard form, and RFC 2047 encoded words for text that
// is not plain ASCII.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace googlemcp {

struct MailAddress {
  std::string Name;     // display name, "" when none
  std::string Address;  // local@domain
  bool operator==(const MailAddress&) const = default;
};

// An address list: mailboxes ("a@b.c", "Ann <a@b.c>", "\"Lee, Ann\" <a@b.c>")
// and groups ("team: a@b.c, d@e.f;"), separated by commas, with comments
// and folding white space between the tokens. At least one address.
base::Result<std::vector<MailAddress>> ParseAddressList(std::string_view text);
// "Name <local@domain>", the name quoted or encoded when it needs it;
// "<local@domain>" without a name.
std::string FormatAddress(const MailAddress& a);

// True when the text holds a byte outside printable ASCII (tab excepted).
bool NeedsEncoding(std::string_view text);
// The text as RFC 2047 Q-encoded words (charset utf-8), each at most 75
// characters, separated by spaces. `phrase` restricts the plain characters
// to those allowed inside a display name.
std::string QEncode(std::string_view text, bool phrase = false);

}  // namespace googlemcp
