#pragma once

#include <curl/curl.h>

namespace platform::net {

// libcurl's entry points, loaded on first use. Linked, libcurl would be loaded
// with its thirty-odd libraries (TLS, Kerberos, LDAP, SSH...) by every process
// that links this layer, about 20 ms at each start-up, whether or not it ever
// makes a request.
struct CurlLibrary {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_free) free;
};

// The loaded and initialised library, the same for the whole process. Throws
// NetError (unknown) naming the library when it cannot be loaded or lacks an
// entry point; a later call tries again.
const CurlLibrary& curlLibrary();

}  // namespace platform::net
