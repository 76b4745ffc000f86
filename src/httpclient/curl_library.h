// libcurl, loaded when the first request is made rather than when the
// program starts. With the libraries it pulls in (two TLS stacks, Kerberos,
// LDAP, SSH, RTMP, IDN) it maps about 4 MB, and a daemon can sit attested
// for hours without one request; loading it at start-up would have GnuTLS
// initialise itself for nothing as well.
#pragma once

#include <curl/curl.h>

#include "base/result.h"

namespace httpclient {

// The entry points the client uses, resolved once.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
};

// Loads and initialises the library on the first call (safe from any
// thread); later calls return the same table, or the same error:
// "libcurl: <why>".
const base::Result<const CurlLibrary*>& Curl();

}  // namespace httpclient
