// How a failed file operation shows in its answer: the texts the dashboard
// knows, and the tests that pick them.
#pragma once

#include <initializer_list>
#include <string_view>

#include "base/error.h"
#include "device/wire.h"

namespace device {

inline constexpr std::string_view kTextLocked = "file is open in another program";

// Whether err is a path that would leave the project root: refused by the
// path rules, or by the rooted directory ("path escapes from parent").
bool isEscape(const base::Error& err);

// Whether err stands for one of the Windows error numbers given: the
// sharing and lock violations (32, 33) and access denied (5) that a file
// held open by another program gives there, EBUSY or ETXTBSY here.
bool windowsErrno(const base::Error& err, std::initializer_list<int> codes);

// The answer with the failure put in: ok false and the error's text, which
// is "path escapes project root" for an escape and kTextLocked, with locked
// set, for a file another program holds (32, 33).
FsResponse failed(const base::Error& err, FsResponse answer);
// failed, and also locked for access denied (5): what replacing a file by a
// rename gives on Windows when another program holds the target.
FsResponse failedReplace(const base::Error& err, FsResponse answer);

// The answer for a file over the byte limit: ok false, tooLarge, "file is
// larger than 10 MB".
FsResponse tooLarge(FsResponse answer);

}  // namespace device
