/*
 * Compresses a block of pixel rows to JPEG and returns it as base64 text, reusing one compressor
 * handle and one output buffer, which is replaced only when too small. Calls share both, so an
 * object serves one thread at a time.
 */
#include "ndi/strip_encoder.h"

#include <turbojpeg.h>

#include <climits>

#include "ndi/base64.h"

namespace vantrel::ndi {

stripEncoder::stripEncoder() : handle_(tjInitCompress()) {}

stripEncoder::~stripEncoder() {
    if (buffer_) tjFree(buffer_);
    if (handle_) tjDestroy(handle_);
}

std::optional<std::string> stripEncoder::encode(const std::uint8_t* pixels, int width, int stride, int rows,
                                                pixelOrder order) {
    if (!handle_ || !pixels || width <= 0 || rows <= 0) return std::nullopt;
    const unsigned long need = tjBufSize(width, rows, TJSAMP_420);
    if (need == static_cast<unsigned long>(-1) || need > static_cast<unsigned long>(INT_MAX)) return std::nullopt;
    // If the allocation fails, capacity_ drops to 0 so that the next call tries again.
    if (capacity_ < need) {
        if (buffer_) tjFree(buffer_);
        buffer_ = tjAlloc(static_cast<int>(need));
        capacity_ = buffer_ ? need : 0;
        if (!buffer_) return std::nullopt;
    }
    unsigned long size = capacity_;
    const int format = order == pixelOrder::bgrx ? TJPF_BGRX : TJPF_RGBA;
    // size goes in as the room available and comes out as the JPEG's length; the worst-case buffer
    // makes NOREALLOC workable.
    if (tjCompress2(handle_, pixels, width, stride, rows, format, &buffer_, &size, TJSAMP_420, jpegQuality,
                    TJFLAG_NOREALLOC) != 0) {
        return std::nullopt;
    }
    return base64(buffer_, size);
}

}  // namespace vantrel::ndi
