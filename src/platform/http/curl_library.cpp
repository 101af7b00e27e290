#include "platform/http/curl_library_internal.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <mutex>

namespace quarn::platform::http {
namespace {

constexpr std::string_view kLoadFailure = "http: libcurl could not be loaded: ";

std::string dlerrorText() {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown reason");
}

// Resolves |name| into |slot|; false (with dlerror set) when it is missing.
template <class Fn>
bool resolve(void* handle, const char* name, Fn& slot) {
  dlerror();
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) return false;
  slot = reinterpret_cast<Fn>(symbol);
  return true;
}

}  // namespace

Result<CurlLibrary> OpenCurlLibrary(const std::string& soname) {
  void* handle = dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return Fail(std::string(kLoadFailure) + dlerrorText());
  CurlLibrary lib;
  const bool complete = resolve(handle, "curl_global_init", lib.global_init) &&
                        resolve(handle, "curl_easy_init", lib.easy_init) &&
                        resolve(handle, "curl_easy_setopt", lib.easy_setopt) &&
                        resolve(handle, "curl_easy_getinfo", lib.easy_getinfo) &&
                        resolve(handle, "curl_easy_pause", lib.easy_pause) &&
                        resolve(handle, "curl_easy_cleanup", lib.easy_cleanup) &&
                        resolve(handle, "curl_easy_strerror", lib.easy_strerror) &&
                        resolve(handle, "curl_multi_init", lib.multi_init) &&
                        resolve(handle, "curl_multi_setopt", lib.multi_setopt) &&
                        resolve(handle, "curl_multi_add_handle", lib.multi_add_handle) &&
                        resolve(handle, "curl_multi_remove_handle", lib.multi_remove_handle) &&
                        resolve(handle, "curl_multi_perform", lib.multi_perform) &&
                        resolve(handle, "curl_multi_info_read", lib.multi_info_read) &&
                        resolve(handle, "curl_multi_poll", lib.multi_poll) &&
                        resolve(handle, "curl_multi_wakeup", lib.multi_wakeup) &&
                        resolve(handle, "curl_multi_cleanup", lib.multi_cleanup) &&
                        resolve(handle, "curl_multi_strerror", lib.multi_strerror) &&
                        resolve(handle, "curl_slist_append", lib.slist_append) &&
                        resolve(handle, "curl_slist_free_all", lib.slist_free_all);
  if (!complete) {
    std::string reason = dlerrorText();
    dlclose(handle);
    return Fail(std::string(kLoadFailure) + reason);
  }
  return lib;
}

Result<const CurlLibrary*> Curl() {
  // Opened for the rest of the process: transfers and their callbacks may
  // run until exit, and curl is never globally cleaned up.
  static std::once_flag once;
  static Result<CurlLibrary> loaded = Fail("");
  std::call_once(once, [] {
    loaded = OpenCurlLibrary(QUARN_CURL_SONAME);
    if (!loaded) return;
    // OpenSSL, started by curl's initialization below, would otherwise free
    // all its state at exit: work between the result and the process's end
    // that the system does anyway. Only the first initialization's flags
    // count, so this comes before curl's.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    if (CURLcode code = loaded->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      loaded = Fail(std::string("http: libcurl could not be initialized: ") + loaded->easy_strerror(code));
    }
  });
  if (!loaded) return Fail(loaded.error());
  return &*loaded;
}

}  // namespace quarn::platform::http
