/*
 * Fills in the error fields of a failed answer: both kinds of escape show one shared text, a file
 * held by another program gets the locked flag and kTextLocked, and an oversized file gets the
 * tooLarge flag.
 */
#include "device/failures.h"

#include <algorithm>

#include "base/format.h"
#include "device/paths.h"
#include "platform/rooted_dir.h"
#include "platform/sys_error.h"

namespace device {

bool isEscape(const base::Error& err) {
  // Matched by error identity or, failing that, by the rooted directory's message text.
  return err.Is(ErrEscapesRoot()) || err.Is(platform::ErrEscapesFromParent()) ||
         err.Message().find("path escapes from parent") != std::string::npos;
}

bool windowsErrno(const base::Error& err, std::initializer_list<int> codes) {
  if (!platform::HeldOpenElsewhere(err)) return false;
  return std::any_of(codes.begin(), codes.end(), [](int c) { return c == 32 || c == 33 || c == 5; });
}

namespace {
FsResponse Failed(const base::Error& err, FsResponse a, std::initializer_list<int> locked_codes) {
  a.OK = false;
  a.Error = isEscape(err) ? ErrEscapesRoot().Message() : err.Message();
  // This test comes after the escape test, so the locked text replaces any other text.
  if (windowsErrno(err, locked_codes)) {
    a.Locked = true;
    a.Error = std::string(kTextLocked);
  }
  return a;
}
}  // namespace

FsResponse failed(const base::Error& err, FsResponse answer) { return Failed(err, std::move(answer), {32, 33}); }

FsResponse failedReplace(const base::Error& err, FsResponse answer) {
  return Failed(err, std::move(answer), {32, 33, 5});
}

FsResponse tooLarge(FsResponse a) {
  a.OK = false;
  a.TooLarge = true;
  a.Error = base::Sprintf("file is larger than %d MB", 10);
  return a;
}

}  // namespace device
