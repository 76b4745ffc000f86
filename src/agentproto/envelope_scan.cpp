/*
 * Walks a JSON text once to find its deepest nesting and the raw span of the top-level "payload"
 * value, without building a tree. Strings are skipped whole, so brackets and commas inside them
 * are never counted. The payload span ends at the first comma or closing bracket met at depth 1
 * after the payload key.
 */
#include "agentproto/envelope_scan.h"

namespace agentproto::internal {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Index just past the string that starts at s[i] == '"'.
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    // A backslash skips the next character, so an escaped quote never ends the string.
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return s.size();
}

}  // namespace

EnvelopeScan ScanEnvelope(std::string_view s) {
  EnvelopeScan out;
  size_t depth = 0;
  bool want_payload_value = false;  // just read the top-level key "payload"
  size_t value_start = 0;
  bool in_payload = false;
  bool escaped_key = false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"') {
      size_t end = SkipString(s, i);
      // Only strings directly inside the top-level object, and outside a payload value, can be
      // envelope keys.
      if (depth == 1 && !in_payload) {
        size_t j = end;
        while (j < s.size() && IsSpace(s[j])) ++j;
        if (j < s.size() && s[j] == ':') {  // a key of the envelope
          const std::string_view key = s.substr(i + 1, end - i - 2);
          // A key written with escapes could spell "payload", so escaped_key later withholds
          // payload_found.
          if (key.find('\\') != std::string_view::npos) escaped_key = true;
          if (key == "payload") {
            size_t v = j + 1;
            while (v < s.size() && IsSpace(s[v])) ++v;
            want_payload_value = true;
            value_start = v;
            in_payload = true;
          }
          i = j + 1;
          continue;
        }
      }
      i = end;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
      if (depth > out.max_depth) out.max_depth = depth;
    } else if (c == '}' || c == ']') {
      // A closing bracket met at depth 1 is the envelope's own end, which also ends a payload that
      // is the last key.
      if (in_payload && depth == 1) {
        out.payload = s.substr(value_start, i - value_start);
        in_payload = false;
      }
      if (depth > 0) --depth;
    } else if (c == ',' && depth == 1 && in_payload) {
      out.payload = s.substr(value_start, i - value_start);
      in_payload = false;
    }
    ++i;
  }
  if (want_payload_value) {
    while (!out.payload.empty() && IsSpace(out.payload.back())) out.payload.remove_suffix(1);
    out.payload_found = !out.payload.empty() && !escaped_key;
  }
  return out;
}

}  // namespace agentproto::internal
