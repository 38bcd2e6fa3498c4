#pragma once
// Failures are values: a text that says what went wrong, passed back to the caller.
#include <expected>
#include <string>

namespace vantrel {

struct failure {
    std::string text;
};

template <class T>
using result = std::expected<T, failure>;

inline std::unexpected<failure> err(std::string text) {
    return std::unexpected<failure>(failure{std::move(text)});
}

}  // namespace vantrel
