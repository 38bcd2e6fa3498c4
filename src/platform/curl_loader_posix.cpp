// libcurl, loaded on first use. Linked directly, libcurl and the libraries it
// brings (TLS, LDAP, SSH, RTMP, SASL) are mapped and relocated before main runs,
// about 20 ms of every start on a 2-core machine, although the first request is
// made on a thread of its own. These definitions stand in for the few libcurl
// functions the core calls and forward them to the library, opened once by
// whichever thread calls first. When it cannot be opened, the calls fail the way
// libcurl reports failures: no handle, CURLE_FAILED_INIT.
#define CURL_DISABLE_TYPECHECK  // the type-checking macros would wrap the names defined here
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

struct curlLibrary {
    CURLcode (*globalInit)(long) = nullptr;
    CURL* (*easyInit)() = nullptr;
    void (*easyCleanup)(CURL*) = nullptr;
    CURLcode (*easySetopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easyPerform)(CURL*) = nullptr;
    CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...) = nullptr;
    const char* (*easyStrerror)(CURLcode) = nullptr;
    bool usable = false;

    curlLibrary() {
        // The soname of libcurl's ABI 4, with whichever TLS backend it was built.
        // It stays loaded for the life of the process.
        void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!library) return;
        auto find = [library]<typename F>(F& function, const char* name) {
            function = reinterpret_cast<F>(dlsym(library, name));
            return function != nullptr;
        };
        usable = find(globalInit, "curl_global_init") && find(easyInit, "curl_easy_init") &&
                 find(easyCleanup, "curl_easy_cleanup") && find(easySetopt, "curl_easy_setopt") &&
                 find(easyPerform, "curl_easy_perform") && find(easyGetinfo, "curl_easy_getinfo") &&
                 find(easyStrerror, "curl_easy_strerror");
    }
};

// Opened by whichever thread calls first (a function-local static is made once).
const curlLibrary& curl() {
    static const curlLibrary library;
    return library;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    const auto& c = curl();
    return c.usable ? c.globalInit(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
    const auto& c = curl();
    return c.usable ? c.easyInit() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
    // A handle exists only if the library was loaded.
    if (handle) curl().easyCleanup(handle);
}

// Each option's one argument is passed on with the type its number range gives it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    const auto& c = curl();
    if (!c.usable || !handle) return CURLE_FAILED_INIT;
    std::va_list arguments;
    va_start(arguments, option);
    CURLcode code;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        code = c.easySetopt(handle, option, va_arg(arguments, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        code = c.easySetopt(handle, option, va_arg(arguments, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        using anyFunction = void (*)();
        code = c.easySetopt(handle, option, va_arg(arguments, anyFunction));
    } else if (option < CURLOPTTYPE_BLOB) {
        code = c.easySetopt(handle, option, va_arg(arguments, curl_off_t));
    } else {
        code = c.easySetopt(handle, option, va_arg(arguments, void*));
    }
    va_end(arguments);
    return code;
}

CURLcode curl_easy_perform(CURL* handle) {
    const auto& c = curl();
    return c.usable && handle ? c.easyPerform(handle) : CURLE_FAILED_INIT;
}

// Every piece of information is written through the one pointer given.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    const auto& c = curl();
    if (!c.usable || !handle) return CURLE_FAILED_INIT;
    std::va_list arguments;
    va_start(arguments, info);
    void* out = va_arg(arguments, void*);
    va_end(arguments);
    return c.easyGetinfo(handle, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
    const auto& c = curl();
    return c.usable ? c.easyStrerror(code) : "libcurl (libcurl.so.4) could not be loaded";
}

}  // extern "C"
