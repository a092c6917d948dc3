#pragma once

#include "image/jpeg_entropy.hpp"
#include "image/parallel.hpp"
#include "image/row_sink.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <cstdio>
#include <jpeglib.h>

namespace orrisdune::image {

// The usual colour photo (sequential Huffman-coded YCbCr in one scan, luma sampled
// 2x2, 2x1 or 1x1 against chroma 1x1, at full or half size) decoded on several
// threads, row by row straight into the rows' places, with libjpeg-turbo's results
// byte for byte.
//
// With many helpers, the coded data is first read through, noting where each
// piece of each iMCU row starts: where it is large and has no restart markers, in
// parts on several threads, the calling thread decoding the first part as it goes;
// otherwise on the calling thread as the rows go. The helpers then decode the
// pieces from there. With a few, reading the scan twice costs more than the threads
// give back: the calling thread decodes the coefficients of each row, once, into a
// ring, and hands the row on. Either way the helpers run the IDCT, and upsample the
// chroma and convert to RGB as libjpeg does (its accurate integer IDCT, its
// triangle filter with its rounding and edge rules, its fixed-point YCbCr tables).
// Where the file needs libjpeg's own handling (a warning, its recovery from bad
// data, a layout this does not follow), the rows from there on are left to it:
// run() says how many rows are final, and libjpeg, still at the start of the scan,
// decodes it and fills the rest through place().
class JpegRows {
public:
    // Whether a decode whose header libjpeg has read (output size and colour space
    // chosen, decompression not started) can be done here.
    static bool suits(const jpeg_decompress_struct& cinfo);
    // Whether this machine has the helpers to make this decode faster than libjpeg
    // alone.
    static bool pays_off();
    // How many helpers a decode here takes (one); tests ask for none, to decode on
    // the helpers on any machine.
    static void need_helpers(std::size_t helpers);
    // The scan read once, by the calling thread, or twice, the second time on several
    // threads at once: by default the one that is faster with this machine's
    // helpers; tests choose.
    enum class Reading : std::uint8_t { Fastest, Once, Twice };
    static void choose_reading(Reading reading);
    // The rows it asks places for ahead of the final ones, at least: a target must
    // have that many.
    static std::uint32_t rows_ahead_needed(const jpeg_decompress_struct& cinfo);
    // What it holds of its own for a target with this much room ahead.
    static std::uint64_t bytes(const jpeg_decompress_struct& cinfo, std::uint32_t ahead);

    // `scan` from the first byte of the scan's coded data to the end of the file.
    JpegRows(const jpeg_decompress_struct& cinfo, std::span<const std::uint8_t> scan,
             RowTarget& out);
    JpegRows(const JpegRows&) = delete;
    JpegRows& operator=(const JpegRows&) = delete;
    ~JpegRows();

    // Decodes the picture; the rows from the top that hold their final pixels: all
    // of them, or fewer when libjpeg must do the rest.
    std::uint32_t run();
    // Where row y goes for libjpeg going on after run(): a place already asked for,
    // or the next one.
    std::uint8_t* place(std::uint32_t y);

private:
    enum State : std::uint8_t { queued, running, done, failed };

    std::uint32_t first_row(std::uint32_t r) const;
    std::uint32_t end_row(std::uint32_t r) const;
    std::uint8_t* sample_row(int component, std::uint32_t y) const;
    // Decodes a piece from `at`, its start, leaving `at` where the next piece starts;
    // when the scan is read once, from the coefficients the reading left.
    bool decode_piece(std::uint32_t piece, EntropyPosition& at);
    // Where the reading leaves the coefficients of MCU m of row r, when it reads the
    // scan once.
    std::int16_t* coded_mcu(std::uint32_t r, std::uint32_t m) {
        return coded_.data() + (std::size_t{r % slots_} * mcus_ + m) * mcu_coefficients_;
    }
    // Reads through row r from `at`, noting where its pieces start.
    bool read_row(std::uint32_t r, EntropyPosition& at);
    // Decodes the coefficients of row r from `at` into its place in the ring.
    bool code_row(std::uint32_t r, EntropyPosition& at);
    void convert(std::uint32_t r);
    void input_done(std::uint32_t r);
    void fail(std::uint32_t r);
    bool failed_by(std::uint32_t r) const;
    void run_decode(std::uint32_t piece);
    // Decodes the rows as the reading through the scan gets to them, until every row
    // is taken or the reading stops.
    void decode_rows();
    bool await_start(std::uint32_t r);
    // The scan read in parts at once: this thread decodes the first part as it goes
    // while the helpers note where the MCUs of the others start.
    struct Parts;
    // Starts the helpers' readings; false if it is not worth it.
    bool read_parts(Parts& parts);
    // Decodes row r on this thread from `at`, its start, leaving `at` at the next.
    bool lead_row(std::uint32_t r, EntropyPosition& at);
    // Once this thread's decode stands at the start of row r: joins the parts up from
    // there and notes where each piece of the rows from r on starts; false if the
    // parts do not join up (a damaged file, which the reading on from `at` then
    // meets).
    bool join_parts(Parts& parts, std::uint32_t r, const EntropyPosition& at);
    // A piece's decode is over, on whichever thread ran it.
    void decoded(std::uint32_t piece, bool ok);
    // Waits (or works on this thread) until the first `rows` rows are final; false
    // if they never will be.
    bool wait_final(std::uint32_t rows);
    void advance();

    RowTarget& out_;
    bool usable_ = false;
    // Counts a usable decode among those under way in the process while it lasts,
    // from its set-up on: how it reads the scan depends on the others.
    struct UnderWay {
        UnderWay();
        ~UnderWay();
        UnderWay(const UnderWay&) = delete;
        UnderWay& operator=(const UnderWay&) = delete;
    };
    std::optional<UnderWay> under_way_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t imcu_rows_ = 0;
    std::uint32_t mcus_ = 0;        // MCUs across
    std::uint32_t pieces_ = 1;      // decodes per row, side by side
    std::uint32_t piece_mcus_ = 0;  // MCUs each (the last may have fewer)
    std::uint32_t luma_across_ = 1; // luma blocks per MCU across
    std::uint32_t luma_down_ = 1;   // and down
    std::uint32_t luma_size_ = 8;   // samples across and down a block gives, by component
    std::uint32_t chroma_size_ = 8;
    bool wide_ = false;  // chroma upsampled twice as wide
    bool tall_ = false;  // chroma upsampled twice as tall
    bool fancy_ = false; // libjpeg filters only chroma rows wider than two samples
    std::uint32_t chroma_width_ = 0;
    std::uint32_t chroma_height_ = 0;
    std::uint32_t ahead_ = 0;
    std::uint32_t slots_ = 0; // iMCU rows of samples kept

    std::unique_ptr<JpegEntropy> entropy_;
    JpegEntropy::Steps quant_[3] = {};
    // When the scan is read once: the coefficients of the last few iMCU rows, a
    // ring as the samples are, each MCU's blocks in turn.
    std::vector<std::int16_t> coded_;
    std::size_t mcu_coefficients_ = 0;

    // Each component's samples of the last few iMCU rows, in a ring.
    struct Plane {
        std::vector<std::uint8_t> samples;
        std::size_t stride = 0;
        std::uint32_t imcu_rows = 0;
        std::uint32_t ring_rows = 0;
    };
    Plane planes_[3];
    // Per slot: the conversion's chroma rows widened, and its sums of two rows.
    std::vector<std::uint8_t> widened_;

    std::uint32_t imcu_count_ = 0;
    std::vector<EntropyPosition> starts_; // per piece of each row
    std::unique_ptr<std::atomic<std::uint8_t>[]> decoding_;
    // Per iMCU row: the decodes its conversion still waits for (its own, the one
    // above it for the chroma row its first output row reads, and for the last row
    // the check that the scan ends as it should).
    std::unique_ptr<std::atomic<int>[]> inputs_;
    std::unique_ptr<std::atomic<bool>[]> converted_;
    std::atomic<std::uint32_t> failed_row_;
    std::atomic<std::uint32_t> started_{0}; // rows whose start and places are known
    std::atomic<std::uint32_t> taken_{0};   // pieces handed to a decoding thread
    std::atomic<bool> stopped_{false};      // the reading stopped short
    std::atomic<unsigned> sleepers_{0};     // decoders asleep until a row starts
    std::vector<std::uint8_t*> places_;
    std::uint32_t placed_ = 0;   // rows with a place
    std::uint32_t oldest_ = 0;   // first iMCU row not yet seen converted
    std::uint32_t final_ = 0;    // rows converted, all of them before too
    std::uint32_t reported_ = 0; // rows told to a sink watching the decoder's picture
    bool told_ = false;
    std::mutex mutex_;
    std::condition_variable finished_;
    TaskGroup helpers_; // last: its tasks go before what they use
};

} // namespace orrisdune::image
