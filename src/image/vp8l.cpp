#include "image/vp8l.hpp"
#include "image/parallel.hpp"
#include "image/vp8l_prefix.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <span>

#include <emmintrin.h>

#include <fmt/format.h>

// The encoder keeps to what pays on photographs: subtract-green, a predictor
// chosen per block, cross colour on the residuals, then one set of five prefix
// codes. There is no colour cache, no palette and no search for matches; the only
// backward references repeat the pixel to the left or the row above, which flat
// areas (and their zero residuals) need.

namespace orrisdune::image {

namespace {

using namespace vp8l;
using Argb = std::uint32_t;

// ---------------------------------------------------------------------------
// Pixels as the bitstream holds them: ARGB in one word, one byte per channel.

Argb sub_pixels(Argb a, Argb b) {
    const Argb ag = 0x00ff00ffu + (a & 0xff00ff00u) - (b & 0xff00ff00u);
    const Argb rb = 0xff00ff00u + (a & 0x00ff00ffu) - (b & 0x00ff00ffu);
    return (ag & 0xff00ff00u) | (rb & 0x00ff00ffu);
}

Argb average2(Argb a, Argb b) {
    return (((a ^ b) & 0xfefefefeu) >> 1) + (a & b);
}

int channel(Argb p, unsigned shift) {
    return static_cast<int>((p >> shift) & 0xff);
}

// The channels as four 16-bit lanes, and back with each clamped to 0..255.
__m128i widened(Argb p) {
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(p)), _mm_setzero_si128());
}
Argb narrowed(__m128i v) {
    return static_cast<Argb>(_mm_cvtsi128_si32(_mm_packus_epi16(v, v)));
}

// The neighbour nearer, summed over the channels, to the gradient's guess
// L + T - TL: the distance of L from it is |T - TL|, that of T is |L - TL|.
Argb select(Argb l, Argb t, Argb tl) {
    const __m128i corner = _mm_cvtsi32_si128(static_cast<int>(tl));
    const int from_left =
        _mm_cvtsi128_si32(_mm_sad_epu8(_mm_cvtsi32_si128(static_cast<int>(t)), corner));
    const int from_top =
        _mm_cvtsi128_si32(_mm_sad_epu8(_mm_cvtsi32_si128(static_cast<int>(l)), corner));
    return from_top <= from_left ? t : l;
}

Argb clamp_add_subtract_full(Argb a, Argb b, Argb c) {
    return narrowed(_mm_sub_epi16(_mm_add_epi16(widened(a), widened(b)), widened(c)));
}

Argb clamp_add_subtract_half(Argb a, Argb b) {
    const __m128i wa = widened(a);
    const __m128i d = _mm_sub_epi16(wa, widened(b));
    // Halved towards zero, as C's division does: negative differences round up.
    const __m128i half = _mm_srai_epi16(_mm_add_epi16(d, _mm_srli_epi16(d, 15)), 1);
    return narrowed(_mm_add_epi16(wa, half));
}

// The fourteen predictors, by their number in the bitstream.
template <unsigned Mode> Argb predict(Argb l, Argb t, Argb tl, Argb tr) {
    if constexpr (Mode == 0)
        return 0xff000000u;
    else if constexpr (Mode == 1)
        return l;
    else if constexpr (Mode == 2)
        return t;
    else if constexpr (Mode == 3)
        return tr;
    else if constexpr (Mode == 4)
        return tl;
    else if constexpr (Mode == 5)
        return average2(average2(l, tr), t);
    else if constexpr (Mode == 6)
        return average2(l, tl);
    else if constexpr (Mode == 7)
        return average2(l, t);
    else if constexpr (Mode == 8)
        return average2(tl, t);
    else if constexpr (Mode == 9)
        return average2(t, tr);
    else if constexpr (Mode == 10)
        return average2(average2(l, tl), average2(t, tr));
    else if constexpr (Mode == 11)
        return select(l, t, tl);
    else if constexpr (Mode == 12)
        return clamp_add_subtract_full(l, t, tl);
    else
        return clamp_add_subtract_half(average2(l, t), tl);
}

// Residuals of row pixels [x0, x1), x0 >= 1, computed from the last pixel down so
// that `out` may be `row` itself. `above` is the row before, one longer: its last
// word is row[0], which is what the rightmost pixel's upper right neighbour is.
using ResidualFn = void (*)(const Argb* row, const Argb* above, std::uint32_t x0, std::uint32_t x1,
                            Argb* out);

template <unsigned Mode>
void residuals(const Argb* row, const Argb* above, std::uint32_t x0, std::uint32_t x1, Argb* out) {
    for (std::uint32_t x = x1; x-- > x0;)
        out[x] =
            sub_pixels(row[x], predict<Mode>(row[x - 1], above[x], above[x - 1], above[x + 1]));
}

template <unsigned... Modes>
constexpr std::array<ResidualFn, sizeof...(Modes)>
residual_table(std::integer_sequence<unsigned, Modes...>) {
    return {&residuals<Modes>...};
}

constexpr auto residual_fns = residual_table(std::make_integer_sequence<unsigned, 14>{});

// ---------------------------------------------------------------------------
// The predictor transform.

// 16 x 16 blocks for both the predictor and cross colour: on a photo they code
// some 0.5 % smaller than 32 x 32, their own pictures included, and one strip of
// blocks is a small unit of work for the helper threads.
constexpr unsigned block_bits = 4;
constexpr std::uint32_t block_size = 1u << block_bits;

// What a residual byte roughly costs once coded, in quarter bits: small
// differences either way are cheap, about one bit per doubling of their size.
const std::array<std::uint8_t, 256> residual_cost = [] {
    std::array<std::uint8_t, 256> table{};
    for (unsigned r = 0; r < 256; ++r) {
        const unsigned size = r < 128 ? r : 256 - r;
        table[r] = static_cast<std::uint8_t>(std::lround(4 * std::log2(1.0 + size)));
    }
    return table;
}();

std::uint32_t cost_of(const Argb* residual, std::uint32_t x0, std::uint32_t x1) {
    std::uint32_t sum = 0;
    for (std::uint32_t x = x0; x < x1; ++x) {
        const Argb r = residual[x];
        sum += residual_cost[r >> 24] + residual_cost[(r >> 16) & 0xff] +
               residual_cost[(r >> 8) & 0xff] + residual_cost[r & 0xff];
    }
    return sum;
}

// The modes tried on every block: the neighbours, their mean, and the gradient
// predictors, which between them take nearly every block of a photograph.
constexpr std::array<std::uint8_t, 7> candidate_modes = {1, 2, 7, 10, 11, 12, 13};

// Subtract-green: red and blue minus green, which takes out most of what the three
// channels of a photo have in common. Answers the AND of the alphas: 255 when
// every pixel is opaque.
std::uint8_t to_argb(const std::uint8_t* rgba, std::uint32_t width, Argb* out) {
    std::uint8_t alphas = 255;
    for (std::uint32_t x = 0; x < width; ++x, rgba += 4) {
        const std::uint8_t g = rgba[1];
        alphas &= rgba[3];
        out[x] = (Argb{rgba[3]} << 24) | (Argb{static_cast<std::uint8_t>(rgba[0] - g)} << 16) |
                 (Argb{g} << 8) | static_cast<std::uint8_t>(rgba[2] - g);
    }
    return alphas;
}

struct Strips {
    std::uint32_t width;
    std::uint32_t height;
    Argb* px;             // the whole picture, transformed then replaced by residuals
    const Argb* boundary; // per strip, the row above it and then the strip's first pixel
    std::uint8_t* modes;  // per block

    std::uint32_t blocks_across() const { return (width + block_size - 1) >> block_bits; }
    Argb* row(std::uint32_t y) const { return px + std::size_t{y} * width; }
    const Argb* above(std::uint32_t y, std::uint32_t strip_top) const {
        return y == strip_top ? boundary + std::size_t{y >> block_bits} * (width + 1) : row(y - 1);
    }
};

void choose_modes(const Strips& s, std::uint32_t top, std::uint32_t bottom,
                  std::vector<Argb>& scratch) {
    const std::uint32_t across = s.blocks_across();
    for (std::uint32_t b = 0; b < across; ++b) {
        const std::uint32_t x0 = std::max(b * block_size, 1u);
        const std::uint32_t x1 = std::min(s.width, (b + 1) * block_size);
        std::uint8_t best_mode = 1;
        std::uint32_t best_cost = UINT32_MAX;
        for (const std::uint8_t mode : candidate_modes) {
            std::uint32_t cost = 0;
            for (std::uint32_t y = std::max(top, 1u); y < bottom && x0 < x1; ++y) {
                residual_fns[mode](s.row(y), s.above(y, top), x0, x1, scratch.data());
                cost += cost_of(scratch.data(), x0, x1);
            }
            if (cost < best_cost) {
                best_cost = cost;
                best_mode = mode;
            }
        }
        s.modes[std::size_t{top >> block_bits} * across + b] = best_mode;
    }
}

// Replaces the strip's pixels by their residuals, from its last pixel back, so
// that every prediction still reads the pixels themselves.
void replace_by_residuals(const Strips& s, std::uint32_t top, std::uint32_t bottom) {
    const std::uint32_t across = s.blocks_across();
    const std::uint8_t* modes = s.modes + std::size_t{top >> block_bits} * across;
    for (std::uint32_t y = bottom; y-- > top;) {
        Argb* row = s.row(y);
        if (y == 0) {
            // The first row predicts from the left, its first pixel from opaque black.
            for (std::uint32_t x = s.width; x-- > 1;)
                row[x] = sub_pixels(row[x], row[x - 1]);
            row[0] = sub_pixels(row[0], 0xff000000u);
            continue;
        }
        const Argb* above = s.above(y, top);
        for (std::uint32_t b = across; b-- > 0;) {
            const std::uint32_t x0 = std::max(b * block_size, 1u);
            const std::uint32_t x1 = std::min(s.width, (b + 1) * block_size);
            if (x0 < x1)
                residual_fns[modes[b]](row, above, x0, x1, row);
        }
        // The first column predicts from above.
        row[0] = sub_pixels(row[0], above[0]);
    }
}

// ---------------------------------------------------------------------------
// The cross-colour transform, on the residuals: what is left of red and blue
// once green (and, for blue, red) predicts them in proportion.

struct ColourMultipliers {
    int green_to_red = 0;
    int green_to_blue = 0;
    int red_to_blue = 0;

    // How the bitstream stores them: red_to_blue in red, green_to_blue in green
    // and green_to_red in blue.
    Argb pixel() const {
        return 0xff000000u | (Argb(red_to_blue & 0xff) << 16) | (Argb(green_to_blue & 0xff) << 8) |
               Argb(green_to_red & 0xff);
    }
};

int signed_channel(Argb p, unsigned shift) {
    return static_cast<std::int8_t>(p >> shift);
}

// Multipliers are in 32nds: a 3.5 fixed-point fraction of a signed channel.
int colour_delta(int multiplier, int value) {
    return (multiplier * value) >> 5;
}

Argb transform_colour(Argb p, const ColourMultipliers& m) {
    const int g = signed_channel(p, 8);
    const int r = signed_channel(p, 16);
    const int red = channel(p, 16) - colour_delta(m.green_to_red, g);
    const int blue =
        channel(p, 0) - colour_delta(m.green_to_blue, g) - colour_delta(m.red_to_blue, r);
    return (p & 0xff00ff00u) | (Argb(red & 0xff) << 16) | Argb(blue & 0xff);
}

int multiplier(double estimate) {
    return static_cast<int>(std::clamp(std::lround(32 * estimate), -128l, 127l));
}

// The proportions by least squares, kept wherever they are found: the residual
// cost table would turn some of them down, but keeping them all codes a photo
// 0.35 % smaller.
ColourMultipliers choose_multipliers(const Argb* px, std::uint32_t stride, std::uint32_t x0,
                                     std::uint32_t x1, std::uint32_t y0, std::uint32_t y1) {
    std::int64_t gg = 0, rg = 0, rr = 0, bg = 0, br = 0;
    for (std::uint32_t y = y0; y < y1; ++y)
        for (std::uint32_t x = x0; x < x1; ++x) {
            const Argb p = px[std::size_t{y} * stride + x];
            const int g = signed_channel(p, 8), r = signed_channel(p, 16), b = signed_channel(p, 0);
            gg += g * g;
            rg += r * g;
            rr += r * r;
            bg += b * g;
            br += b * r;
        }
    ColourMultipliers m;
    if (gg == 0)
        return m;
    m.green_to_red = multiplier(static_cast<double>(rg) / gg);
    const double det = static_cast<double>(gg) * rr - static_cast<double>(rg) * rg;
    if (det > 1e-6 * static_cast<double>(gg) * rr) {
        m.green_to_blue =
            multiplier((static_cast<double>(bg) * rr - static_cast<double>(br) * rg) / det);
        m.red_to_blue =
            multiplier((static_cast<double>(br) * gg - static_cast<double>(bg) * rg) / det);
    } else {
        m.green_to_blue = multiplier(static_cast<double>(bg) / gg);
    }
    return m;
}

void transform_colours(const Strips& s, std::uint32_t top, std::uint32_t bottom, Argb* params) {
    const std::uint32_t across = s.blocks_across();
    for (std::uint32_t b = 0; b < across; ++b) {
        const std::uint32_t x0 = b * block_size;
        const std::uint32_t x1 = std::min(s.width, x0 + block_size);
        const ColourMultipliers m = choose_multipliers(s.px, s.width, x0, x1, top, bottom);
        params[b] = m.pixel();
        if (m.pixel() == ColourMultipliers{}.pixel())
            continue;
        for (std::uint32_t y = top; y < bottom; ++y) {
            Argb* row = s.row(y);
            for (std::uint32_t x = x0; x < x1; ++x)
                row[x] = transform_colour(row[x], m);
        }
    }
}

// ---------------------------------------------------------------------------
// The coded pixels: literals, and repeats of the previous pixel or row.

constexpr std::size_t min_repeat = 4;
constexpr std::size_t max_repeat = 4096;
// The first two of the neighbourhood distance codes: the pixel above, the pixel
// to the left.
constexpr unsigned above_distance_code = 1;
constexpr unsigned left_distance_code = 2;

struct PrefixValue {
    unsigned symbol;
    unsigned extra_bits;
    std::uint32_t extra;
};

// Lengths and distances are sent as a symbol for their magnitude and the bits
// below it.
PrefixValue prefix_value(std::uint32_t value) {
    const std::uint32_t v = value - 1;
    if (v < 4)
        return {v, 0, 0};
    const unsigned high = static_cast<unsigned>(std::bit_width(v)) - 1;
    const unsigned second = (v >> (high - 1)) & 1;
    const unsigned extra_bits = high - 1;
    return {2 * high + second, extra_bits, v & ((1u << extra_bits) - 1)};
}

// How many pixels from i on equal those `distance` before them, up to `most`.
std::size_t run_length(const Argb* px, std::size_t i, std::size_t distance, std::size_t most) {
    std::size_t run = 0;
    while (run < most && px[i + run] == px[i + run - distance])
        ++run;
    return run;
}

// Walks the pixels as coded: repeats of the pixel to the left or of the row
// above where a run of them is long enough, literals elsewhere.
template <class Literal, class Repeat>
void walk_pixels(const Argb* px, std::size_t n, std::size_t width, Literal&& literal,
                 Repeat&& repeat) {
    for (std::size_t i = 0; i < n;) {
        const std::size_t most = std::min(n - i, max_repeat);
        const std::size_t left = i >= 1 && px[i] == px[i - 1] ? run_length(px, i, 1, most) : 0;
        const std::size_t up =
            i >= width && px[i] == px[i - width] ? run_length(px, i, width, most) : 0;
        const std::size_t run = std::max(left, up);
        if (run >= min_repeat) {
            repeat(static_cast<std::uint32_t>(run),
                   left >= up ? left_distance_code : above_distance_code);
            i += run;
            continue;
        }
        literal(px[i++]);
    }
}

struct Codes {
    PrefixCode green, red, blue, alpha, distance;
};

struct Histograms {
    Histogram green{};
    Histogram red{};
    Histogram blue{};
    Histogram alpha{};
    Histogram distance{};
    std::uint64_t extra_bits = 0;

    void literal(Argb p) {
        ++green[(p >> 8) & 0xff];
        ++red[(p >> 16) & 0xff];
        ++blue[p & 0xff];
        ++alpha[p >> 24];
    }

    Codes codes() const {
        return {make_code(std::span(green).first(green_symbols)),
                make_code(std::span(red).first(literal_symbols)),
                make_code(std::span(blue).first(literal_symbols)),
                make_code(std::span(alpha).first(literal_symbols)),
                make_code(std::span(distance).first(distance_symbols))};
    }

    std::uint64_t coded_bits(const Codes& c) const {
        std::uint64_t bits = extra_bits;
        auto add = [&](const Histogram& h, const PrefixCode& code) {
            for (unsigned s = 0; s < code.alphabet; ++s)
                bits += std::uint64_t{h[s]} * code.bits[s];
        };
        add(green, c.green);
        add(red, c.red);
        add(blue, c.blue);
        add(alpha, c.alpha);
        add(distance, c.distance);
        return bits;
    }
};

void write_codes(BitWriter& w, const Codes& c) {
    write_code(w, c.green);
    write_code(w, c.red);
    write_code(w, c.blue);
    write_code(w, c.alpha);
    write_code(w, c.distance);
}

void write_literal(BitWriter& w, const Codes& c, Argb p) {
    c.green.write(w, (p >> 8) & 0xff);
    c.red.write(w, (p >> 16) & 0xff);
    c.blue.write(w, p & 0xff);
    c.alpha.write(w, p >> 24);
}

// A transform's picture of per-block parameters, coded plainly as literals.
void write_block_image(BitWriter& w, std::span<const Argb> blocks) {
    Histograms h;
    for (const Argb p : blocks)
        h.literal(p);
    const Codes codes = h.codes();
    w.put(0, 1); // no colour cache
    write_codes(w, codes);
    for (const Argb p : blocks)
        write_literal(w, codes, p);
}

} // namespace

ImageResult<void> append_vp8l(const Image& rgba, std::vector<std::uint8_t>& out) {
    if (rgba.format != rgba8)
        return tl::unexpected(std::string("WebP: the encoder takes 8-bit RGBA"));
    const std::uint32_t width = rgba.width;
    const std::uint32_t height = rgba.height;
    if (width == 0 || height == 0 || width > vp8l_max_dimension || height > vp8l_max_dimension)
        return tl::unexpected(fmt::format("WebP: bad dimension ({} x {}, at most {} each)", width,
                                          height, vp8l_max_dimension));
    const std::size_t pixels = std::size_t{width} * height;
    if (rgba.data.size() < pixels * 4)
        return tl::unexpected(std::string("WebP: the picture has fewer pixels than its size"));
    const std::uint32_t strips = (height + block_size - 1) >> block_bits;
    const std::uint32_t across = (width + block_size - 1) >> block_bits;
    PixelBuffer storage;
    std::vector<Argb> boundary;
    std::vector<std::uint8_t> modes;
    std::vector<Argb> mode_pixels, colour_pixels;
    try {
        storage.resize(pixels * sizeof(Argb));
        boundary.resize(std::size_t{strips} * (width + 1));
        modes.resize(std::size_t{strips} * across);
        colour_pixels.resize(modes.size());
    } catch (const std::bad_alloc&) {
        return tl::unexpected(std::string("WebP: out of memory"));
    }
    Argb* px = reinterpret_cast<Argb*>(storage.data());
    // Each strip's row above is kept aside, so that the strips can be turned into
    // residuals side by side while their neighbours change.
    for (std::uint32_t s = 1; s < strips; ++s) {
        Argb* b = boundary.data() + std::size_t{s} * (width + 1);
        const std::uint32_t top = s << block_bits;
        to_argb(rgba.row(top - 1), width, b);
        to_argb(rgba.row(top), 1, b + width);
    }
    const Strips picture{width, height, px, boundary.data(), modes.data()};
    std::vector<std::uint8_t> alphas(strips, 255);
    parallel_for(strips, 1, [&](std::size_t first, std::size_t last) {
        std::vector<Argb> scratch(width);
        for (std::size_t s = first; s < last; ++s) {
            const auto top = static_cast<std::uint32_t>(s << block_bits);
            const std::uint32_t bottom = std::min(height, top + block_size);
            for (std::uint32_t y = top; y < bottom; ++y)
                alphas[s] &= to_argb(rgba.row(y), width, picture.row(y));
            choose_modes(picture, top, bottom, scratch);
            replace_by_residuals(picture, top, bottom);
            transform_colours(picture, top, bottom, colour_pixels.data() + s * across);
        }
    });

    Histograms histograms;
    walk_pixels(
        px, pixels, width, [&](Argb p) { histograms.literal(p); },
        [&](std::uint32_t run, unsigned distance_code) {
            const PrefixValue length = prefix_value(run);
            ++histograms.green[literal_symbols + length.symbol];
            histograms.extra_bits += length.extra_bits;
            ++histograms.distance[prefix_value(distance_code).symbol];
        });
    const Codes codes = histograms.codes();
    // The pixels' exact size is known now: the output grows once, with room for
    // the headers, the codes and the two block pictures, whose pixels take at
    // most four 15-bit codes each.
    out.reserve(out.size() + histograms.coded_bits(codes) / 8 + 2 * 8 * modes.size() + 8192);

    BitWriter w(out);
    w.put(0x2f, 8); // the signature
    w.put(width - 1, 14);
    w.put(height - 1, 14);
    // A hint only, but it is what tells a reader whether the picture has alpha.
    const bool alpha_used =
        std::any_of(alphas.begin(), alphas.end(), [](std::uint8_t a) { return a != 255; });
    w.put(alpha_used ? 1 : 0, 1);
    w.put(0, 3); // version
    // The decoder undoes the transforms last to first: cross colour, the predictor,
    // then green.
    w.put(1, 1);
    w.put(2, 2); // subtract green
    w.put(1, 1);
    w.put(0, 2); // predictor
    w.put(block_bits - 2, 3);
    mode_pixels.assign(modes.size(), 0);
    std::transform(modes.begin(), modes.end(), mode_pixels.begin(),
                   [](std::uint8_t m) { return Argb{m} << 8; }); // in green
    write_block_image(w, mode_pixels);
    // Left out where no block gains from it: pictures without colour, or too flat.
    if (std::any_of(colour_pixels.begin(), colour_pixels.end(),
                    [](Argb p) { return p != ColourMultipliers{}.pixel(); })) {
        w.put(1, 1);
        w.put(1, 2); // cross colour
        w.put(block_bits - 2, 3);
        write_block_image(w, colour_pixels);
    }
    w.put(0, 1); // no more transforms
    w.put(0, 1); // no colour cache
    w.put(0, 1); // one set of codes for the whole picture
    write_codes(w, codes);
    walk_pixels(
        px, pixels, width, [&](Argb p) { write_literal(w, codes, p); },
        [&](std::uint32_t run, unsigned distance_code) {
            const PrefixValue length = prefix_value(run);
            codes.green.write(w, literal_symbols + length.symbol);
            w.put(length.extra, length.extra_bits);
            // Neither neighbourhood code has extra bits.
            codes.distance.write(w, prefix_value(distance_code).symbol);
        });
    w.finish();
    return {};
}

} // namespace orrisdune::image
