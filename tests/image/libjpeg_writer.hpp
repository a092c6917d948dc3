#pragma once

#include "helpers.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>

#include <jpeglib.h>

namespace orrisdune::testing {

// A JPEG as libjpeg writes it from packed samples, `components` a pixel in `space`,
// `stride` bytes a row (packed when 0): its defaults, then whatever `configure`
// sets before the compression starts.
inline Bytes libjpeg_write(const std::uint8_t* samples, std::uint32_t width, std::uint32_t height,
                           int components, J_COLOR_SPACE space,
                           const std::function<void(jpeg_compress_struct&)>& configure = {},
                           std::size_t stride = 0) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = components;
    cinfo.in_color_space = space;
    jpeg_set_defaults(&cinfo);
    if (configure)
        configure(cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    if (stride == 0)
        stride = std::size_t{width} * static_cast<std::size_t>(components);
    while (cinfo.next_scanline < cinfo.image_height) {
        auto* row = const_cast<JSAMPROW>(samples + std::size_t{cinfo.next_scanline} * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

} // namespace orrisdune::testing
