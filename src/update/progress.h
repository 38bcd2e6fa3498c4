#pragma once
// Which download fractions are worth a progress Message: steps of at least 0.05,
// and every time the whole is reached.
#include <cstdint>
#include <optional>

namespace vantrel::update {

class progressSteps {
public:
    explicit progressSteps(std::int64_t expected) : expected_(expected) {}
    // The fraction to report after `received` bytes, if any.
    std::optional<double> after(std::int64_t received);

private:
    std::int64_t expected_;
    double last_ = 0;
};

}  // namespace vantrel::update
