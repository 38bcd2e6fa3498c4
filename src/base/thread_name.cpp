#include "base/thread_name.h"

namespace vantrel::threads {

std::string_view shortName(std::string_view name) {
    if (name.size() <= nameLimit) return name;
    std::size_t end = nameLimit;
    // Back over continuation bytes (10xxxxxx) to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
}

}  // namespace vantrel::threads
