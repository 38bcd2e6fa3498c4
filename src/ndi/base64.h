#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding) of a byte run.
#include <cstddef>
#include <cstdint>
#include <string>

namespace vantrel::ndi {

std::string base64(const std::uint8_t* bytes, std::size_t size);

}  // namespace vantrel::ndi
