#include "platform/sys_error.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/format.h"

namespace platform {

base::Error SysError(std::string_view what, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string text = what.empty() ? reason : base::Sprintf("%s: %s", what, reason);
  if (err == ENOENT) return base::Error::Wrapping(std::move(text), {base::ErrNotExist()});
  return base::Error::New(std::move(text));
}

}  // namespace platform
