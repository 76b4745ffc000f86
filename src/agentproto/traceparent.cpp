/*
 * Parses a version-00 W3C traceparent value into its trace-id, span-id and flags. The checks run
 * in a fixed order: length, separator positions, version, hex digits, then all-zero ids. The first
 * failure is returned as an error wrapping ErrMalformedTraceparent or
 * ErrUnsupportedTraceparentVersion.
 */
#include "agentproto/traceparent.h"

#include <cstdint>

#include "agentproto/errors.h"
#include "base/format.h"

namespace agentproto {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Index of the first character that is not a hex digit, or npos.
size_t FirstNonHex(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (!IsHex(s[i])) return i;
  return std::string_view::npos;
}

bool AllZero(std::string_view s) { return s.find_first_not_of('0') == std::string_view::npos; }

}  // namespace

base::Result<TraceParent> ParseTraceparent(std::string_view v) {
  // 55 is 2 version + 1 + 32 trace-id + 1 + 16 span-id + 1 + 2 flags, which puts the separators at
  // indexes 2, 35 and 52.
  if (v.size() != 55)
    return base::Errorf("%w: expected 55 chars, got %d", ErrMalformedTraceparent(), static_cast<int64_t>(v.size()));
  if (v[2] != '-' || v[35] != '-' || v[52] != '-')
    return base::Errorf("%w: missing '-' separators", ErrMalformedTraceparent());
  const std::string_view version = v.substr(0, 2), trace = v.substr(3, 32), span = v.substr(36, 16);
  // The version is checked before the ids, so a 55-character value with version "01" gets the
  // unsupported-version error even if its ids are bad.
  if (version != "00") return base::Errorf("%w %q", ErrUnsupportedTraceparentVersion(), version);
  if (size_t at = FirstNonHex(trace); at != std::string_view::npos)
    return base::Errorf("%w: trace-id contains non-hex char at index %d", ErrMalformedTraceparent(),
                        static_cast<int64_t>(at));
  if (size_t at = FirstNonHex(span); at != std::string_view::npos)
    return base::Errorf("%w: span-id contains non-hex char at index %d", ErrMalformedTraceparent(),
                        static_cast<int64_t>(at));
  if (AllZero(trace)) return base::Errorf("%w: trace-id is all-zero (invalid per W3C)", ErrMalformedTraceparent());
  if (AllZero(span)) return base::Errorf("%w: span-id is all-zero (invalid per W3C)", ErrMalformedTraceparent());
  // The flags are copied from offsets 53 and 54 without checks. The ids keep their original case,
  // since IsHex accepts upper- as well as lower-case digits.
  return TraceParent{std::string(trace), std::string(span), std::string(v.substr(53, 2))};
}

}  // namespace agentproto
