#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orrisdune::image {

// One Huffman table of a JPEG file, as its DHT segment gives it: how many codes
// there are of each length 1..16, then the symbols in code order.
struct HuffmanCodes {
    const std::uint8_t* counts = nullptr; // 16 counts, lengths 1..16
    const std::uint8_t* symbols = nullptr;
};

// What one block of an MCU is decoded with.
struct BlockCoding {
    int component = 0; // whose DC prediction it continues
    int dc_table = 0;
    int ac_table = 0;
    int quant = 0; // whose quantization steps its coefficients are checked against
};

// Where the entropy decoder stands between two MCUs: everything needed to go on
// from there, on any thread.
struct EntropyPosition {
    const std::uint8_t* next = nullptr; // the next byte to read
    std::uint64_t bits = 0;             // bits read but not used, from the top
    int count = 0;                      // how many of them
    int padding = 0; // how many of those are zeros supplied after a marker or the end
    bool at_marker = false;
    int dc[4] = {};
    std::uint32_t restarts_left = 0; // MCUs before the next restart marker
    int next_restart = 0;            // the number that marker must carry
};

// Where an MCU starts, as a reading through the scan notes it: the bit of the coded
// data (counted from its first byte, eight to a byte as stored) and the DC
// predictions of the first three components, modulo 2^16.
struct McuStart {
    std::uint64_t bit;
    std::uint16_t dc[3];
};

// The Huffman-coded data of a sequential JPEG scan that holds every component,
// decoded MCU by MCU with the same results as libjpeg. It decodes only what
// libjpeg decodes without a word: a file it cannot follow exactly (a code missing
// from its table, a coefficient beyond the block or too large for the IDCT's exact
// range, bytes or markers where none belong, data that runs out) is left to
// libjpeg, which a false return says.
class JpegEntropy {
public:
    static constexpr int max_blocks = 10;

    using Steps = std::array<std::uint16_t, 64>;

    // `data` from the first byte after the scan header to the end of the file;
    // `steps[q]`: the quantization steps, in natural order, of the blocks whose
    // coding names q. False if a table is not one libjpeg takes, or the layout is
    // not one this decodes.
    bool init(std::span<const std::uint8_t> data, std::span<const HuffmanCodes> dc_tables,
              std::span<const HuffmanCodes> ac_tables, std::span<const BlockCoding> blocks,
              std::span<const Steps> steps, std::uint32_t restart_interval);
    bool has_restarts() const { return restart_interval_ != 0; }

    EntropyPosition start() const;
    // Decodes one MCU into `coefficients` (max_blocks x 64, natural order, written
    // whole for each block of the MCU).
    bool decode_mcu(EntropyPosition& at, std::int16_t* coefficients) const;
    // Reads one MCU without keeping its coefficients.
    bool skip_mcu(EntropyPosition& at) const;
    // Reads `count` MCUs without keeping their coefficients.
    bool skip(EntropyPosition& at, std::uint32_t count) const;
    // After the last MCU: whether the scan ends as libjpeg expects it to, with the
    // end of the file or its end marker.
    bool ends(const EntropyPosition& at) const;

    // Without restart markers, the scan can be read in parts at once: Huffman codes
    // fall back into step soon after a reading that starts at a wrong place, and
    // once two readings meet at the start of an MCU they go on alike.
    //
    // Where a position between two MCUs stands, as a bit of the data.
    std::uint64_t bit_of(const EntropyPosition& at) const;
    // A position at that bit, with these predictions, to go on from.
    EntropyPosition at_bit(std::uint64_t bit, const int* dc) const;
    // Notes every MCU start from `at` to the first at or past bit `until`; false if
    // the reading stops short (the last note is where it was).
    bool note(EntropyPosition at, std::uint64_t until, std::vector<McuStart>& notes) const;
    // The same from a guess: byte `from` as the start of an MCU with predictions of
    // zero, and a byte further on wherever that runs into a code the tables lack.
    void guess(std::uint64_t from, std::uint64_t until, std::vector<McuStart>& notes) const;
    // The coded data's size in bytes.
    std::uint64_t size() const { return static_cast<std::uint64_t>(end_ - begin_); }

    struct Table {
        // By the next 10 bits: the code's length (upper byte) and symbol (lower), or
        // 0 for a longer code.
        std::uint16_t fast[1 << 10];
        // For an AC table, by the next 10 bits when a code and its extra bits fit in
        // them: the coefficient (upper 16 bits), the zero run before it (bits 8..11)
        // and the bits used (lower 8); otherwise 0.
        std::int32_t fast_ac[1 << 10];
        // For an AC table, by the next 10 bits when a code fits in them, what reading
        // past the symbol takes: the bits of the code and its extra bits (lower 6),
        // the zero run (bits 8..11), and whether it is a coefficient (bit 12), the
        // end of the block (bit 13) or sixteen zeros (bit 14); otherwise 0.
        std::uint16_t skip[1 << 10];
        // For an AC table, by the next 12 bits: as many whole codes (of up to 10 bits)
        // with their extra bits as fit in them, up to and including an end of block.
        // The bits they take (lower 5), how far they move on in the block (bits 5..11)
        // and whether the last ends it (bit 12); 0 where not even one fits.
        std::uint16_t skip_many[1 << 12];
        std::int32_t maxcode[18];
        std::int32_t valoffset[18];
        std::uint8_t symbols[256];
    };

private:
    bool restart(EntropyPosition& at) const;
    bool restart_if_due(EntropyPosition& at) const;

    const std::uint8_t* end_ = nullptr;
    const std::uint8_t* begin_ = nullptr;
    Table dc_[4];
    Table ac_[4];
    BlockCoding blocks_[max_blocks];
    int block_count_ = 0;
    // The largest magnitude of each coefficient, in zigzag order, per quantization.
    std::array<std::uint16_t, 64> limits_[4] = {};
    std::uint32_t restart_interval_ = 0;
};

} // namespace orrisdune::image
