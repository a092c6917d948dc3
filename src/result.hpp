#pragma once

#include "try.hpp"

#include <tl/expected.hpp>

namespace orrisdune {

struct AppError;

// Every fallible core operation answers its value or one AppError.
template <class T> using Result = tl::expected<T, AppError>;

} // namespace orrisdune
