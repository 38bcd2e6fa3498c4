#include "ndi/base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace vantrel::ndi {

std::string base64(const std::uint8_t* bytes, std::size_t size) {
    std::string text((size + 2) / 3 * 4 + 1, '\0');  // + the NUL EVP_EncodeBlock writes
    // EVP_EncodeBlock takes an int length: long inputs go in whole 3-byte groups.
    constexpr std::size_t chunk = std::size_t{3} << 20;
    std::size_t written = 0;
    for (std::size_t at = 0; at < size; at += chunk) {
        const std::size_t n = std::min(chunk, size - at);
        written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()) + written,
                                                            bytes + at, static_cast<int>(n)));
    }
    text.resize(written);
    return text;
}

}  // namespace vantrel::ndi
