/*
 * Builds base::Error values from errno codes, with the strerror text lower-cased and the code
 * attached, and reads that code back so callers can sort failures by kind.
 */
#include "platform/sys_error.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/format.h"

namespace platform {

namespace {
struct Errno {
  int code = 0;
};
}  // namespace

base::Error SysError(std::string_view what, int err) {
  std::string reason = std::strerror(err);
  // Only the first byte is lowered, so "No such file" becomes "no such file"; the unsigned char
  // cast keeps tolower defined for high bytes.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string text = what.empty() ? reason : base::Sprintf("%s: %s", what, reason);
  std::vector<base::Error> causes;
  // ENOENT also gets ErrNotExist as a cause.
  if (err == ENOENT) causes.push_back(base::ErrNotExist());
  return base::Error::WithValue(std::move(text), Errno{err}, std::move(causes));
}

int ErrnoOf(const base::Error& err) {
  const Errno* e = err.As<Errno>();
  return e ? e->code : 0;
}

bool HeldOpenElsewhere(const base::Error& err) {
  const int e = ErrnoOf(err);
  return e == EBUSY || e == ETXTBSY;
}

}  // namespace platform
