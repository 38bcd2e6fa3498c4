#pragma once
// libcurl for the core's HTTP clients: one easy handle with one owner, and the
// library's global set-up done once per process.
#include <curl/curl.h>

#include <mutex>

#include "base/owned_ptr.h"

namespace vantrel {

using curlHandle = ownedPtr<CURL, curl_easy_cleanup>;

// libcurl's global set-up is not safe to race with handle creation on every
// build; it is done once, by whichever thread makes a handle first.
inline curlHandle newCurlHandle() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return curlHandle(curl_easy_init());
}

}  // namespace vantrel
