#pragma once
// One compressor kept for many images: JPEG at quality 80, 4:2:0, as base64 text.
#include <cstdint>
#include <optional>
#include <string>

namespace vantrel::ndi {

inline constexpr int jpegQuality = 80;

enum class pixelOrder { bgrx, rgba };  // the fourth byte is never encoded

class stripEncoder {
public:
    stripEncoder();
    ~stripEncoder();
    stripEncoder(const stripEncoder&) = delete;
    stripEncoder& operator=(const stripEncoder&) = delete;

    // rows rows of width pixels, stride bytes apart. Nothing when encoding fails.
    std::optional<std::string> encode(const std::uint8_t* pixels, int width, int stride, int rows, pixelOrder order);

private:
    void* handle_ = nullptr;
    unsigned char* buffer_ = nullptr;  // the JPEG bytes, kept between images
    unsigned long capacity_ = 0;
};

}  // namespace vantrel::ndi
