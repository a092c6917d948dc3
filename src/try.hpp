#pragma once

#include <utility>

#include <tl/expected.hpp>

// Declares `name` as the tl::expected `expr` answers and, when it holds an error,
// returns that error from the enclosing function. The value is then `*name`.
// An error of another kind is converted first with `.map_error(...)`.
#define ORRISDUNE_TRY(name, expr)                                                                  \
    auto name = (expr);                                                                            \
    if (!name)                                                                                     \
    return tl::unexpected(std::move(name).error())
