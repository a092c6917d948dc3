#pragma once

#include "image/image.hpp"
#include "try.hpp"

namespace orrisdune::image {

// What a progressive decoder tells about its rows.
class RowSink {
public:
    virtual ~RowSink() = default;
    // The decoder knows the picture's size, format and profile; `header` holds no
    // pixels. A sink that answers true takes the rows itself: the decoder then
    // writes each row where row(y) says, in order, keeps no picture of its own and
    // returns one without pixels (its size, format and profile only). Otherwise
    // the decoder keeps the whole picture and reports it through rows_ready.
    virtual bool take_rows(const Image& header) {
        (void)header;
        return false;
    }
    // For a sink that took the rows: where row y goes. Asking for row y says that
    // every row before it holds its final pixels; the call may wait until the
    // place is free.
    virtual std::uint8_t* row(std::uint32_t y) {
        (void)y;
        return nullptr;
    }
    // For a sink that took the rows: how far ahead of the rows holding their final
    // pixels a decoder may ask for places, for a decoder that finishes rows on
    // other threads. Zero (the default): every row is asked for with row(y).
    virtual std::uint32_t rows_ahead() { return 0; }
    // For a sink that took the rows: where row y goes while only the first
    // `final_rows` rows hold their final pixels, with y < final_rows + rows_ahead().
    // Rows are asked for in order and final_rows never goes down; the call may
    // wait until the place is free.
    virtual std::uint8_t* row_ahead(std::uint32_t y, std::uint32_t final_rows) {
        (void)y;
        (void)final_rows;
        return nullptr;
    }
    // For a decoder that keeps the picture: called once the pixel buffer exists,
    // then as rows arrive.
    virtual void rows_ready(const Image& partial, std::uint32_t rows) = 0;
    // The decode failed after take_rows or rows_ready was called: the rows are
    // about to go.
    virtual void abandon() = 0;
    // Before the decoder runs: the file it decodes is held whole, `bytes` of it,
    // until the decode ends. A sink that counts what a decode holds claims them and
    // answers what the decoder's own picture may take beside them (a refusal fails
    // the decode); the default counts nothing.
    virtual ImageResult<std::uint64_t> hold_file(std::uint64_t bytes) {
        (void)bytes;
        return decode_budget;
    }
    // The smallest picture the sink can use, given the size the file declares. A
    // decoder that can scale while decoding (JPEG, by eighths) may deliver any
    // size from this up; the default asks for the whole picture.
    virtual Size smallest_useful(Size declared) { return declared; }
    // Whether any size from smallest_useful up to the whole picture serves the sink
    // alike (it scales the picture anyway), so that a decoder may choose a larger
    // one it makes sooner.
    virtual bool larger_serves() { return false; }
};

// Where a decoder puts its rows: into its own picture, or where the sink says.
// Decoders that can deliver rows one by one use it for both cases.
class RowTarget {
public:
    // Asks the sink (if any) to take the rows of a picture of this header; when it
    // does not, allocates the whole picture after checking it against the budget
    // and the picture allowance.
    // Either way a picture larger than the budget is refused.
    static ImageResult<RowTarget> start(Image header, RowSink* sink) {
        ORRISDUNE_TRY(fits,
                      check_budget(header.width, header.height, header.format, Beside::NotCounted));
        RowTarget target;
        target.sink_ = sink;
        if (sink && sink->take_rows(header)) {
            target.streaming_ = true;
            target.picture_ = std::move(header);
            return target;
        }
        ORRISDUNE_TRY(whole, allocate(header.width, header.height, header.format));
        whole->icc_profile = std::move(header.icc_profile);
        target.picture_ = std::move(*whole);
        return target;
    }

    bool streaming() const { return streaming_; }
    // Where row y goes; rows are asked for in order.
    std::uint8_t* row(std::uint32_t y) { return streaming_ ? sink_->row(y) : picture_.row(y); }
    // How far ahead of its final rows a decoder may ask for places (the whole
    // picture when it is the decoder's own), and where row y goes meanwhile; for
    // a picture of the decoder's own, final rows are told with report().
    std::uint32_t rows_ahead() const { return streaming_ ? sink_->rows_ahead() : picture_.height; }
    std::uint8_t* row_ahead(std::uint32_t y, std::uint32_t final_rows) {
        return streaming_ ? sink_->row_ahead(y, final_rows) : picture_.row(y);
    }
    // The picture being filled (no pixels when the sink takes the rows).
    Image& picture() { return picture_; }
    // The decode failed: the sink hears of it.
    void abandon() {
        if (sink_ && (streaming_ || reported_))
            sink_->abandon();
    }
    // For a decoder keeping the picture: tells the sink how many rows are in.
    void report(std::uint32_t rows) {
        if (sink_ && !streaming_) {
            reported_ = true;
            sink_->rows_ready(picture_, rows);
        }
    }
    // The decoded picture; the sink, if it took the rows, has every one of them.
    Image done() { return std::move(picture_); }

private:
    RowSink* sink_ = nullptr;
    bool streaming_ = false;
    bool reported_ = false;
    Image picture_;
};

} // namespace orrisdune::image
