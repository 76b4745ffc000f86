// ICU's character functions, loaded when the first text is tokenised,
// folded or checked rather than when the program starts: an idle daemon
// needs none of them, and ICU with its data maps about 0.6 MB.
#pragma once

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "base/error.h"

namespace classifier {

// The entry points the tokenizer, the loop gates and the coordinator's
// reply reading use.
struct IcuFunctions {
  decltype(&::u_charType) charType;
  decltype(&::u_isUWhiteSpace) isUWhiteSpace;
  decltype(&::u_ispunct) ispunct;
  decltype(&::u_isalpha) isalpha;
  decltype(&::u_isdigit) isdigit;
  decltype(&::u_tolower) tolower;
  decltype(&::u_foldCase) foldCase;
  decltype(&::u_strToLower) strToLower;
  decltype(&::ublock_getCode) blockCode;
};

// Loads ICU on the first call (safe from any thread) and returns its
// functions ever after. When it cannot be loaded, functions that know
// ASCII alone stand in, and IcuLoadError says why.
const IcuFunctions& Icu();

// "icu: <why>" when ICU could not be loaded (loading it first if no call
// has yet); none when it was.
base::Error IcuLoadError();

}  // namespace classifier
