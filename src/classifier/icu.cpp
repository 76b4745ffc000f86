/*
 * Opens ICU's common library on first use and fills an IcuFunctions table from its
 * version-suffixed entry points. The ASCII-only functions are put in the table first. They stay
 * there when the library cannot be opened or lacks any one symbol, and the error is kept beside
 * them. Once holds the outcome in a function-local static, so loading runs a single time even
 * under concurrent first calls. Icu and IcuLoadError read that same outcome.
 */
#include "classifier/icu.h"

#include <dlfcn.h>

#include <string>

#include "base/format.h"

namespace classifier {
namespace {

// ICU renames every entry point after its major version (u_charType_72);
// the names and the soname come from the headers we build against.
#define CORUND_ICU_TEXT2(x) #x
// Two levels of macro make the argument expand before # turns it into a string, so the renamed,
// suffixed name is what gets looked up.
#define CORUND_ICU_TEXT(x) CORUND_ICU_TEXT2(x)
constexpr const char* kSoname = "libicuuc.so." CORUND_ICU_TEXT(U_ICU_VERSION_MAJOR_NUM);

template <class F>
void Resolve(void* handle, const char* name, F& out, std::string& missing) {
  // dlsym yields null for an absent symbol. Only the first absent name is recorded, for the error
  // text.
  out = reinterpret_cast<F>(::dlsym(handle, name));
  if (!out && missing.empty()) missing = name;
}

// The stand-ins: ASCII letters, digits, space and punctuation, everything
// else an ordinary letter that maps to itself.
int8_t AsciiCharType(UChar32 c) {
  // Negative values also fall into this first test and count as control characters.
  if (c < 0x20 || c == 0x7F) return U_CONTROL_CHAR;
  if (c >= 'A' && c <= 'Z') return U_UPPERCASE_LETTER;
  if (c >= 'a' && c <= 'z') return U_LOWERCASE_LETTER;
  if (c >= '0' && c <= '9') return U_DECIMAL_DIGIT_NUMBER;
  if (c == ' ') return U_SPACE_SEPARATOR;
  // Every other ASCII character below 0x80 that is not a letter, digit or space is reported as
  // punctuation.
  if (c < 0x80) return U_OTHER_PUNCTUATION;
  return U_OTHER_LETTER;
}
// Tab, line feed, vertical tab, form feed, carriage return and space.
UBool AsciiSpace(UChar32 c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
UBool AsciiPunct(UChar32 c) {
  // The four ASCII runs of symbols and punctuation that lie between the control characters,
  // digits, upper-case letters, lower-case letters and DEL.
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}
UBool AsciiAlpha(UChar32 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
UBool AsciiDigit(UChar32 c) { return c >= '0' && c <= '9'; }
UChar32 AsciiLower(UChar32 c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
UChar32 AsciiFold(UChar32 c, uint32_t) { return AsciiLower(c); }
// Ignores the locale. When the output does not fit, it sets the overflow status and returns the
// length needed, writing nothing.
int32_t AsciiStrToLower(UChar* dest, int32_t capacity, const UChar* src, int32_t len, const char*, UErrorCode* status) {
  if (len > capacity) {
    *status = U_BUFFER_OVERFLOW_ERROR;
    return len;
  }
  for (int32_t i = 0; i < len; ++i) dest[i] = static_cast<UChar>(AsciiLower(src[i]));
  return len;
}

UBlockCode AsciiBlock(UChar32 c) { return c < 0x80 ? UBLOCK_BASIC_LATIN : UBLOCK_NO_BLOCK; }

struct Loaded {
  IcuFunctions functions;
  base::Error error;
};

Loaded Load() {
  Loaded out;
  // Filled before any failure return, so callers always get callable functions.
  out.functions = {AsciiCharType, AsciiSpace, AsciiPunct, AsciiAlpha, AsciiDigit, AsciiLower, AsciiFold,
                   AsciiStrToLower, AsciiBlock};
  // Kept for the life of the process, as a linked library would be.
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    out.error = base::Errorf("icu: %s", why ? why : "cannot be loaded");
    return out;
  }
  // Resolved into a separate table so that a partly resolved set never replaces the ASCII
  // functions.
  IcuFunctions f{};
  std::string missing;
  Resolve(handle, CORUND_ICU_TEXT(u_charType), f.charType, missing);
  Resolve(handle, CORUND_ICU_TEXT(u_isUWhiteSpace), f.isUWhiteSpace, missing);
  Resolve(handle, CORUND_ICU_TEXT(u_ispunct), f.ispunct, missing);
  Resolve(handle, CORUND_ICU_TEXT(u_isalpha), f.isalpha, missing);
  Resolve(handle, CORUND_ICU_TEXT(u_isdigit), f.isdigit, missing);
  Resolve(handle, CORUND_ICU_TEXT(u_tolower), f.tolower, missing);
  Resolve(handle, CORUND_ICU_TEXT(u_foldCase), f.foldCase, missing);
  Resolve(handle, CORUND_ICU_TEXT(u_strToLower), f.strToLower, missing);
  Resolve(handle, CORUND_ICU_TEXT(ublock_getCode), f.blockCode, missing);
  if (!missing.empty()) {
    out.error = base::Errorf("icu: %s has no %s", kSoname, missing);
    return out;
  }
  out.functions = f;
  return out;
}

const Loaded& Once() {
  // A function-local static is initialised once, and concurrent callers wait for it to finish.
  static const Loaded loaded = Load();
  return loaded;
}

}  // namespace

const IcuFunctions& Icu() { return Once().functions; }

base::Error IcuLoadError() { return Once().error; }

}  // namespace classifier
