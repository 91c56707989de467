// The libcurl calls of the HTTP client and the URL parser, bound from the
// library with dlopen on first use: a process that never sends a request or
// parses a URL maps none of libcurl and its dependencies (TLS, HTTP/2, SSH,
// LDAP, Kerberos), which cost more at start than the rest of the program.
//
//   auto curl = detail::Curl();
//   if (!curl) return base::Fail(base::Wrap(curl.error(), "http: ..."));
//   CURL* easy = (*curl)->easy_init();
#pragma once

#include <curl/curl.h>

#include "pkg/base/error.h"

namespace qm::platform::detail {

// Typed from curl's own declarations. The variadic setopt and getinfo take
// no type check through these pointers: pass long, curl_off_t, pointers and
// function pointers exactly as curl documents for each option.
struct CurlLibrary {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_strerror) url_strerror;
  decltype(&curl_free) free;
};

// Opens the library file_name and binds every call above, or fails with
// "cannot load <file_name>: <reason>" (the loader's text, or "no <symbol>"
// for a library without one of them), leaving nothing of it loaded. Does not
// initialise the library.
base::Result<const CurlLibrary*> OpenCurlLibrary(const char* file_name);

// The process's libcurl ("libcurl.so.4"), opened and globally initialised on
// the first call from any thread; every later call returns the first
// outcome. Fails as OpenCurlLibrary does, or with
// "cannot initialise libcurl.so.4: <curl's reason>".
base::Result<const CurlLibrary*> Curl();

}  // namespace qm::platform::detail
