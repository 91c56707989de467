/*
 * Loads libcurl at run time and fills a table of function pointers from it. OpenCurlLibrary opens
 * a given file and looks up each symbol, giving either a complete table or an error. Curl does
 * this once for the process, adds curl's global initialisation, and hands out the same result from
 * then on, a failure included.
 */
#include "pkg/platform/curl_library.h"

#include <dlfcn.h>

#include <memory>
#include <string>
#include <type_traits>

namespace qm::platform::detail {

namespace {

constexpr const char* kCurlLibraryFile = "libcurl.so.4";

}  // namespace

base::Result<const CurlLibrary*> OpenCurlLibrary(const char* file_name) {
  // Built up front as the shared start of both error texts.
  const std::string failed = std::string("cannot load ") + file_name + ": ";
  // Never closed: curl's global state lives as long as the process.
  void* handle = dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return base::Fail(base::Error(failed + dlerror()));
  auto lib = std::make_unique<CurlLibrary>();
  std::string missing;
  // Each pointer's type comes from its field in the table, so a name bound to the wrong field
  // would still compile: field and symbol must be matched by hand. The first missing name is the
  // one reported.
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
    if (!fn && missing.empty()) missing = name;
  };
  bind(lib->global_init, "curl_global_init");
  bind(lib->easy_init, "curl_easy_init");
  bind(lib->easy_cleanup, "curl_easy_cleanup");
  bind(lib->easy_reset, "curl_easy_reset");
  bind(lib->easy_setopt, "curl_easy_setopt");
  bind(lib->easy_getinfo, "curl_easy_getinfo");
  bind(lib->easy_strerror, "curl_easy_strerror");
  bind(lib->multi_init, "curl_multi_init");
  bind(lib->multi_cleanup, "curl_multi_cleanup");
  bind(lib->multi_add_handle, "curl_multi_add_handle");
  bind(lib->multi_remove_handle, "curl_multi_remove_handle");
  bind(lib->multi_perform, "curl_multi_perform");
  bind(lib->multi_poll, "curl_multi_poll");
  bind(lib->multi_wakeup, "curl_multi_wakeup");
  bind(lib->multi_info_read, "curl_multi_info_read");
  bind(lib->multi_strerror, "curl_multi_strerror");
  bind(lib->slist_append, "curl_slist_append");
  bind(lib->slist_free_all, "curl_slist_free_all");
  bind(lib->url, "curl_url");
  bind(lib->url_cleanup, "curl_url_cleanup");
  bind(lib->url_set, "curl_url_set");
  bind(lib->url_get, "curl_url_get");
  bind(lib->url_strerror, "curl_url_strerror");
  bind(lib->free, "curl_free");
  if (!missing.empty()) {
    // A library without all the symbols is unloaded again, and the unique_ptr frees the
    // half-filled table.
    dlclose(handle);
    return base::Fail(base::Error(failed + "no " + missing));
  }
  // Ownership is given up on purpose: the table lives as long as the library handle, which stays
  // open.
  return lib.release();
}

base::Result<const CurlLibrary*> Curl() {
  // A function's static is initialised once, by the first caller, while the
  // others wait: the load and curl's global initialisation run once.
  static const base::Result<const CurlLibrary*> lib = []() -> base::Result<const CurlLibrary*> {
    // A failure is stored in the static like a success, so a later call does not try the load
    // again.
    auto opened = OpenCurlLibrary(kCurlLibraryFile);
    if (!opened) return opened;
    if (CURLcode code = (*opened)->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      return base::Fail(base::Error(std::string("cannot initialise ") + kCurlLibraryFile + ": " +
                                    (*opened)->easy_strerror(code)));
    }
    return opened;
  }();
  return lib;
}

}  // namespace qm::platform::detail
