#pragma once

#include "image/image.hpp"

namespace orrisdune::image {

// What a progressive decoder tells about its rows.
class RowSink {
public:
    virtual ~RowSink() = default;
    // Called once the pixel buffer exists, then as rows arrive.
    virtual void rows_ready(const Image& partial, std::uint32_t rows) = 0;
    // The decode failed after rows_ready was called: the buffer is about to go.
    virtual void abandon() = 0;
    // The smallest picture the sink can use, given the size the file declares. A
    // decoder that can scale while decoding (JPEG, by eighths) may deliver any
    // size from this up; the default asks for the whole picture.
    virtual Size smallest_useful(Size declared) { return declared; }
};

} // namespace orrisdune::image
