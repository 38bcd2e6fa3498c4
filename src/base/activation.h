#pragma once
// The token a launcher gives the process it starts (an xdg-activation token on
// Wayland, a startup notification id on X11), and the one-line request in which a
// second start hands it to the running instance, which needs it to come to the front.
#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel::activation {

// Longer tokens are not passed on (real ones are well under 100 bytes).
inline constexpr std::size_t maxTokenSize = 255;

// A token that can travel in a request: 1 to maxTokenSize printable ASCII bytes,
// no space.
bool usableToken(std::string_view token);

// "present\n", or "present <token>\n" when the token is usable.
std::string presentRequest(std::string_view token);

// The token in a request line (its newline optional); empty when the line carries
// none, carries an unusable one, or is not a present request.
std::string tokenOf(std::string_view request);

}  // namespace vantrel::activation
