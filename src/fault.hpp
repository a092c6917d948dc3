#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

namespace orrisdune {

// The detail text of the exception being handled: "not enough memory" for a failed
// allocation, the exception's own text otherwise. Call it only inside a catch block.
std::string current_fault_text();

// Runs `work`, which answers a tl::expected; an exception it throws (a failed
// allocation included) becomes the error `fail(detail)` instead of leaving.
template <class Work, class Fail>
auto contain(Work&& work, Fail&& fail) -> std::invoke_result_t<Work> {
    try {
        return std::forward<Work>(work)();
    } catch (...) {
        return tl::unexpected(std::forward<Fail>(fail)(current_fault_text()));
    }
}

} // namespace orrisdune
