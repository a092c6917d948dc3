#include "image/jpeg_rows.hpp"

#include "image/jpeg_idct.hpp"

#include <algorithm>
#include <chrono>
#include <new>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace orrisdune::image {

namespace {

// Built for the baseline and for AVX2, chosen at load time: the loops vectorise as
// they stand.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define ORRISDUNE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ORRISDUNE_CLONES
#endif

// libjpeg's fixed point for its colour tables: 16 fraction bits, rounded.
constexpr int scale_bits = 16;
constexpr int one_half = 1 << (scale_bits - 1);
constexpr int fix(double x) {
    return static_cast<int>(x * (1 << scale_bits) + 0.5);
}

// libjpeg-turbo's YCbCr -> RGB: its tables computed in place. For chroma c,
// x = c - 128: red adds the nearest integer to 1.402 x, blue to 1.772 x, green the
// sum -0.34414 x(Cb) - 0.71414 x(Cr) in fixed point with one half, shifted
// down (arithmetically) once; the sums are then limited to 0..255.
ORRISDUNE_CLONES
void ycc_to_rgb_portable(const std::uint8_t* __restrict y, const std::uint8_t* __restrict cb,
                         const std::uint8_t* __restrict cr, std::uint8_t* __restrict out,
                         std::uint32_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        const int l = y[i];
        const int b = cb[i] - 128;
        const int r = cr[i] - 128;
        const int red = l + ((fix(1.40200) * r + one_half) >> scale_bits);
        const int green = l + ((-fix(0.34414) * b + one_half - fix(0.71414) * r) >> scale_bits);
        const int blue = l + ((fix(1.77200) * b + one_half) >> scale_bits);
        out[3 * i] = static_cast<std::uint8_t>(std::clamp(red, 0, 255));
        out[3 * i + 1] = static_cast<std::uint8_t>(std::clamp(green, 0, 255));
        out[3 * i + 2] = static_cast<std::uint8_t>(std::clamp(blue, 0, 255));
    }
}

#if defined(__GNUC__) && defined(__x86_64__)
// The same 16 pixels at a time in 16-bit lanes, as libjpeg-turbo's own SIMD does it
// with the same results: the factors above 1 split into an integer part and a
// fraction below one half, which a high multiply takes on doubled inputs, halving
// with rounding after; green's pair of products summed in 32 bits. Saturating packs
// are the 0..255 limit; byte shuffles interleave the three planes. Returns the
// pixels done, a multiple of 16.
__attribute__((target("avx2"))) std::size_t ycc_to_rgb_avx2(const std::uint8_t* y,
                                                            const std::uint8_t* cb,
                                                            const std::uint8_t* cr,
                                                            std::uint8_t* out, std::size_t width) {
    constexpr int red_fraction = fix(1.40200) - (1 << scale_bits);   // 26345
    constexpr int blue_fraction = fix(1.77200) - (2 << scale_bits);  // -14942
    constexpr int green_from_red = (1 << scale_bits) - fix(0.71414); // 18734
    const __m256i centre = _mm256_set1_epi16(128);
    const __m256i kr = _mm256_set1_epi16(static_cast<std::int16_t>(red_fraction));
    const __m256i kb = _mm256_set1_epi16(static_cast<std::int16_t>(blue_fraction));
    // (Cb, Cr) pairs times (-0.34414, 0.28586): green less Cr, in fixed point.
    const __m256i kg = _mm256_set1_epi32(
        static_cast<int>((static_cast<std::uint32_t>(green_from_red) << 16) |
                         static_cast<std::uint16_t>(static_cast<std::int16_t>(-fix(0.34414)))));
    const __m256i half = _mm256_set1_epi32(one_half);
    const __m256i one = _mm256_set1_epi16(1);
    // Byte j of the k-th 16 output bytes is channel (16k + j) % 3 of pixel (16k + j) / 3.
    __m128i spread[3][3];
    for (int k = 0; k < 3; ++k)
        for (int c = 0; c < 3; ++c) {
            alignas(16) std::int8_t mask[16];
            for (int j = 0; j < 16; ++j) {
                const int q = 16 * k + j;
                mask[j] = static_cast<std::int8_t>(q % 3 == c ? q / 3 : -128);
            }
            spread[k][c] = _mm_load_si128(reinterpret_cast<const __m128i*>(mask));
        }
    std::size_t i = 0;
    for (; i + 16 <= width; i += 16) {
        const __m256i l =
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i)));
        const __m256i b = _mm256_sub_epi16(
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + i))),
            centre);
        const __m256i r = _mm256_sub_epi16(
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + i))),
            centre);
        const __m256i b2 = _mm256_add_epi16(b, b);
        const __m256i r2 = _mm256_add_epi16(r, r);
        const __m256i red = _mm256_add_epi16(
            _mm256_add_epi16(l, r),
            _mm256_srai_epi16(_mm256_add_epi16(_mm256_mulhi_epi16(r2, kr), one), 1));
        const __m256i blue = _mm256_add_epi16(
            _mm256_add_epi16(l, b2),
            _mm256_srai_epi16(_mm256_add_epi16(_mm256_mulhi_epi16(b2, kb), one), 1));
        const __m256i lo = _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(b, r), kg), half), scale_bits);
        const __m256i hi = _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(b, r), kg), half), scale_bits);
        const __m256i green = _mm256_add_epi16(_mm256_sub_epi16(l, r), _mm256_packs_epi32(lo, hi));
        // The packs work within 128-bit lanes: the 64-bit quarters go back in order.
        const __m256i rg = _mm256_permute4x64_epi64(_mm256_packus_epi16(red, green), 0xD8);
        const __m256i bb = _mm256_permute4x64_epi64(_mm256_packus_epi16(blue, blue), 0xD8);
        const __m128i planes[3] = {_mm256_castsi256_si128(rg), _mm256_extracti128_si256(rg, 1),
                                   _mm256_castsi256_si128(bb)};
        for (int k = 0; k < 3; ++k) {
            const __m128i o = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(planes[0], spread[k][0]),
                                                        _mm_shuffle_epi8(planes[1], spread[k][1])),
                                           _mm_shuffle_epi8(planes[2], spread[k][2]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * i + 16 * std::size_t(k)), o);
        }
    }
    return i;
}

const bool have_avx2 = __builtin_cpu_supports("avx2");
#endif

void ycc_to_rgb(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                std::uint8_t* out, std::uint32_t width) {
    std::size_t done = 0;
#if defined(__GNUC__) && defined(__x86_64__)
    if (have_avx2)
        done = ycc_to_rgb_avx2(y, cb, cr, out, width);
#endif
    ycc_to_rgb_portable(y + done, cb + done, cr + done, out + 3 * done,
                        static_cast<std::uint32_t>(width - done));
}

// libjpeg-turbo's triangle filter across a row twice as wide as its `n` (> 2)
// samples `in`: 3/4 of the nearer sample and 1/4 of the further, rounding the
// left output of each pair with 1 and the right with 2; the outermost outputs
// repeat their sample.
ORRISDUNE_CLONES
void widen_fancy(const std::uint8_t* __restrict in, std::uint32_t n, std::uint8_t* __restrict out) {
    out[0] = in[0];
    out[1] = static_cast<std::uint8_t>((in[0] * 3 + in[1] + 2) >> 2);
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const int v = in[i] * 3;
        out[2 * i] = static_cast<std::uint8_t>((v + in[i - 1] + 1) >> 2);
        out[2 * i + 1] = static_cast<std::uint8_t>((v + in[i + 1] + 2) >> 2);
    }
    out[2 * std::size_t{n} - 2] = static_cast<std::uint8_t>((in[n - 1] * 3 + in[n - 2] + 1) >> 2);
    out[2 * std::size_t{n} - 1] = in[n - 1];
}

// The same in both directions: each output row sums 3/4 of its nearer chroma row
// and 1/4 of the further (`near` and `far`), then filters across as above on the
// sums, rounding with 8 and 7 (in sixteenths); the outermost columns weigh their
// own sum four times.
ORRISDUNE_CLONES
void widen_fancy_2d(const std::uint8_t* __restrict near, const std::uint8_t* __restrict far,
                    std::uint32_t n, std::uint16_t* __restrict sums, std::uint8_t* __restrict out) {
    for (std::size_t i = 0; i < n; ++i)
        sums[i] = static_cast<std::uint16_t>(near[i] * 3 + far[i]);
    out[0] = static_cast<std::uint8_t>((sums[0] * 4 + 8) >> 4);
    out[1] = static_cast<std::uint8_t>((sums[0] * 3 + sums[1] + 7) >> 4);
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const int v = sums[i] * 3;
        out[2 * i] = static_cast<std::uint8_t>((v + sums[i - 1] + 8) >> 4);
        out[2 * i + 1] = static_cast<std::uint8_t>((v + sums[i + 1] + 7) >> 4);
    }
    out[2 * std::size_t{n} - 2] =
        static_cast<std::uint8_t>((sums[n - 1] * 3 + sums[n - 2] + 8) >> 4);
    out[2 * std::size_t{n} - 1] = static_cast<std::uint8_t>((sums[n - 1] * 4 + 7) >> 4);
}

// What libjpeg does to rows of one or two samples: each sample twice.
void widen_plain(const std::uint8_t* in, std::uint32_t n, std::uint8_t* out) {
    for (std::size_t i = 0; i < n; ++i)
        out[2 * i] = out[2 * i + 1] = in[i];
}

// Whole MCUs wide, and a margin: the IDCT writes whole blocks, each of the
// component's scaled size.
std::size_t plane_stride(const jpeg_decompress_struct& cinfo, int component) {
    const auto mcu_width = static_cast<std::size_t>(cinfo.max_h_samp_factor) * DCTSIZE;
    const std::size_t mcus = (cinfo.image_width + mcu_width - 1) / mcu_width;
    const jpeg_component_info& comp = cinfo.comp_info[component];
    return (mcus * static_cast<std::size_t>(comp.h_samp_factor * comp.DCT_scaled_size) + 63) / 32 *
           32;
}

// A component's sample rows per iMCU row.
std::uint32_t plane_rows(const jpeg_decompress_struct& cinfo, int component) {
    const jpeg_component_info& comp = cinfo.comp_info[component];
    return static_cast<std::uint32_t>(comp.v_samp_factor * comp.DCT_scaled_size);
}

// Output rows per iMCU row: fewer in a scaled decode.
std::uint32_t imcu_height(const jpeg_decompress_struct& cinfo) {
    return static_cast<std::uint32_t>(cinfo.max_v_samp_factor * cinfo.min_DCT_scaled_size);
}

std::uint32_t imcu_count(const jpeg_decompress_struct& cinfo) {
    const auto coded = static_cast<std::uint32_t>(cinfo.max_v_samp_factor * DCTSIZE);
    return (cinfo.image_height + coded - 1) / coded;
}

// The iMCU rows being decoded and converted at once: as many as the target's room
// ahead lets through, the row above them whose last chroma row the oldest reads,
// and one more for the decode that waits for room; no more than the threads can
// keep busy.
std::uint32_t slots_for(const jpeg_decompress_struct& cinfo, std::uint32_t ahead) {
    const std::uint32_t imcu = imcu_height(cinfo);
    const std::uint32_t rows = imcu_count(cinfo);
    const auto threads = static_cast<std::uint32_t>(helper_count() + 1);
    return std::min(rows, std::clamp(ahead / imcu + 3, 3u, 2 * threads + 3));
}

} // namespace

bool JpegRows::suits(const jpeg_decompress_struct& cinfo) {
    if (cinfo.num_components != 3 || cinfo.jpeg_color_space != JCS_YCbCr ||
        cinfo.out_color_space != JCS_RGB || cinfo.data_precision != 8 || cinfo.arith_code ||
        cinfo.progressive_mode)
        return false;
    // One sequential scan of the three components, in their order.
    if (cinfo.comps_in_scan != 3 || cinfo.Ss != 0 || cinfo.Se != DCTSIZE2 - 1 || cinfo.Ah != 0 ||
        cinfo.Al != 0)
        return false;
    for (int c = 0; c < 3; ++c)
        if (cinfo.cur_comp_info[c] != &cinfo.comp_info[c])
            return false;
    // Anything but libjpeg's defaults for the output: its own path.
    if (!cinfo.do_fancy_upsampling || cinfo.CCIR601_sampling || cinfo.quantize_colors ||
        cinfo.raw_data_out || cinfo.buffered_image || cinfo.dct_method != JDCT_ISLOW)
        return false;
    if (cinfo.image_width == 0 || cinfo.image_height == 0)
        return false;
    const jpeg_component_info* comp = cinfo.comp_info;
    for (int c = 1; c < 3; ++c)
        if (comp[c].h_samp_factor != 1 || comp[c].v_samp_factor != 1)
            return false;
    const int h = comp[0].h_samp_factor;
    const int v = comp[0].v_samp_factor;
    if (!((h == 2 && v == 2) || (h == 2 && v == 1) || (h == 1 && v == 1)))
        return false;
    // Full size, or half size, where libjpeg gives chroma the full transform
    // instead of upsampling it wherever the sampling lets it (then all of 4:2:0's
    // chroma, none of 4:2:2's): the sizes it chose, and what they leave the
    // upsampling, are read rather than assumed.
    const int size = cinfo.min_DCT_scaled_size;
    if ((size != DCTSIZE && size != DCTSIZE / 2) || comp[0].DCT_scaled_size != size ||
        comp[1].DCT_scaled_size != comp[2].DCT_scaled_size)
        return false;
    const int chroma = comp[1].DCT_scaled_size;
    if (chroma != DCTSIZE && chroma != DCTSIZE / 2)
        return false;
    const int across = h * size, down = v * size; // luma samples per MCU
    if ((across != chroma && across != 2 * chroma) || (down != chroma && down != 2 * chroma) ||
        (across == chroma && down != chroma))
        return false;
    if (cinfo.output_width != comp[0].downsampled_width ||
        cinfo.output_height != comp[0].downsampled_height ||
        comp[1].downsampled_width != comp[2].downsampled_width ||
        comp[1].downsampled_height != comp[2].downsampled_height ||
        cinfo.output_width > std::uint64_t{comp[1].downsampled_width} * (across / chroma) ||
        cinfo.output_height > std::uint64_t{comp[1].downsampled_height} * (down / chroma))
        return false;
    // Tables the file defines (libjpeg supplies the standard Huffman tables to a
    // file that has none).
    for (int c = 0; c < 3; ++c) {
        // The numbers come from the file, and libjpeg checks them only as it starts.
        if (comp[c].quant_tbl_no < 0 || comp[c].quant_tbl_no >= NUM_QUANT_TBLS ||
            comp[c].dc_tbl_no < 0 || comp[c].dc_tbl_no >= NUM_HUFF_TBLS || comp[c].ac_tbl_no < 0 ||
            comp[c].ac_tbl_no >= NUM_HUFF_TBLS)
            return false;
        if (!cinfo.dc_huff_tbl_ptrs[comp[c].dc_tbl_no] ||
            !cinfo.ac_huff_tbl_ptrs[comp[c].ac_tbl_no] ||
            !cinfo.quant_tbl_ptrs[comp[c].quant_tbl_no])
            return false;
    }
    return true;
}

namespace {

// How far ahead of the final rows to ask for places: a third of the room is left
// to the target, so that what it does with the rows (a ring-of-rows resize filters
// them) has a batch or more in hand while the next rows are decoded, instead of the
// decodes waiting on each batch in turn.
std::uint32_t window(std::uint32_t room, std::uint32_t imcu) {
    return std::min(room, std::max(room / 3 * 2, imcu + 2));
}

// With one helper, the calling thread's reading of the scan is about half of the
// work, and the helper takes the rest.
std::atomic<std::size_t> helpers_needed{1};
std::atomic<JpegRows::Reading> reading{JpegRows::Reading::Fastest};

// The decodes on the helpers in this process (JpegRows::UnderWay).
std::atomic<int> decodes_under_way{0};

// The helpers a decode can count on: all of them when it is alone, else an even
// share. While a publishing run prepares the next photos during an upload, each
// photo's scan read in parts for every helper is read twice over for threads the
// other photos keep busy anyway.
std::size_t helper_share() {
    const int decodes = decodes_under_way.load(std::memory_order_relaxed);
    return helper_count() / static_cast<std::size_t>(std::max(decodes, 1));
}

// With few helpers, a second reading of the scan costs more than the threads give
// back. Measured on photos: from three helpers on at full size it pays, and from
// two at half size, where the conversions are a quarter of the work.
bool reads_once(const jpeg_decompress_struct& cinfo) {
    switch (reading.load()) {
    case JpegRows::Reading::Once:
        return true;
    case JpegRows::Reading::Twice:
        return false;
    case JpegRows::Reading::Fastest:
        break;
    }
    return helper_share() < (cinfo.min_DCT_scaled_size < DCTSIZE ? 2u : 3u);
}

std::uint32_t mcu_blocks(const jpeg_decompress_struct& cinfo) {
    return static_cast<std::uint32_t>(cinfo.comp_info[0].h_samp_factor *
                                      cinfo.comp_info[0].v_samp_factor) +
           2;
}

std::uint32_t mcus_across(const jpeg_decompress_struct& cinfo) {
    const auto mcu_width = static_cast<std::uint32_t>(cinfo.max_h_samp_factor) * DCTSIZE;
    return (cinfo.image_width + mcu_width - 1) / mcu_width;
}

} // namespace

void JpegRows::need_helpers(std::size_t helpers) {
    helpers_needed = helpers;
}

void JpegRows::choose_reading(Reading chosen) {
    reading = chosen;
}

bool JpegRows::pays_off() {
    return helper_count() >= helpers_needed;
}

std::uint32_t JpegRows::rows_ahead_needed(const jpeg_decompress_struct& cinfo) {
    // One conversion's rows (an iMCU row and the row its context held back) and one.
    return imcu_height(cinfo) + 2;
}

std::uint64_t JpegRows::bytes(const jpeg_decompress_struct& cinfo, std::uint32_t ahead) {
    const std::uint32_t slots = slots_for(cinfo, ahead);
    const std::uint32_t rows = imcu_count(cinfo);
    std::uint64_t total =
        sizeof(JpegEntropy) + std::uint64_t{cinfo.output_height} * sizeof(std::uint8_t*) +
        std::uint64_t{rows} * (4 * (sizeof(EntropyPosition) + 1) + 2 * sizeof(int));
    for (int c = 0; c < 3; ++c)
        total += std::uint64_t{plane_stride(cinfo, c)} * slots * plane_rows(cinfo, c);
    // The widened chroma rows of each conversion under way.
    total += std::uint64_t{slots} * 6 * cinfo.comp_info[1].downsampled_width;
    // How the scan is read depends on the decodes beside this one when it is set up,
    // which may differ by then: room for either.
    const std::uint64_t across = mcus_across(cinfo);
    // The coefficients of each row in the ring, and the task that hands it on.
    const std::uint64_t once =
        std::uint64_t{slots} * across * mcu_blocks(cinfo) * DCTSIZE2 * sizeof(std::int16_t) +
        std::uint64_t{rows} * 256;
    // A reading in parts notes every MCU start, and a part's guessed start a few more.
    const std::uint64_t twice = across * rows * sizeof(McuStart) * 9 / 8;
    return total + std::max(once, twice);
}

namespace {

// A table libjpeg read, as the entropy decoder takes it.
HuffmanCodes codes_of(const JHUFF_TBL& table) {
    return {table.bits + 1, table.huffval};
}

} // namespace

JpegRows::JpegRows(const jpeg_decompress_struct& cinfo, std::span<const std::uint8_t> scan,
                   RowTarget& out)
    : out_(out)
    , width_(cinfo.output_width)
    , height_(cinfo.output_height)
    , imcu_rows_(imcu_height(cinfo))
    , luma_across_(static_cast<std::uint32_t>(cinfo.comp_info[0].h_samp_factor))
    , luma_down_(static_cast<std::uint32_t>(cinfo.comp_info[0].v_samp_factor))
    , luma_size_(static_cast<std::uint32_t>(cinfo.comp_info[0].DCT_scaled_size))
    , chroma_size_(static_cast<std::uint32_t>(cinfo.comp_info[1].DCT_scaled_size))
    , wide_(luma_across_ * luma_size_ == 2 * chroma_size_)
    , tall_(luma_down_ * luma_size_ == 2 * chroma_size_)
    , chroma_width_(cinfo.comp_info[1].downsampled_width)
    , chroma_height_(cinfo.comp_info[1].downsampled_height)
    , ahead_(window(out.rows_ahead(), imcu_height(cinfo)))
    , entropy_(std::make_unique<JpegEntropy>())
    , failed_row_(~std::uint32_t{0}) {
    fancy_ = chroma_width_ > 2;
    mcus_ = mcus_across(cinfo);
    imcu_count_ = imcu_count(cinfo);
    slots_ = slots_for(cinfo, ahead_);

    // The tables as the scan uses them, each built once.
    std::vector<HuffmanCodes> dc_tables, ac_tables;
    int dc_of[NUM_HUFF_TBLS], ac_of[NUM_HUFF_TBLS];
    std::fill(std::begin(dc_of), std::end(dc_of), -1);
    std::fill(std::begin(ac_of), std::end(ac_of), -1);
    std::vector<BlockCoding> blocks;
    for (int c = 0; c < 3; ++c) {
        const jpeg_component_info& comp = cinfo.comp_info[c];
        if (dc_of[comp.dc_tbl_no] < 0) {
            dc_of[comp.dc_tbl_no] = static_cast<int>(dc_tables.size());
            dc_tables.push_back(codes_of(*cinfo.dc_huff_tbl_ptrs[comp.dc_tbl_no]));
        }
        if (ac_of[comp.ac_tbl_no] < 0) {
            ac_of[comp.ac_tbl_no] = static_cast<int>(ac_tables.size());
            ac_tables.push_back(codes_of(*cinfo.ac_huff_tbl_ptrs[comp.ac_tbl_no]));
        }
        std::copy(std::begin(cinfo.quant_tbl_ptrs[comp.quant_tbl_no]->quantval),
                  std::end(cinfo.quant_tbl_ptrs[comp.quant_tbl_no]->quantval), quant_[c].begin());
        for (int b = 0; b < comp.h_samp_factor * comp.v_samp_factor; ++b)
            blocks.push_back({c, dc_of[comp.dc_tbl_no], ac_of[comp.ac_tbl_no], c});
    }
    usable_ = entropy_->init(scan, dc_tables, ac_tables, blocks, quant_, cinfo.restart_interval);
    if (!usable_)
        return;
    under_way_.emplace();

    for (int c = 0; c < 3; ++c) {
        Plane& p = planes_[c];
        p.stride = plane_stride(cinfo, c);
        p.imcu_rows = plane_rows(cinfo, c);
        p.ring_rows = slots_ * p.imcu_rows;
        p.samples.resize(p.stride * p.ring_rows);
    }
    if (reads_once(cinfo)) {
        mcu_coefficients_ = std::size_t{mcu_blocks(cinfo)} * DCTSIZE2;
        coded_.resize(std::size_t{slots_} * mcus_ * mcu_coefficients_);
    }
    widened_.resize(std::size_t{slots_} * 6 * chroma_width_);
    // A row's decode in a few pieces across, each from where the reading noted it
    // starts: a row is then done sooner, and the rows in hand keep more threads busy.
    pieces_ = std::clamp<std::uint32_t>(mcus_ / 64, 1, 4);
    piece_mcus_ = (mcus_ + pieces_ - 1) / pieces_;
    pieces_ = (mcus_ + piece_mcus_ - 1) / piece_mcus_;
    const std::uint32_t piece_count = imcu_count_ * pieces_;
    starts_.resize(piece_count);
    decoding_ = std::make_unique<std::atomic<std::uint8_t>[]>(piece_count);
    for (std::uint32_t i = 0; i < piece_count; ++i)
        decoding_[i].store(queued, std::memory_order_relaxed);
    inputs_ = std::make_unique<std::atomic<int>[]>(imcu_count_);
    converted_ = std::make_unique<std::atomic<bool>[]>(imcu_count_);
    for (std::uint32_t r = 0; r < imcu_count_; ++r) {
        const int rows_read = 1 + (tall_ && r > 0);
        inputs_[r].store(rows_read * static_cast<int>(pieces_) + (r + 1 == imcu_count_),
                         std::memory_order_relaxed);
        converted_[r].store(false, std::memory_order_relaxed);
    }
    places_.resize(height_);
}

JpegRows::~JpegRows() {
    helpers_.wait();
}

JpegRows::UnderWay::UnderWay() {
    decodes_under_way.fetch_add(1, std::memory_order_relaxed);
}

JpegRows::UnderWay::~UnderWay() {
    decodes_under_way.fetch_sub(1, std::memory_order_relaxed);
}

// The output rows converted with iMCU row r: its own, but when chroma is sampled
// half as tall, the last one waits for the next row's first chroma row, and the
// one before its first (the last of the row above) comes with it.
std::uint32_t JpegRows::first_row(std::uint32_t r) const {
    return r == 0 ? 0 : r * imcu_rows_ - (tall_ ? 1 : 0);
}

std::uint32_t JpegRows::end_row(std::uint32_t r) const {
    return r + 1 == imcu_count_ ? height_ : (r + 1) * imcu_rows_ - (tall_ ? 1 : 0);
}

std::uint8_t* JpegRows::sample_row(int component, std::uint32_t y) const {
    const Plane& p = planes_[component];
    return const_cast<std::uint8_t*>(p.samples.data()) + (y % p.ring_rows) * p.stride;
}

// Parts of at least this many bytes: joining two costs the reading of a few MCUs.
constexpr std::uint64_t least_part = 1u << 20;

struct JpegRows::Parts {
    std::vector<std::uint64_t> bounds; // each part's first byte, then the data's end
    std::vector<std::vector<McuStart>> notes;
    std::atomic<bool> out_of_memory{false};
    TaskGroup readers; // last: its tasks go before what they use
};

std::uint32_t JpegRows::run() {
    if (!usable_)
        return 0;
    advance(); // a sink watching the picture hears of it before its first rows
    Parts parts;
    const bool once = !coded_.empty();
    bool leading = !once && read_parts(parts);
    bool in_parts = false;
    // A few helpers take the rows as they come: handing each row over on its own
    // would wake a helper every time, which on a busy machine can cost this thread,
    // the one everything waits for, its processor. Where the rows' starts are all
    // known already, the decodes are the work: more of them, leaving helpers for
    // the resize. While this thread leads, the helpers that are not reading are
    // left to the resize.
    const auto start_decoders = [&] {
        const std::size_t helpers = helper_share();
        const auto decoders =
            static_cast<unsigned>(in_parts ? std::clamp<std::size_t>(helpers * 2 / 3, 1, 12)
                                           : std::clamp<std::size_t>(helpers / 4, 1, 3));
        for (unsigned i = 0; i < decoders; ++i)
            helpers_.run([this] { decode_rows(); });
    };
    if (!leading && !once)
        start_decoders();
    EntropyPosition at = entropy_->start();
    std::uint32_t r = 0;
    for (; r < imcu_count_; ++r) {
        if (leading && entropy_->bit_of(at) >= parts.bounds[1] * 8) {
            leading = false;
            in_parts = join_parts(parts, r, at);
            start_decoders();
        }
        // The decode of this row meets whatever stops the reading here, and fails too.
        if (!leading && !in_parts && !once && !read_row(r, at))
            break;
        // Row r takes the samples' and coefficients' places of row r - slots: the
        // conversions that read them must be done.
        if (r >= slots_ && !wait_final(end_row(r - slots_ + 1)))
            break;
        if (once && !code_row(r, at))
            break;
        bool placed = true;
        for (std::uint32_t y = first_row(r); y < end_row(r) && placed; ++y) {
            placed = y < final_ + ahead_ || wait_final(y + 1 - ahead_);
            if (placed) {
                places_[y] = out_.row_ahead(y, final_);
                placed_ = y + 1;
            }
        }
        if (!placed || (leading && !lead_row(r, at)))
            break;
        started_.store(r + 1);
        if (sleepers_.load() > 0)
            started_.notify_all();
        // A row is decoded in a fraction of the time its reading takes: one task a
        // row, among the resize's, keeps a few helpers busy without waking one for
        // every piece.
        if (once)
            helpers_.run([this, r] {
                for (std::uint32_t piece = r * pieces_; piece < (r + 1) * pieces_; ++piece)
                    run_decode(piece);
            });
        advance();
    }
    if (r < imcu_count_) {
        fail(r);
        stopped_.store(true, std::memory_order_release);
        started_.store(imcu_count_);
        started_.notify_all();
    } else if (in_parts || entropy_->ends(at)) {
        input_done(imcu_count_ - 1);
    } else {
        fail(imcu_count_ - 1);
    }
    decode_rows();
    helpers_.wait();
    advance();
    return final_;
}

bool JpegRows::read_parts(Parts& parts) {
    if (entropy_->has_restarts())
        return false; // restart markers would need joining of their own
    const std::uint64_t size = entropy_->size();
    const std::size_t count = std::min<std::size_t>(
        {helper_share() + 1, 16, static_cast<std::size_t>(size / least_part)});
    if (count < 2)
        return false;
    // Decoding a part takes this thread about twice as long as noting one takes a
    // helper: the first part is half as long as each of the others, so that the
    // notes are ready about when this thread gets to them.
    const std::uint64_t shares = 2 * count - 1;
    parts.bounds.resize(count + 1);
    parts.bounds[0] = 0;
    for (std::size_t i = 1; i <= count; ++i)
        parts.bounds[i] = size * (2 * i - 1) / shares;
    const std::uint64_t per_part = std::uint64_t{mcus_} * imcu_count_ * 2 / shares + 64;
    try {
        parts.notes.resize(count);
        for (std::size_t i = 1; i < count; ++i)
            parts.readers.run([this, &parts, i, per_part] {
                try {
                    parts.notes[i].reserve(per_part);
                    entropy_->guess(parts.bounds[i], parts.bounds[i + 1] * 8, parts.notes[i]);
                } catch (const std::bad_alloc&) {
                    parts.out_of_memory = true; // no exception may leave a helper
                }
            });
    } catch (const std::bad_alloc&) {
        // Without the memory for the notes, the reading from the start needs none;
        // the readers already on their way finish before `parts` goes.
        return false;
    }
    return true;
}

void JpegRows::decoded(std::uint32_t piece, bool ok) {
    decoding_[piece].store(ok ? done : failed, std::memory_order_release);
    const std::uint32_t r = piece / pieces_;
    if (!ok) {
        fail(r);
        return;
    }
    input_done(r);
    if (tall_ && r + 1 < imcu_count_)
        input_done(r + 1);
}

bool JpegRows::lead_row(std::uint32_t r, EntropyPosition& at) {
    for (std::uint32_t piece = r * pieces_; piece < (r + 1) * pieces_; ++piece) {
        // No helper takes a row before it has started.
        decoding_[piece].store(running, std::memory_order_relaxed);
        starts_[piece] = at;
        const bool ok = decode_piece(piece, at);
        decoded(piece, ok);
        if (!ok)
            return false;
    }
    return true;
}

bool JpegRows::join_parts(Parts& parts, std::uint32_t row, const EntropyPosition& at) {
    parts.readers.wait();
    std::vector<std::vector<McuStart>>& notes = parts.notes;
    const std::size_t count = notes.size();
    // A part of nothing but bytes after 0xFF has no place to start from.
    if (parts.out_of_memory ||
        std::any_of(notes.begin() + 1, notes.end(), [](const auto& n) { return n.empty(); }))
        return false;
    const std::uint64_t total = std::uint64_t{mcus_} * imcu_count_;
    // Each part joins the one before: from the last MCU start known there, whose
    // place and predictions are known, the reading goes on until it meets an MCU
    // start this part noted. From there its notes are the file's, their MCUs
    // counted from that one and their predictions offset by the known ones. The
    // MCUs read on the way are noted with the part before. Where this thread's
    // decode stands is the first part's only note.
    struct Join {
        std::size_t first = 0; // the note met
        std::uint64_t mcu = 0; // its MCU
        int dc[3] = {};        // its predictions
    };
    std::vector<Join> joins(count);
    const auto predictions = [&](std::size_t i, std::size_t k, int* dc) {
        const McuStart& from = notes[i][joins[i].first];
        for (int c = 0; c < 3; ++c)
            dc[c] = joins[i].dc[c] + static_cast<std::int16_t>(static_cast<std::uint16_t>(
                                         notes[i][k].dc[c] - from.dc[c]));
    };
    // A position's note for part i, in the terms of that part's own reading.
    const auto note_of = [&](std::size_t i, const EntropyPosition& p) {
        McuStart n{entropy_->bit_of(p), {}};
        const McuStart& from = notes[i][joins[i].first];
        for (int c = 0; c < 3; ++c)
            n.dc[c] = static_cast<std::uint16_t>(p.dc[c] - joins[i].dc[c] + from.dc[c]);
        return n;
    };
    try {
        notes[0].assign(
            1, McuStart{entropy_->bit_of(at),
                        {static_cast<std::uint16_t>(at.dc[0]), static_cast<std::uint16_t>(at.dc[1]),
                         static_cast<std::uint16_t>(at.dc[2])}});
        joins[0] = {0, std::uint64_t{row} * mcus_, {at.dc[0], at.dc[1], at.dc[2]}};
        for (std::size_t i = 1; i < count; ++i) {
            const std::size_t last = notes[i - 1].size() - 1;
            int dc[4] = {};
            predictions(i - 1, last, dc);
            EntropyPosition p = entropy_->at_bit(notes[i - 1][last].bit, dc);
            std::uint64_t mcu = joins[i - 1].mcu + (last - joins[i - 1].first);
            std::vector<McuStart>& mine = notes[i];
            for (;;) {
                if (mcu >= total)
                    return false;
                const std::uint64_t bit = entropy_->bit_of(p);
                const auto met =
                    std::lower_bound(mine.begin(), mine.end(), bit,
                                     [](const McuStart& n, std::uint64_t b) { return n.bit < b; });
                if (met == mine.end()) {
                    // Never met within the part: it is read again from here.
                    mine.clear();
                    if (!entropy_->note(p, parts.bounds[i + 1] * 8, mine) && i + 1 < count)
                        return false;
                    joins[i] = {0, mcu, {p.dc[0], p.dc[1], p.dc[2]}};
                    break;
                }
                if (met->bit == bit) {
                    joins[i] = {static_cast<std::size_t>(met - mine.begin()),
                                mcu,
                                {p.dc[0], p.dc[1], p.dc[2]}};
                    break;
                }
                if (!entropy_->skip_mcu(p))
                    return false;
                ++mcu;
                notes[i - 1].push_back(note_of(i - 1, p));
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The start of MCU m, from the part whose notes hold it.
    const auto start_of = [&](std::uint64_t m, EntropyPosition& p) {
        std::size_t i = count - 1;
        while (joins[i].mcu > m)
            --i;
        const std::uint64_t k = joins[i].first + (m - joins[i].mcu);
        if (k >= notes[i].size())
            return false;
        int dc[4] = {};
        predictions(i, static_cast<std::size_t>(k), dc);
        p = entropy_->at_bit(notes[i][static_cast<std::size_t>(k)].bit, dc);
        return true;
    };
    for (std::uint32_t r = row; r < imcu_count_; ++r)
        for (std::uint32_t p = 0; p < pieces_; ++p)
            if (!start_of(std::uint64_t{r} * mcus_ + std::uint64_t{p} * piece_mcus_,
                          starts_[r * pieces_ + p]))
                return false;
    // What follows the last MCU, as the reading from the start would see it.
    EntropyPosition end;
    return start_of(total - 1, end) && entropy_->skip_mcu(end) && entropy_->ends(end);
}

bool JpegRows::code_row(std::uint32_t r, EntropyPosition& at) {
    for (std::uint32_t m = 0; m < mcus_; ++m)
        if (!entropy_->decode_mcu(at, coded_mcu(r, m)))
            return false;
    return true;
}

bool JpegRows::read_row(std::uint32_t r, EntropyPosition& at) {
    for (std::uint32_t p = 0; p < pieces_; ++p) {
        starts_[r * pieces_ + p] = at;
        if (!entropy_->skip(at, std::min(piece_mcus_, mcus_ - p * piece_mcus_)))
            return false;
    }
    return true;
}

void JpegRows::decode_rows() {
    for (;;) {
        const std::uint32_t piece = taken_.fetch_add(1, std::memory_order_relaxed);
        if (piece >= imcu_count_ * pieces_ || !await_start(piece / pieces_))
            return;
        run_decode(piece);
    }
}

// The decoders usually wait less than the reading takes for a row: they spin that
// long before they sleep, so that the reading seldom has one to wake. While other
// photos decode at the same time (a publishing run prepares the next ones during an
// upload), the processors have their work: a decoder that waits sleeps at once and
// leaves its processor to them.
bool JpegRows::await_start(std::uint32_t r) {
    using clock = std::chrono::steady_clock;
    const bool alone = decodes_under_way.load(std::memory_order_relaxed) <= 1;
    const auto until = clock::now() + std::chrono::microseconds(alone ? 300 : 0);
    for (unsigned i = 1; started_.load() <= r; ++i) {
        if (i % 64 != 0 || clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            continue;
        }
        sleepers_.fetch_add(1);
        const std::uint32_t started = started_.load();
        if (started <= r)
            started_.wait(started);
        sleepers_.fetch_sub(1);
    }
    return !stopped_.load(std::memory_order_acquire);
}

std::uint8_t* JpegRows::place(std::uint32_t y) {
    return y < placed_ ? places_[y] : out_.row(y);
}

void JpegRows::run_decode(std::uint32_t piece) {
    std::uint8_t expected = queued;
    if (!decoding_[piece].compare_exchange_strong(expected, running))
        return;
    EntropyPosition at = starts_[piece];
    decoded(piece, decode_piece(piece, at));
}

bool JpegRows::decode_piece(std::uint32_t piece, EntropyPosition& at) {
    const std::uint32_t r = piece / pieces_;
    const std::uint32_t first = piece % pieces_ * piece_mcus_;
    const std::uint32_t end = std::min(mcus_, first + piece_mcus_);
    // At half size luma's blocks give 4x4 samples each, chroma's 8x8 where libjpeg
    // scales them up in the transform instead of upsampling, else 4x4 too.
    const auto luma_idct = luma_size_ == DCTSIZE ? idct_islow_row : idct_4x4_row;
    const auto chroma_idct = chroma_size_ == DCTSIZE ? idct_islow : idct_4x4;
    const Plane& luma = planes_[0];
    const Plane& cb = planes_[1];
    const Plane& cr = planes_[2];
    std::uint8_t* luma_row = sample_row(0, r * luma.imcu_rows);
    std::uint8_t* cb_row = sample_row(1, r * cb.imcu_rows);
    std::uint8_t* cr_row = sample_row(2, r * cr.imcu_rows);
    const std::size_t luma_mcu = std::size_t{luma_across_} * luma_size_;
    alignas(32) std::int16_t scratch[JpegEntropy::max_blocks * DCTSIZE2];
    for (std::uint32_t m = first; m < end; ++m) {
        // The coefficients the reading left, or decoded here from the piece's start.
        const std::int16_t* block = coded_.empty() ? scratch : coded_mcu(r, m);
        if (coded_.empty() && !entropy_->decode_mcu(at, scratch))
            return false;
        for (std::uint32_t v = 0; v < luma_down_; ++v, block += DCTSIZE2 * luma_across_)
            luma_idct(block, luma_across_, quant_[0].data(),
                      luma_row + v * luma_size_ * luma.stride + m * luma_mcu, luma.stride);
        chroma_idct(block, quant_[1].data(), cb_row + std::size_t{m} * chroma_size_, cb.stride);
        chroma_idct(block + DCTSIZE2, quant_[2].data(), cr_row + std::size_t{m} * chroma_size_,
                    cr.stride);
    }
    return true;
}

void JpegRows::input_done(std::uint32_t r) {
    if (inputs_[r].fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    convert(r);
    converted_[r].store(true, std::memory_order_release);
    // Under the lock, so that a waiter between its check and its wait hears it.
    { std::lock_guard lock(mutex_); }
    finished_.notify_all();
}

void JpegRows::fail(std::uint32_t r) {
    std::uint32_t seen = failed_row_.load();
    while (r < seen && !failed_row_.compare_exchange_weak(seen, r)) {
    }
    { std::lock_guard lock(mutex_); }
    finished_.notify_all();
}

bool JpegRows::failed_by(std::uint32_t r) const {
    return failed_row_.load(std::memory_order_acquire) <= r;
}

void JpegRows::advance() {
    while (oldest_ < imcu_count_ && converted_[oldest_].load(std::memory_order_acquire))
        final_ = end_row(oldest_++);
    if (!out_.streaming() && (!told_ || final_ > reported_)) {
        told_ = true;
        reported_ = final_;
        out_.report(final_);
    }
}

bool JpegRows::wait_final(std::uint32_t rows) {
    advance();
    while (final_ < rows) {
        const std::uint32_t k = oldest_;
        if (failed_by(k))
            return false;
        // The decodes its conversion waits for, here if no helper has taken them.
        bool worked = false;
        for (std::uint32_t i = (tall_ && k > 0 ? k - 1 : k) * pieces_; i < (k + 1) * pieces_; ++i)
            if (decoding_[i].load(std::memory_order_acquire) == queued) {
                run_decode(i);
                worked = true;
            }
        if (!worked) {
            std::unique_lock lock(mutex_);
            finished_.wait(lock, [&] {
                return converted_[k].load(std::memory_order_acquire) || failed_by(k);
            });
        }
        advance();
    }
    return true;
}

void JpegRows::convert(std::uint32_t r) {
    // Each slot of rows has its own widened chroma rows: a conversion and the one
    // that takes its slot over never run at once.
    std::uint8_t* cb_row = widened_.data() + std::size_t{r % slots_} * 6 * chroma_width_;
    std::uint8_t* cr_row = cb_row + 2 * std::size_t{chroma_width_};
    auto* sums = reinterpret_cast<std::uint16_t*>(cr_row + 2 * std::size_t{chroma_width_});
    for (std::uint32_t y = first_row(r); y < end_row(r); ++y) {
        std::uint8_t* out = places_[y];
        const std::uint8_t* luma = sample_row(0, y);
        if (!wide_) {
            ycc_to_rgb(luma, sample_row(1, y), sample_row(2, y), out, width_);
            continue;
        }
        const std::uint32_t c = tall_ ? y / 2 : y;
        if (!fancy_) {
            widen_plain(sample_row(1, c), chroma_width_, cb_row);
            widen_plain(sample_row(2, c), chroma_width_, cr_row);
        } else if (!tall_) {
            widen_fancy(sample_row(1, c), chroma_width_, cb_row);
            widen_fancy(sample_row(2, c), chroma_width_, cr_row);
        } else {
            // The further row is the one above for an even output row and the one
            // below for an odd one; at the picture's top and bottom, the row itself.
            const std::uint32_t far =
                y % 2 == 0 ? (c == 0 ? 0 : c - 1) : std::min(c + 1, chroma_height_ - 1);
            widen_fancy_2d(sample_row(1, c), sample_row(1, far), chroma_width_, sums, cb_row);
            widen_fancy_2d(sample_row(2, c), sample_row(2, far), chroma_width_, sums, cr_row);
        }
        ycc_to_rgb(luma, cb_row, cr_row, out, width_);
    }
}

} // namespace orrisdune::image
