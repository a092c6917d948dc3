#pragma once

#include <array>
#include <cstddef>

namespace orrisdune::shell {

inline constexpr int window_icon_side = 32;
inline constexpr std::size_t window_icon_bytes = window_icon_side * window_icon_side * 4;

// The 32 x 32 window icon as straight (not premultiplied) RGBA rows, made at build
// time from icons/32x32.png.
extern const std::array<unsigned char, window_icon_bytes> window_icon_rgba;

} // namespace orrisdune::shell
