#include "image/jpeg_entropy.hpp"

#include <cstdlib>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace orrisdune::image {

namespace {

constexpr int lookahead = 10;
// A reading that only finds where each MCU starts takes a few codes at a time.
constexpr int skip_lookahead = 12;

// Dequantized coefficients up to this magnitude keep every sum of the IDCT within
// the range where libjpeg's C and SIMD code agree; real photos stay far below.
constexpr int idct_exact_bound = 1 << 14;

constexpr std::uint16_t skip_coefficient = 1 << 12;
constexpr std::uint16_t skip_end = 1 << 13;
constexpr std::uint16_t skip_zeros = 1 << 14;
constexpr std::uint16_t skip_many_end = 1 << 12;

// Zigzag position to natural (row-major) position.
constexpr std::uint8_t natural[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// A value of s extra bits: the upper half of the range as it stands, the lower
// half the negative values.
inline int extend(int v, int s) {
    return v < (1 << (s - 1)) ? v - (1 << s) + 1 : v;
}

// What the AC codes at the top of `bits` (skip_lookahead of them) read past, from
// the table's skip entries: whole codes with their extra bits, in turn, until one
// does not fit, the block ends, or the moves run past any block. Zeros follow the
// bits for the lookups; a code that fits reads none of them.
std::uint16_t skip_many_entry(const JpegEntropy::Table& t, std::uint32_t bits) {
    constexpr std::uint32_t mask = (1u << skip_lookahead) - 1;
    int used = 0, moved = 0;
    bool ended = false;
    while (!ended && moved <= 64) {
        const unsigned e = t.skip[((bits << used) & mask) >> (skip_lookahead - lookahead)];
        const int length = static_cast<int>(e & 63);
        if (!e || used + length > skip_lookahead)
            break;
        used += length;
        if (e & skip_coefficient)
            moved += static_cast<int>((e >> 8) & 15) + 1;
        else if (e & skip_zeros)
            moved += 16;
        else
            ended = true;
    }
    return static_cast<std::uint16_t>(used | (moved << 5) | (ended ? skip_many_end : 0));
}

// The canonical codes of a table, checked as libjpeg checks them when it builds its
// own decoding tables: at most 256 codes, none too long for its length, and DC
// symbols that name at most 15 extra bits.
bool build(const HuffmanCodes& coding, bool dc, JpegEntropy::Table& t) {
    std::uint8_t size[257];
    std::uint32_t code_of[257];
    int p = 0;
    for (int l = 1; l <= 16; ++l) {
        const int n = coding.counts[l - 1];
        if (p + n > 256)
            return false;
        for (int i = 0; i < n; ++i)
            size[p++] = static_cast<std::uint8_t>(l);
    }
    size[p] = 0;
    const int symbol_count = p;
    std::uint32_t code = 0;
    int si = size[0];
    p = 0;
    while (size[p]) {
        while (size[p] == si)
            code_of[p++] = code++;
        if (code >= (1u << si))
            return false;
        code <<= 1;
        ++si;
    }
    p = 0;
    for (int l = 1; l <= 16; ++l) {
        const int n = coding.counts[l - 1];
        if (n) {
            t.valoffset[l] = p - static_cast<std::int32_t>(code_of[p]);
            p += n;
            t.maxcode[l] = static_cast<std::int32_t>(code_of[p - 1]);
        } else {
            t.maxcode[l] = -1;
        }
    }
    t.valoffset[17] = 0;
    t.maxcode[17] = 0xFFFFF;
    std::memcpy(t.symbols, coding.symbols, 256);
    if (dc)
        for (int i = 0; i < symbol_count; ++i)
            if (coding.symbols[i] > 15)
                return false;
    std::memset(t.fast, 0, sizeof t.fast);
    std::memset(t.fast_ac, 0, sizeof t.fast_ac);
    std::memset(t.skip, 0, sizeof t.skip);
    p = 0;
    for (int l = 1; l <= lookahead; ++l)
        for (int i = 0; i < coding.counts[l - 1]; ++i, ++p) {
            const int shift = lookahead - l;
            const int symbol = coding.symbols[p];
            const int run = symbol >> 4;
            const int s = symbol & 15;
            for (std::uint32_t k = 0; k < (1u << shift); ++k) {
                const std::uint32_t index = (code_of[p] << shift) + k;
                t.fast[index] = static_cast<std::uint16_t>((l << 8) | symbol);
                if (!dc)
                    t.skip[index] = static_cast<std::uint16_t>(
                        s ? (l + s) | (run << 8) | skip_coefficient
                          : l | (symbol == 0xF0 ? skip_zeros : skip_end));
                if (!dc && s && l + s <= lookahead) {
                    const int extra =
                        static_cast<int>(index >> (lookahead - l - s)) & ((1 << s) - 1);
                    const int v = extend(extra, s);
                    t.fast_ac[index] =
                        static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << 16) |
                        (run << 8) | (l + s);
                }
            }
        }
    if (!dc)
        for (std::uint32_t index = 0; index < (1u << skip_lookahead); ++index)
            t.skip_many[index] = skip_many_entry(t, index);
    return true;
}

// The bit buffer and where its bytes come from, kept in registers while an MCU is
// decoded: nothing takes its address.
struct Reader {
    const std::uint8_t* next;
    std::uint64_t bits;
    int count;
    int padding;
    bool at_marker;
};

// Tops the bit buffer up to more than 56 bits one byte at a time, a stuffed 0xFF
// 0x00 (after any fill bytes) giving 0xFF. A marker, or the end of the data, stops
// the reading: zeros follow, counted as padding.
[[gnu::noinline]] Reader fill_slow(Reader r, const std::uint8_t* end) {
    while (r.count <= 56) {
        if (r.at_marker) {
            r.padding += 64 - r.count;
            r.count = 64;
            break;
        }
        if (r.next >= end) {
            r.at_marker = true;
            continue;
        }
        const std::uint8_t b = *r.next;
        if (b == 0xFF) {
            const std::uint8_t* q = r.next + 1;
            while (q < end && *q == 0xFF)
                ++q;
            if (q >= end || *q != 0) {
                r.at_marker = true;
                continue;
            }
            r.next = q + 1;
        } else {
            ++r.next;
        }
        r.bits |= std::uint64_t{b} << (56 - r.count);
        r.count += 8;
    }
    return r;
}

// The same eight bytes at a time where none of them is 0xFF.
[[gnu::always_inline]] inline void fill(Reader& r, const std::uint8_t* end) {
    if (!r.at_marker && end - r.next >= 8) {
        std::uint64_t w;
        std::memcpy(&w, r.next, 8);
        w = __builtin_bswap64(w);
        const std::uint64_t t = ~w;
        if (((t - 0x0101010101010101ull) & ~t & 0x8080808080808080ull) == 0) {
            const int n = (64 - r.count) >> 3;
            r.bits |= (w >> (64 - 8 * n)) << (64 - r.count - 8 * n);
            r.next += n;
            r.count += 8 * n;
            return;
        }
    }
    r = fill_slow(r, end);
}

Reader reader_at(const EntropyPosition& at) {
    return {at.next, at.bits, at.count, at.padding, at.at_marker};
}

void leave(const Reader& r, EntropyPosition& at) {
    at.next = r.next;
    at.bits = r.bits;
    at.count = r.count;
    at.padding = r.padding;
    at.at_marker = r.at_marker;
}

[[gnu::always_inline]] inline void use(Reader& r, int n) {
    r.bits <<= n;
    r.count -= n;
}

[[gnu::always_inline]] inline int bits_of(Reader& r, int s) {
    const int v = static_cast<int>(r.bits >> (64 - s));
    use(r, s);
    return v;
}

// The next symbol, or -1 for a code the table does not have; at least 16 bits
// must be in the buffer.
[[gnu::always_inline]] inline int symbol(Reader& r, const JpegEntropy::Table& t) {
    const unsigned e = t.fast[r.bits >> (64 - lookahead)];
    if (e) {
        use(r, static_cast<int>(e >> 8));
        return static_cast<int>(e & 0xFF);
    }
    for (int l = lookahead + 1; l <= 16; ++l) {
        const auto code = static_cast<std::int32_t>(r.bits >> (64 - l));
        if (code <= t.maxcode[l]) {
            use(r, l);
            return t.symbols[(code + t.valoffset[l]) & 0xFF];
        }
    }
    return -1;
}

// A block's DC difference from its component's last; false for a code the table
// does not have. A code and its extra bits take at most 31 bits.
[[gnu::always_inline]] inline bool dc_difference(Reader& r, const JpegEntropy::Table& t,
                                                 const std::uint8_t* end, int& diff) {
    if (r.count < 32)
        fill(r, end);
    const int s = symbol(r, t);
    if (s < 0)
        return false;
    diff = s ? extend(bits_of(r, s), s) : 0;
    return true;
}

// A block's 128 bytes zeroed with plain vector stores: GCC makes the memset of a
// block a string instruction, whose start-up costs more than the stores (7 % of
// the decode of a photo).
[[gnu::always_inline]] inline void zero_block(std::int16_t* block) {
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 8; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block) + i, zero);
#else
    std::memset(block, 0, 64 * sizeof *block);
#endif
}

} // namespace

bool JpegEntropy::init(std::span<const std::uint8_t> data, std::span<const HuffmanCodes> dc_tables,
                       std::span<const HuffmanCodes> ac_tables, std::span<const BlockCoding> blocks,
                       std::span<const Steps> steps, std::uint32_t restart_interval) {
    if (blocks.empty() || blocks.size() > max_blocks || dc_tables.size() > 4 ||
        ac_tables.size() > 4 || steps.size() > 4)
        return false;
    begin_ = data.data();
    end_ = data.data() + data.size();
    for (std::size_t i = 0; i < dc_tables.size(); ++i)
        if (!build(dc_tables[i], true, dc_[i]))
            return false;
    for (std::size_t i = 0; i < ac_tables.size(); ++i)
        if (!build(ac_tables[i], false, ac_[i]))
            return false;
    for (const BlockCoding& b : blocks)
        if (b.component < 0 || b.component > 3 || b.dc_table < 0 ||
            static_cast<std::size_t>(b.dc_table) >= dc_tables.size() || b.ac_table < 0 ||
            static_cast<std::size_t>(b.ac_table) >= ac_tables.size() || b.quant < 0 ||
            static_cast<std::size_t>(b.quant) >= steps.size())
            return false;
    std::copy(blocks.begin(), blocks.end(), blocks_);
    block_count_ = static_cast<int>(blocks.size());
    // Each coefficient whose product with its step the IDCT takes exactly as libjpeg
    // does; a step of zero is left to libjpeg.
    for (std::size_t q = 0; q < steps.size(); ++q)
        for (int k = 0; k < 64; ++k) {
            const int step = steps[q][natural[k]];
            if (step == 0)
                return false;
            limits_[q][static_cast<std::size_t>(k)] =
                static_cast<std::uint16_t>(std::min(idct_exact_bound - 1, idct_exact_bound / step));
        }
    restart_interval_ = restart_interval;
    return true;
}

EntropyPosition JpegEntropy::start() const {
    EntropyPosition a;
    a.next = begin_;
    a.restarts_left = restart_interval_;
    return a;
}

// libjpeg throws away the bits left of the byte the interval ended in, then reads
// the marker. Whole bytes before it, or another marker than the one due, it takes
// with a warning and its own recovery: those files are left to it.
bool JpegEntropy::restart(EntropyPosition& a) const {
    if (a.count - a.padding >= 8)
        return false;
    const std::uint8_t* p = a.next;
    if (p >= end_ || *p != 0xFF)
        return false;
    while (p < end_ && *p == 0xFF)
        ++p;
    if (p >= end_ || *p != 0xD0 + a.next_restart)
        return false;
    a.next = p + 1;
    a.bits = 0;
    a.count = 0;
    a.padding = 0;
    a.at_marker = false;
    for (int& dc : a.dc)
        dc = 0;
    a.restarts_left = restart_interval_;
    a.next_restart = (a.next_restart + 1) & 7;
    return true;
}

// Before an MCU: the restart marker due there, if one is.
bool JpegEntropy::restart_if_due(EntropyPosition& at) const {
    if (!restart_interval_)
        return true;
    if (at.restarts_left == 0 && !restart(at))
        return false;
    --at.restarts_left;
    return true;
}

bool JpegEntropy::decode_mcu(EntropyPosition& at, std::int16_t* coefficients) const {
    if (!restart_if_due(at))
        return false;
    Reader r = reader_at(at);
    for (int b = 0; b < block_count_; ++b) {
        const BlockCoding& coding = blocks_[b];
        const Table& ac = ac_[coding.ac_table];
        const std::uint16_t* limit = limits_[coding.quant].data();
        std::int16_t* block = coefficients + 64 * b;
        zero_block(block);
        int diff;
        if (!dc_difference(r, dc_[coding.dc_table], end_, diff))
            return false;
        const int dc = at.dc[coding.component] + diff;
        if (std::abs(dc) > limit[0])
            return false;
        at.dc[coding.component] = dc;
        block[0] = static_cast<std::int16_t>(dc);
        for (int k = 1; k < 64;) {
            if (r.count < 32)
                fill(r, end_);
            const std::int32_t f = ac.fast_ac[r.bits >> (64 - lookahead)];
            int v;
            if (f) {
                k += (f >> 8) & 15;
                use(r, f & 255);
                v = f >> 16;
            } else {
                const int rs = symbol(r, ac);
                if (rs < 0)
                    return false;
                const int size = rs & 15;
                if (!size) {
                    if (rs != 0xF0)
                        break; // the rest of the block is zero
                    k += 16;   // sixteen zeros; a run past the end ends the block
                    continue;
                }
                k += rs >> 4;
                v = extend(bits_of(r, size), size);
            }
            // A coefficient past the end libjpeg writes over the last one.
            if (k > 63)
                return false;
            if (std::abs(v) > limit[k])
                return false;
            block[natural[k]] = static_cast<std::int16_t>(v);
            ++k;
        }
    }
    // Zeros after the data were decoded: libjpeg warns and decodes on its own way.
    if (r.count < r.padding)
        return false;
    leave(r, at);
    return true;
}

// Only the reading's place, and the DC predictions, matter here: the extra bits of a
// coefficient are passed over unread, and a coefficient too large for the IDCT's
// exact range is left for the decode of the MCU to find.
bool JpegEntropy::skip_mcu(EntropyPosition& at) const {
    if (!restart_if_due(at))
        return false;
    Reader r = reader_at(at);
    for (int b = 0; b < block_count_; ++b) {
        const BlockCoding& coding = blocks_[b];
        const Table& ac = ac_[coding.ac_table];
        int diff;
        if (!dc_difference(r, dc_[coding.dc_table], end_, diff))
            return false;
        // Read from a guessed place, the predictions are offsets that may run far: they
        // wrap, and only their differences count. Their range is the decode's to check.
        at.dc[coding.component] = static_cast<int>(
            static_cast<std::uint32_t>(at.dc[coding.component]) + static_cast<std::uint32_t>(diff));
        int k = 1;
        while (k < 64) {
            if (r.count < 32)
                fill(r, end_);
            // Where the codes a lookup reads past stay inside the block, and an end of
            // block among them has room before the block is full, they are read as one;
            // otherwise one code at a time, as the rules at the block's end need.
            const unsigned many = ac.skip_many[r.bits >> (64 - skip_lookahead)];
            const int moved = static_cast<int>((many >> 5) & 127);
            const int end_room = many & skip_many_end ? 1 : 0;
            if (many && k + moved + end_room <= 64) {
                use(r, static_cast<int>(many & 31));
                k += moved;
                if (many & skip_many_end)
                    break;
                continue;
            }
            const unsigned e = ac.skip[r.bits >> (64 - lookahead)];
            if (e & skip_coefficient) {
                k += static_cast<int>((e >> 8) & 15) + 1;
                use(r, static_cast<int>(e & 63));
                continue;
            }
            int rs;
            if (e) {
                use(r, static_cast<int>(e & 63));
                rs = e & skip_end ? 0 : 0xF0;
            } else {
                rs = symbol(r, ac);
                if (rs < 0)
                    return false;
                if (rs & 15) {
                    k += (rs >> 4) + 1;
                    use(r, rs & 15);
                    continue;
                }
            }
            if (rs != 0xF0)
                break;
            k += 16;
            if (k >= 64) {
                k = 64; // a run past the end ends the block
                break;
            }
        }
        // A coefficient past the end libjpeg writes over the last one.
        if (k > 64)
            return false;
    }
    if (r.count < r.padding)
        return false;
    leave(r, at);
    return true;
}

bool JpegEntropy::skip(EntropyPosition& at, std::uint32_t count) const {
    for (std::uint32_t i = 0; i < count; ++i)
        if (!skip_mcu(at))
            return false;
    return true;
}

std::uint64_t JpegEntropy::bit_of(const EntropyPosition& at) const {
    // The bits still in the buffer go back to the bytes they came from, a stuffed
    // 0xFF 0x00 being one.
    const std::uint8_t* p = at.next;
    int unread = at.count - at.padding;
    for (; unread >= 8; unread -= 8)
        p -= p - begin_ >= 2 && p[-1] == 0x00 && p[-2] == 0xFF ? 2 : 1;
    return static_cast<std::uint64_t>(p - begin_) * 8 - static_cast<std::uint64_t>(unread);
}

EntropyPosition JpegEntropy::at_bit(std::uint64_t bit, const int* dc) const {
    EntropyPosition a;
    const std::uint64_t byte = (bit + 7) / 8;
    const int unread = static_cast<int>(byte * 8 - bit);
    a.next = begin_ + byte;
    if (unread > 0) {
        const std::uint8_t b =
            a.next[-1] == 0x00 && byte >= 2 && a.next[-2] == 0xFF ? 0xFF : a.next[-1];
        a.bits = std::uint64_t{static_cast<std::uint8_t>(b & ((1u << unread) - 1))}
                 << (64 - unread);
        a.count = unread;
    }
    for (int c = 0; c < 4; ++c)
        a.dc[c] = dc[c];
    a.restarts_left = restart_interval_;
    return a;
}

bool JpegEntropy::note(EntropyPosition at, std::uint64_t until,
                       std::vector<McuStart>& notes) const {
    for (;;) {
        const std::uint64_t bit = bit_of(at);
        notes.push_back(
            {bit,
             {static_cast<std::uint16_t>(at.dc[0]), static_cast<std::uint16_t>(at.dc[1]),
              static_cast<std::uint16_t>(at.dc[2])}});
        if (bit >= until)
            return true;
        if (!skip_mcu(at))
            return false;
    }
}

void JpegEntropy::guess(std::uint64_t from, std::uint64_t until,
                        std::vector<McuStart>& notes) const {
    const std::uint64_t size = static_cast<std::uint64_t>(end_ - begin_);
    for (std::uint64_t byte = from; byte < size && byte * 8 < until;) {
        // A byte after 0xFF is a stuffed zero or a marker's code, not data to start at.
        if (byte > 0 && begin_[byte - 1] == 0xFF) {
            ++byte;
            continue;
        }
        const int zero[4] = {};
        EntropyPosition at = at_bit(byte * 8, zero);
        notes.clear();
        if (note(at, until, notes))
            return;
        // The guess ran into a code the tables lack: the place was wrong. Where the
        // data itself ends, the notes made so far stand.
        const std::uint64_t stopped = notes.back().bit / 8;
        if (stopped + 16 >= size)
            return;
        byte = std::max(byte + 1, stopped);
    }
}

bool JpegEntropy::ends(const EntropyPosition& a) const {
    if (a.count - a.padding >= 8)
        return false;
    const std::uint8_t* p = a.next;
    if (p >= end_)
        return true; // libjpeg supplies the end marker itself
    if (*p != 0xFF)
        return false;
    while (p < end_ && *p == 0xFF)
        ++p;
    return p >= end_ || *p == 0xD9;
}

} // namespace orrisdune::image
