#pragma once
// A C library's object with one owner: std::unique_ptr that hands the pointer
// back through the library's own release function when the owner goes.
#include <memory>

namespace vantrel {

template <auto release>
struct releaseWith {
    template <class T>
    void operator()(T* p) const noexcept {
        release(p);
    }
};

// ownedPtr<GUri, g_uri_unref>, ownedPtr<EVP_MD_CTX, EVP_MD_CTX_free>, …
template <class T, auto release>
using ownedPtr = std::unique_ptr<T, releaseWith<release>>;

}  // namespace vantrel
