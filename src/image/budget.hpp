#pragma once

#include "image/image.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace orrisdune::image {

// What one job holds at once, against the allowance a decode has: each buffer is
// claimed before it is allocated, so whatever the file the job stays within it.
// `whose` names the job in a refusal ("a preparation").
class Budget {
public:
    explicit Budget(std::string_view whose)
        : whose_(whose) {}

    ImageResult<void> claim(std::uint64_t bytes, std::string_view what) {
        if (bytes > left())
            return tl::unexpected(fmt::format("{} needs {} bytes, more than the {} bytes left "
                                              "of what {} may claim",
                                              what, bytes, left(), whose_));
        used_ += bytes;
        return {};
    }
    void release(std::uint64_t bytes) { used_ -= std::min(bytes, used_); }
    std::uint64_t left() const { return decode_budget - used_; }

private:
    std::string_view whose_;
    std::uint64_t used_ = 0;
};

} // namespace orrisdune::image
