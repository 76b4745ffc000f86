/*
 * Loads libcurl with dlopen the first time Curl() is called, looks up every entry point the client
 * needs into one CurlLibrary table, then runs the library's global initialisation. The result is
 * kept in a function-local static. Every later call therefore returns the same table, or the same
 * error. Load gives up if any symbol is missing. It also gives up if global initialisation fails,
 * and in both cases it deletes the half-filled table.
 */
#include "httpclient/curl_library.h"

#include <dlfcn.h>

#include "base/format.h"

namespace httpclient {
namespace {

// The soname of libcurl's ABI since 7.16; the headers we build against
// describe the same interface.
constexpr const char* kSoname = "libcurl.so.4";

// Casts the dlsym result to the exact pointer type F. Only the first name that cannot be found is
// recorded in missing, so the error names that one even when several are absent.
template <class F>
bool Resolve(void* handle, const char* name, F& out, std::string& missing) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  if (!out && missing.empty()) missing = name;
  return out != nullptr;
}

// On success, neither the table nor the dlopen handle is ever freed, so pointers into the library
// stay valid until the process ends.
base::Result<const CurlLibrary*> Load() {
  // Kept for the life of the process: transfers may still run during exit.
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror can return null, so a fixed message stands in for the reason.
    const char* why = ::dlerror();
    return base::Errorf("libcurl: %s", why ? why : "cannot be loaded");
  }
  auto* lib = new CurlLibrary();
  std::string missing;
  // Every symbol is looked up before any check, and the returned bools are ignored; missing alone
  // decides success.
  Resolve(handle, "curl_global_init", lib->global_init, missing);
  Resolve(handle, "curl_share_init", lib->share_init, missing);
  Resolve(handle, "curl_share_setopt", lib->share_setopt, missing);
  Resolve(handle, "curl_easy_init", lib->easy_init, missing);
  Resolve(handle, "curl_easy_cleanup", lib->easy_cleanup, missing);
  Resolve(handle, "curl_easy_setopt", lib->easy_setopt, missing);
  Resolve(handle, "curl_easy_getinfo", lib->easy_getinfo, missing);
  Resolve(handle, "curl_easy_strerror", lib->easy_strerror, missing);
  Resolve(handle, "curl_multi_init", lib->multi_init, missing);
  Resolve(handle, "curl_multi_cleanup", lib->multi_cleanup, missing);
  Resolve(handle, "curl_multi_setopt", lib->multi_setopt, missing);
  Resolve(handle, "curl_multi_add_handle", lib->multi_add_handle, missing);
  Resolve(handle, "curl_multi_remove_handle", lib->multi_remove_handle, missing);
  Resolve(handle, "curl_multi_perform", lib->multi_perform, missing);
  Resolve(handle, "curl_multi_poll", lib->multi_poll, missing);
  Resolve(handle, "curl_multi_wakeup", lib->multi_wakeup, missing);
  Resolve(handle, "curl_multi_info_read", lib->multi_info_read, missing);
  Resolve(handle, "curl_multi_strerror", lib->multi_strerror, missing);
  Resolve(handle, "curl_slist_append", lib->slist_append, missing);
  Resolve(handle, "curl_slist_free_all", lib->slist_free_all, missing);
  Resolve(handle, "curl_url", lib->url, missing);
  Resolve(handle, "curl_url_set", lib->url_set, missing);
  Resolve(handle, "curl_url_get", lib->url_get, missing);
  Resolve(handle, "curl_url_cleanup", lib->url_cleanup, missing);
  Resolve(handle, "curl_free", lib->free, missing);
  // An older libcurl lacking, say, curl_multi_wakeup fails here as "libcurl: libcurl.so.4 has no
  // curl_multi_wakeup".
  if (!missing.empty()) {
    delete lib;
    return base::Errorf("libcurl: %s has no %s", kSoname, missing);
  }
  if (CURLcode code = lib->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    // The message is copied into a std::string before the table is deleted.
    std::string why = lib->easy_strerror(code);
    delete lib;
    return base::Errorf("libcurl: initialise: %s", why);
  }
  return static_cast<const CurlLibrary*>(lib);
}

}  // namespace

const base::Result<const CurlLibrary*>& Curl() {
  // C++ initialises a function-local static once, even with concurrent first calls, so Load and
  // global_init run only once. A failure is cached too and never retried.
  static const base::Result<const CurlLibrary*> loaded = Load();
  return loaded;
}

}  // namespace httpclient
