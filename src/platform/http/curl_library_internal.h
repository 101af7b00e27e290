#pragma once

// libcurl is opened at run time instead of linked: it brings some thirty
// shared libraries with it, and most processes finish without a request.
// Everything of curl that the client calls goes through this table.

#include <curl/curl.h>

#include <string>

#include "platform/error/error.h"

namespace quarn::platform::http {

struct CurlLibrary {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  // Variadic as in curl: the option decides the argument's type.
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  decltype(&curl_easy_pause) easy_pause = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_multi_init) multi_init = nullptr;
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...) = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_perform) multi_perform = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
  decltype(&curl_multi_poll) multi_poll = nullptr;
  decltype(&curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&curl_multi_strerror) multi_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// Opens |soname| (RTLD_LAZY | RTLD_LOCAL) and resolves every function of the
// table; nothing is initialized. Fails with "http: libcurl could not be
// loaded: <reason>" and leaves nothing open then.
Result<CurlLibrary> OpenCurlLibrary(const std::string& soname);

// The process's libcurl, opened and globally initialized by the first caller
// on any thread; every later call returns the same table or the same error
// at once.
Result<const CurlLibrary*> Curl();

}  // namespace quarn::platform::http
