#include <re2/re2.h>

#include <unordered_set>
#include <string>

#include "base/strings.h"
#include "permissions/classify.h"
#include "permissions/command_tables.h"

namespace permissions {
namespace {

// Both patterns work on bytes (Latin-1), so text that is not valid UTF-8
// is still scanned; every character they name is ASCII.
RE2::Options ByteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_dot_nl(true);
  o.set_log_errors(false);
  return o;
}

const RE2& QuotedRun() {
  static const RE2 re(R"('[^']*'|"(?:[^"\\]|\\.)*")", ByteOptions());
  return re;
}

// An operator at the start, after white space or after ; | & ( with at most
// one digit or "&" in between; then its target.
const RE2& Redirection() {
  static const RE2 re(R"((?:^|[\s;|&(])(?:\d|&)?(>>|>\||>)\s*([^\s;|&<>()'"]+))", ByteOptions());
  return re;
}

}  // namespace

RedirectTargets Redirects(std::string_view command) {
  RedirectTargets out;
  std::string unquoted(command);
  RE2::GlobalReplace(&unquoted, QuotedRun(), " ");

  std::unordered_set<std::string> seen;
  const re2::StringPiece input(unquoted);
  re2::StringPiece m[3];
  size_t pos = 0;
  // Match with a start offset (not a consumed copy of the text), so that ^
  // still means the start of the whole command.
  while (pos < input.size() && Redirection().Match(input, pos, input.size(), RE2::UNANCHORED, m, 3)) {
    pos = static_cast<size_t>(m[0].data() - input.data()) + m[0].size();
    std::string op(m[1].data(), m[1].size());
    std::string target(m[2].data(), m[2].size());
    if (tables::IsHarmlessRedirect(base::Lower(target))) continue;
    if (!seen.insert(op + target).second) continue;
    (op == ">>" ? out.appends : out.overwrites).push_back(target);
  }
  return out;
}

}  // namespace permissions
