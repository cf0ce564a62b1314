#include "platform/net/curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "platform/net/net_error.h"

namespace platform::net {
namespace {

// The soname of libcurl's ABI since 7.16; Debian's libcurl4 package ships it.
constexpr const char* kLibraryName = "libcurl.so.4";

template <class Function>
void bind(void* library, Function& slot, const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    throw NetError(NetError::Code::unknown, std::string(kLibraryName) + " has no " + name);
  }
  slot = reinterpret_cast<Function>(symbol);
}

CurlLibrary load() {
  void* library = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    throw NetError(NetError::Code::unknown, std::string("could not load ") + kLibraryName + ": " +
                                                (reason != nullptr ? reason : "unknown reason"));
  }
  CurlLibrary curl{};
  try {
    bind(library, curl.easy_init, "curl_easy_init");
    bind(library, curl.easy_cleanup, "curl_easy_cleanup");
    bind(library, curl.easy_setopt, "curl_easy_setopt");
    bind(library, curl.easy_getinfo, "curl_easy_getinfo");
    bind(library, curl.easy_strerror, "curl_easy_strerror");
    bind(library, curl.multi_init, "curl_multi_init");
    bind(library, curl.multi_cleanup, "curl_multi_cleanup");
    bind(library, curl.multi_add_handle, "curl_multi_add_handle");
    bind(library, curl.multi_remove_handle, "curl_multi_remove_handle");
    bind(library, curl.multi_perform, "curl_multi_perform");
    bind(library, curl.multi_poll, "curl_multi_poll");
    bind(library, curl.multi_wakeup, "curl_multi_wakeup");
    bind(library, curl.multi_info_read, "curl_multi_info_read");
    bind(library, curl.slist_append, "curl_slist_append");
    bind(library, curl.slist_free_all, "curl_slist_free_all");
    bind(library, curl.url, "curl_url");
    bind(library, curl.url_cleanup, "curl_url_cleanup");
    bind(library, curl.url_get, "curl_url_get");
    bind(library, curl.url_set, "curl_url_set");
    bind(library, curl.free, "curl_free");
    decltype(&::curl_global_init) globalInit = nullptr;
    bind(library, globalInit, "curl_global_init");
    if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw NetError(NetError::Code::unknown, std::string(kLibraryName) + " could not be initialised");
    }
  } catch (...) {
    dlclose(library);
    throw;
  }
  // Stays loaded for the life of the process: transfers may run until exit.
  return curl;
}

}  // namespace

const CurlLibrary& curlLibrary() {
  static std::mutex mutex;
  static CurlLibrary loaded{};
  static bool ready = false;
  std::lock_guard lock(mutex);
  if (!ready) {
    loaded = load();
    ready = true;
  }
  return loaded;
}

}  // namespace platform::net
