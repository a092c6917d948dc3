#include "image/jpeg_idct.hpp"

#include "helpers.hpp"
#include "libjpeg_writer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace orrisdune::image {
namespace {

using orrisdune::testing::Bytes;
using Quant = std::array<std::uint16_t, 64>;
using Block = std::array<std::int16_t, 64>;

constexpr IdctKernel all_kernels[] = {IdctKernel::Scalar, IdctKernel::Sse2, IdctKernel::Avx2};

const char* kernel_name(IdctKernel k) {
    switch (k) {
    case IdctKernel::Scalar:
        return "scalar";
    case IdctKernel::Sse2:
        return "sse2";
    case IdctKernel::Avx2:
        return "avx2";
    }
    return "?";
}

// One component's samples as the IDCT leaves them, before any upsampling.
struct Plane {
    std::size_t width = 0, height = 0; // in samples, whole blocks
    std::vector<std::uint8_t> samples;
};

// A component's quantized coefficients, block rows of `wide` blocks.
struct Coefficients {
    std::size_t wide = 0, high = 0;
    std::vector<Block> blocks;
    Quant quant{};
};

struct Decoded {
    std::vector<Coefficients> coefficients;
    std::vector<Plane> planes;
};

// libjpeg reports its errors by jumping back here; the callers test a flag.
struct JumpingErrors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    static void install(JumpingErrors& e, jpeg_common_struct& c) {
        c.err = jpeg_std_error(&e.pub);
        e.pub.error_exit = [](j_common_ptr cinfo) {
            (*cinfo->err->output_message)(cinfo);
            std::longjmp(reinterpret_cast<JumpingErrors*>(cinfo->err)->jump, 1);
        };
    }
};

// A one-component file holding exactly `coefs` with the table `quant`. The
// arithmetic coder holds any 16-bit coefficient, where Huffman tables of a
// baseline file stop at 11 bits.
bool write_coefficients(const Coefficients& coefs, Bytes& file) {
    jpeg_compress_struct cinfo{};
    JumpingErrors err;
    JumpingErrors::install(err, *reinterpret_cast<jpeg_common_struct*>(&cinfo));
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(coefs.wide * 8);
    cinfo.image_height = static_cast<JDIMENSION>(coefs.high * 8);
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    cinfo.arith_code = TRUE;
    for (int k = 0; k < 64; ++k)
        cinfo.quant_tbl_ptrs[0]->quantval[k] = coefs.quant[k];
    jvirt_barray_ptr array = (*cinfo.mem->request_virt_barray)(
        reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, FALSE,
        static_cast<JDIMENSION>(coefs.wide), static_cast<JDIMENSION>(coefs.high), 1);
    jpeg_write_coefficients(&cinfo, &array);
    for (std::size_t by = 0; by < coefs.high; ++by) {
        JBLOCKARRAY row = (*cinfo.mem->access_virt_barray)(
            reinterpret_cast<j_common_ptr>(&cinfo), array, static_cast<JDIMENSION>(by), 1, TRUE);
        for (std::size_t bx = 0; bx < coefs.wide; ++bx)
            std::memcpy(row[0][bx], coefs.blocks[by * coefs.wide + bx].data(), sizeof(JBLOCK));
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    file.assign(buffer, buffer + size);
    std::free(buffer);
    return true;
}

bool read_coefficients(const Bytes& file, std::vector<Coefficients>& out) {
    jpeg_decompress_struct cinfo{};
    JumpingErrors err;
    JumpingErrors::install(err, *reinterpret_cast<jpeg_common_struct*>(&cinfo));
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, file.data(), file.size());
    jpeg_read_header(&cinfo, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
    out.resize(static_cast<std::size_t>(cinfo.num_components));
    for (int ci = 0; ci < cinfo.num_components; ++ci) {
        const jpeg_component_info& comp = cinfo.comp_info[ci];
        Coefficients& c = out[static_cast<std::size_t>(ci)];
        c.wide = comp.width_in_blocks;
        c.high = comp.height_in_blocks;
        c.blocks.resize(c.wide * c.high);
        for (int k = 0; k < 64; ++k)
            c.quant[k] = comp.quant_table->quantval[k];
        for (std::size_t by = 0; by < c.high; ++by) {
            JBLOCKARRAY row =
                (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), arrays[ci],
                                                 static_cast<JDIMENSION>(by), 1, FALSE);
            for (std::size_t bx = 0; bx < c.wide; ++bx)
                std::memcpy(c.blocks[by * c.wide + bx].data(), row[0][bx], sizeof(JBLOCK));
        }
    }
    const bool clean = err.pub.num_warnings == 0;
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return clean;
}

// The IDCT's output of every component, read with raw_data_out so that nothing
// is upsampled or converted afterwards; cropped to the component's blocks. At
// half size each block gives libjpeg's reduced transform, 4x4 samples.
bool read_raw_planes(const Bytes& file, std::vector<Plane>& out, bool half = false) {
    jpeg_decompress_struct cinfo{};
    JumpingErrors err;
    JumpingErrors::install(err, *reinterpret_cast<jpeg_common_struct*>(&cinfo));
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, file.data(), file.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.raw_data_out = TRUE;
    cinfo.dct_method = JDCT_ISLOW;
    if (half) {
        cinfo.scale_num = 1;
        cinfo.scale_denom = 2;
    }
    jpeg_start_decompress(&cinfo);
    const int components = cinfo.num_components;
    // Samples across and down a block gives, the same for every component of
    // the files read here.
    const std::size_t size = static_cast<std::size_t>(cinfo.min_DCT_scaled_size);
    for (int ci = 0; ci < components; ++ci)
        if (cinfo.comp_info[ci].DCT_scaled_size != cinfo.min_DCT_scaled_size) {
            jpeg_destroy_decompress(&cinfo);
            return false;
        }
    const std::size_t imcu = size * static_cast<std::size_t>(cinfo.max_v_samp_factor);
    const std::size_t imcu_rows = (cinfo.output_height + imcu - 1) / imcu;
    // Padded to whole MCUs, as libjpeg may write that far.
    std::vector<Plane> padded(static_cast<std::size_t>(components));
    for (int ci = 0; ci < components; ++ci) {
        const jpeg_component_info& comp = cinfo.comp_info[ci];
        Plane& p = padded[static_cast<std::size_t>(ci)];
        p.width = (comp.width_in_blocks + comp.h_samp_factor) * size;
        p.height = imcu_rows * comp.v_samp_factor * size;
        p.samples.assign(p.width * p.height, 0);
    }
    std::vector<std::vector<JSAMPROW>> rows(static_cast<std::size_t>(components));
    std::vector<JSAMPARRAY> image(static_cast<std::size_t>(components));
    while (cinfo.output_scanline < cinfo.output_height) {
        const std::size_t row = cinfo.output_scanline / imcu;
        for (int ci = 0; ci < components; ++ci) {
            auto& r = rows[static_cast<std::size_t>(ci)];
            Plane& p = padded[static_cast<std::size_t>(ci)];
            const std::size_t n =
                static_cast<std::size_t>(cinfo.comp_info[ci].v_samp_factor) * size;
            r.resize(n);
            for (std::size_t y = 0; y < n; ++y)
                r[y] = p.samples.data() + (row * n + y) * p.width;
            image[static_cast<std::size_t>(ci)] = r.data();
        }
        jpeg_read_raw_data(&cinfo, image.data(), static_cast<JDIMENSION>(imcu));
    }
    out.clear();
    for (int ci = 0; ci < components; ++ci) {
        const jpeg_component_info& comp = cinfo.comp_info[ci];
        const Plane& p = padded[static_cast<std::size_t>(ci)];
        Plane cropped;
        cropped.width = comp.width_in_blocks * size;
        cropped.height = comp.height_in_blocks * size;
        for (std::size_t y = 0; y < cropped.height; ++y)
            cropped.samples.insert(cropped.samples.end(), p.samples.begin() + y * p.width,
                                   p.samples.begin() + y * p.width + cropped.width);
        out.push_back(std::move(cropped));
    }
    const bool clean = err.pub.num_warnings == 0;
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return clean;
}

// A row of blocks through one of the entry points.
using RowIdct =
    std::function<void(const std::int16_t* coefs, std::size_t count, const std::uint16_t* quant,
                       std::uint8_t* out, std::size_t stride)>;

// Every entry point: each kernel, idct_islow_row, and idct_islow block by block.
std::vector<std::pair<std::string, RowIdct>> entry_points() {
    std::vector<std::pair<std::string, RowIdct>> out;
    for (const IdctKernel k : all_kernels)
        if (idct_kernel_available(k))
            out.emplace_back(kernel_name(k),
                             [k](auto... args) { idct_islow_row_with(k, args...); });
    out.emplace_back("idct_islow_row", [](auto... args) { idct_islow_row(args...); });
    out.emplace_back("idct_islow",
                     [](const std::int16_t* coefs, std::size_t count, const std::uint16_t* quant,
                        std::uint8_t* out, std::size_t stride) {
                         for (std::size_t b = 0; b < count; ++b)
                             idct_islow(coefs + 64 * b, quant, out + 8 * b, stride);
                     });
    return out;
}

Plane our_plane(const Coefficients& c, const RowIdct& idct) {
    Plane p;
    p.width = c.wide * 8;
    p.height = c.high * 8;
    p.samples.assign(p.width * p.height, 0);
    for (std::size_t by = 0; by < c.high; ++by)
        idct(c.blocks[by * c.wide].data(), c.wide, c.quant.data(),
             p.samples.data() + by * 8 * p.width, p.width);
    return p;
}

// Where two planes first differ, with the block's coefficients, or "" if equal.
// Blocks of `size` samples across and down.
std::string first_difference(const Plane& want, const Plane& got, const Coefficients& c,
                             std::size_t size = 8) {
    for (std::size_t y = 0; y < want.height; ++y)
        for (std::size_t x = 0; x < want.width; ++x) {
            const std::size_t i = y * want.width + x;
            if (want.samples[i] == got.samples[i])
                continue;
            std::string s = "sample (" + std::to_string(x) + ", " + std::to_string(y) +
                            "): libjpeg " + std::to_string(want.samples[i]) + ", ours " +
                            std::to_string(got.samples[i]) + "; block";
            // Appended piece by piece: GCC 12 misreads " " + std::to_string(v) in a
            // loop as an overlapping copy.
            for (const std::int16_t v : c.blocks[(y / size) * c.wide + x / size]) {
                s += ' ';
                s += std::to_string(v);
            }
            s += "; quant";
            for (const std::uint16_t q : c.quant) {
                s += ' ';
                s += std::to_string(q);
            }
            return s;
        }
    return "";
}

void expect_matches_libjpeg(const std::vector<Coefficients>& comps, const std::vector<Plane>& want,
                            const std::string& what) {
    ASSERT_EQ(comps.size(), want.size()) << what;
    for (std::size_t ci = 0; ci < comps.size(); ++ci) {
        ASSERT_EQ(want[ci].width, comps[ci].wide * 8) << what;
        ASSERT_EQ(want[ci].height, comps[ci].high * 8) << what;
        for (const auto& [name, idct] : entry_points())
            EXPECT_EQ(first_difference(want[ci], our_plane(comps[ci], idct), comps[ci]), "")
                << what << ", component " << ci << ", " << name;
    }
}

// --- quantization tables ---

// The example luminance table of the JPEG standard (Annex K), natural order.
constexpr std::uint16_t annex_k_luma[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

// The table libjpeg makes for a quality, as encoders write it.
Quant luma_at_quality(int quality) {
    const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
    Quant q{};
    for (int k = 0; k < 64; ++k)
        q[k] = static_cast<std::uint16_t>(std::clamp((annex_k_luma[k] * scale + 50) / 100, 1, 255));
    return q;
}

Quant flat_quant(std::uint16_t v) {
    Quant q;
    q.fill(v);
    return q;
}

// 16-bit tables beyond anything an encoder writes, up to the largest value.
Quant huge_quant(std::mt19937& random) {
    Quant q;
    std::uniform_int_distribution<int> value(1, 65535);
    for (auto& v : q)
        v = static_cast<std::uint16_t>(value(random));
    q[0] = 65535;
    q[9] = 32768;
    return q;
}

// --- coefficient blocks ---

// The arithmetic coder codes DC differences of up to 2^15 only: blocks
// alternate with ones of DC 0 where the DC may be anything.
constexpr int dc_limit_between = 32768;

// Random coefficients whose dequantized values stay within +-limit.
Block random_block(std::mt19937& random, const Quant& q, int limit, int nonzero_of_64) {
    Block b{};
    std::uniform_int_distribution<int> which(0, 63);
    for (int k = 0; k < 64; ++k) {
        if (which(random) >= nonzero_of_64)
            continue;
        const int most = std::min(32767, limit / q[k]);
        b[k] = static_cast<std::int16_t>(std::uniform_int_distribution<int>(-most, most)(random));
    }
    return b;
}

// Each coefficient at +-limit with the signs of the basis functions at one output
// sample, so that sample's sums (and their neighbours') are as large as the bound allows.
Block aligned_block(const Quant& q, int limit, int x, int y, int sign) {
    Block b{};
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            const double basis =
                std::cos((2 * x + 1) * u * M_PI / 16) * std::cos((2 * y + 1) * v * M_PI / 16);
            const int most = std::min(32767, limit / q[v * 8 + u]);
            b[v * 8 + u] = static_cast<std::int16_t>((basis >= 0 ? sign : -sign) * most);
        }
    return b;
}

Coefficients grid(const Quant& q, std::size_t wide, const std::vector<Block>& blocks) {
    Coefficients c;
    c.quant = q;
    c.wide = wide;
    c.blocks = blocks;
    while (c.blocks.size() % wide != 0)
        c.blocks.push_back(Block{});
    c.high = c.blocks.size() / wide;
    return c;
}

// Every DC value from `from` to `to` (step `step`) in DC-only blocks, and the
// same DC with a single first-row coefficient, which takes the shortcut of the
// first pass but not the flat one.
std::vector<Block> dc_sweep(int from, int to, int step) {
    std::vector<Block> out;
    int previous = 0;
    for (int dc = from; dc <= to; dc += step) {
        if (std::abs(dc - previous) > dc_limit_between) {
            out.push_back(Block{});
            previous = 0;
        }
        Block b{};
        b[0] = static_cast<std::int16_t>(dc);
        out.push_back(b);
        b[3] = static_cast<std::int16_t>(dc / 3 + 1);
        out.push_back(b);
        previous = dc;
    }
    return out;
}

struct CraftedCase {
    const char* name;
    Quant quant;
    std::vector<Block> blocks;
};

std::vector<CraftedCase> crafted_cases() {
    std::mt19937 random(20261221);
    std::vector<CraftedCase> cases;
    const Quant tables[] = {flat_quant(1),        luma_at_quality(50), luma_at_quality(92),
                            luma_at_quality(100), flat_quant(255),     flat_quant(16)};
    const int in_bound = (1 << 14) - 1;
    for (const Quant& q : tables) {
        std::vector<Block> dense, sparse, first_row, first_column, aligned, row_and_one;
        for (int i = 0; i < 256; ++i) {
            dense.push_back(random_block(random, q, in_bound, 64));
            // Photo-like: a few coefficients of moderate size.
            sparse.push_back(random_block(random, q, 1 << (6 + i % 8), 6));
            Block row = random_block(random, q, in_bound, 64), column = row;
            std::fill(row.begin() + 8, row.end(), 0);
            for (int k = 0; k < 64; ++k)
                if (k % 8 != 0)
                    column[k] = 0;
            first_row.push_back(row);
            // Columns holding only their first value next to one that holds more.
            row[8 + i % 56] = static_cast<std::int16_t>(1 + i % 3);
            row_and_one.push_back(row);
            first_column.push_back(column);
        }
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                for (const int sign : {1, -1})
                    aligned.push_back(aligned_block(q, in_bound, x, y, sign));
        cases.push_back({"dense", q, dense});
        cases.push_back({"sparse", q, sparse});
        cases.push_back({"first row only", q, first_row});
        cases.push_back({"first column only", q, first_column});
        cases.push_back({"first row and one more", q, row_and_one});
        cases.push_back({"aligned at the bound", q, aligned});
        cases.push_back({"DC only", q, dc_sweep(-in_bound / q[0], in_bound / q[0], 1 + 7 / q[0])});
        // The vector kernels take blocks in pairs: every pairing of the shapes.
        std::vector<Block> mixed;
        for (int i = 0; i < 256; ++i) {
            const auto& from = i % 3 == 0 ? dense : i % 3 == 1 ? first_row : sparse;
            mixed.push_back(from[(i * 7) % 256]);
            if (i % 5 == 0)
                mixed.push_back(Block{{static_cast<std::int16_t>(i - 128)}});
        }
        cases.push_back({"mixed shapes", q, mixed});
    }
    return cases;
}

// Beyond +-2^14 libjpeg's own C and SIMD code differ; ours follows the SIMD code,
// which the system's library runs here.
std::vector<CraftedCase> beyond_bound_cases() {
    std::mt19937 random(7);
    std::vector<CraftedCase> cases;
    const Quant tables[] = {flat_quant(1), flat_quant(255), flat_quant(65535), huge_quant(random),
                            huge_quant(random)};
    for (const Quant& q : tables) {
        std::vector<Block> dense, extremes, dc;
        for (int i = 0; i < 256; ++i) {
            Block b = random_block(random, flat_quant(1), 32767, 64);
            b[0] = static_cast<std::int16_t>(b[0] / 2);
            dense.push_back(b);
            if (i % 2 == 0)
                dense.back()[0] = 0;
            Block e{};
            for (auto& v : e)
                v = std::uniform_int_distribution<int>(0, 2)(random) == 0 ? -32768 : 32767;
            e[0] = static_cast<std::int16_t>(i % 2 ? 0 : e[0]);
            extremes.push_back(e);
        }
        cases.push_back({"dense, full range", q, dense});
        cases.push_back({"int16 extremes", q, extremes});
        cases.push_back({"DC only, full range", q, dc_sweep(-32768, 32767, 61)});
    }
    return cases;
}

void expect_round_trip_matches(const CraftedCase& c, const std::string& what) {
    const Coefficients coefs = grid(c.quant, 16, c.blocks);
    Bytes file;
    ASSERT_TRUE(write_coefficients(coefs, file)) << what;
    std::vector<Coefficients> stored;
    ASSERT_TRUE(read_coefficients(file, stored)) << what;
    // The file must hold exactly the blocks, or the comparison proves nothing.
    ASSERT_EQ(stored.size(), 1u) << what;
    ASSERT_EQ(stored[0].quant, coefs.quant) << what;
    ASSERT_TRUE(stored[0].blocks == coefs.blocks) << what;
    std::vector<Plane> want;
    ASSERT_TRUE(read_raw_planes(file, want)) << what;
    expect_matches_libjpeg(stored, want, what);
}

// Blocks at the limits are decoded as libjpeg-turbo's x86 code decodes them; its
// portable C code wraps large results instead of saturating them.
#if defined(__x86_64__)
#define SKIP_UNLESS_X86()
#else
#define SKIP_UNLESS_X86() GTEST_SKIP() << "the system library does not run its x86 code here"
#endif

TEST(JpegIdct, MatchesLibjpegOnCraftedBlocks) {
    SKIP_UNLESS_X86();
    for (const auto& c : crafted_cases())
        expect_round_trip_matches(c, std::string(c.name) + ", quant[0] " +
                                         std::to_string(c.quant[0]) + ", quant[63] " +
                                         std::to_string(c.quant[63]));
}

TEST(JpegIdct, MatchesLibjpegBeyondTheBound) {
    SKIP_UNLESS_X86();
    for (const auto& c : beyond_bound_cases())
        expect_round_trip_matches(c, std::string(c.name) + ", quant[0] " +
                                         std::to_string(c.quant[0]) + ", quant[63] " +
                                         std::to_string(c.quant[63]));
}

// Any coefficients with any table, in rows of every length and mix of block
// shapes: every kernel and idct_islow write what the scalar kernel writes, and
// nothing outside the blocks. Under the sanitizers this also shows that no input
// overflows a signed integer.
TEST(JpegIdct, KernelsAgreeOnAnyInput) {
    std::mt19937 random(99);
    std::uniform_int_distribution<int> any16(-32768, 32767), shape(0, 5), small(-40, 40);
    constexpr std::size_t guard = 16;
    for (int round = 0; round < 400; ++round) {
        const std::size_t count = static_cast<std::size_t>(round % 13);
        Quant q;
        for (auto& v : q)
            v = static_cast<std::uint16_t>(
                round % 4 == 0 ? 65535 : std::uniform_int_distribution<int>(1, 65535)(random));
        std::vector<std::int16_t> coefs(64 * count);
        for (std::size_t b = 0; b < count; ++b) {
            std::int16_t* block = coefs.data() + 64 * b;
            const int s = shape(random);
            for (int k = 0; k < 64; ++k) {
                const bool keep = s == 0   ? k == 0            // flat
                                  : s == 1 ? k < 8             // first row only
                                  : s == 2 ? k % 8 == 0        // first column only
                                  : s == 3 ? k == 63 || k == 0 // one AC at the far corner
                                           : true;
                const int v = s == 4 ? small(random) : any16(random);
                block[k] = static_cast<std::int16_t>(keep ? v : 0);
            }
            if (round % 7 == 0)
                std::fill(block, block + 64, static_cast<std::int16_t>(round % 2 ? -32768 : 32767));
        }
        const std::size_t stride = 8 * count + 2 * guard + static_cast<std::size_t>(round % 3);
        const std::size_t rows = 8 + 2;
        auto run = [&](const RowIdct& idct) {
            std::vector<std::uint8_t> canvas(stride * rows, 0xA5);
            idct(coefs.data(), count, q.data(), canvas.data() + stride + guard, stride);
            return canvas;
        };
        const auto want =
            run([](auto... args) { idct_islow_row_with(IdctKernel::Scalar, args...); });
        for (std::size_t y = 0; y < rows; ++y)
            for (std::size_t x = 0; x < stride; ++x)
                if (y == 0 || y == rows - 1 || x < guard || x >= guard + 8 * count) {
                    ASSERT_EQ(want[y * stride + x], 0xA5) << "round " << round;
                }
        for (const auto& [name, idct] : entry_points())
            EXPECT_EQ(run(idct), want) << name << ", round " << round;
    }
}

// --- the reduced transform of a decode at half size ---

// Every entry point of the reduced transform: each kernel, idct_4x4_row, and
// idct_4x4 block by block.
std::vector<std::pair<std::string, RowIdct>> reduced_entry_points() {
    std::vector<std::pair<std::string, RowIdct>> out;
    for (const IdctKernel k : all_kernels)
        if (idct_kernel_available(k))
            out.emplace_back(kernel_name(k), [k](auto... args) { idct_4x4_row_with(k, args...); });
    out.emplace_back("idct_4x4_row", [](auto... args) { idct_4x4_row(args...); });
    out.emplace_back("idct_4x4",
                     [](const std::int16_t* coefs, std::size_t count, const std::uint16_t* quant,
                        std::uint8_t* out, std::size_t stride) {
                         for (std::size_t b = 0; b < count; ++b)
                             idct_4x4(coefs + 64 * b, quant, out + 4 * b, stride);
                     });
    return out;
}

// Our 4x4 samples of each block, a row of blocks at a time, on a canvas that
// shows any write outside them.
Plane our_reduced_plane(const Coefficients& c, const RowIdct& idct, std::string& outside) {
    constexpr std::size_t guard = 8;
    constexpr std::uint8_t untouched = 0xA5;
    const std::size_t width = c.wide * 4, height = c.high * 4, stride = width + 2 * guard + 3;
    std::vector<std::uint8_t> canvas(stride * (height + 2), untouched);
    std::uint8_t* origin = canvas.data() + stride + guard;
    for (std::size_t by = 0; by < c.high; ++by) {
        idct(c.blocks[by * c.wide].data(), c.wide, c.quant.data(), origin + by * 4 * stride,
             stride);
    }
    Plane p;
    p.width = width;
    p.height = height;
    for (std::size_t y = 0; y < height + 2; ++y)
        for (std::size_t x = 0; x < stride; ++x) {
            const bool inside = y >= 1 && y <= height && x >= guard && x < guard + width;
            if (inside)
                p.samples.push_back(canvas[y * stride + x]);
            else if (canvas[y * stride + x] != untouched && outside.empty())
                outside = "wrote (" + std::to_string(x) + ", " + std::to_string(y) + ")";
        }
    return p;
}

void expect_reduced_round_trip_matches(const CraftedCase& c, const std::string& what) {
    const Coefficients coefs = grid(c.quant, 16, c.blocks);
    Bytes file;
    ASSERT_TRUE(write_coefficients(coefs, file)) << what;
    std::vector<Coefficients> stored;
    ASSERT_TRUE(read_coefficients(file, stored)) << what;
    ASSERT_EQ(stored.size(), 1u) << what;
    ASSERT_TRUE(stored[0].blocks == coefs.blocks) << what;
    std::vector<Plane> want;
    ASSERT_TRUE(read_raw_planes(file, want, true)) << what;
    ASSERT_EQ(want.size(), 1u) << what;
    ASSERT_EQ(want[0].width, coefs.wide * 4) << what;
    ASSERT_EQ(want[0].height, coefs.high * 4) << what;
    for (const auto& [name, idct] : reduced_entry_points()) {
        std::string outside;
        const Plane got = our_reduced_plane(stored[0], idct, outside);
        EXPECT_EQ(first_difference(want[0], got, stored[0], 4), "") << what << ", " << name;
        EXPECT_EQ(outside, "") << what << ", " << name;
    }
}

// Blocks whose shape decides the reduced transform's shortcuts: it never reads
// the fifth row or column, and takes its first pass's shortcut only where the
// rows below the first are zero in every column, the fifth aside.
std::vector<CraftedCase> reduced_shape_cases() {
    std::mt19937 random(404);
    std::vector<CraftedCase> cases;
    for (const Quant& q : {flat_quant(1), luma_at_quality(92), flat_quant(255)}) {
        std::vector<Block> fifth_row, fifth_column, one_column;
        for (int i = 0; i < 256; ++i) {
            Block b = random_block(random, q, (1 << 14) - 1, 64);
            Block row = b, column = b, single = b;
            for (int k = 0; k < 64; ++k) {
                if (k / 8 != 0 && k / 8 != 4)
                    row[k] = 0; // the first row and the fifth
                if (k % 8 != 4 && k != 0)
                    column[k] = 0; // the DC and the fifth column
                // The first row, and one column's values below it: that column goes
                // through the full first pass, the others too, saturating.
                if (k / 8 != 0 && k % 8 != i % 8)
                    single[k] = 0;
            }
            fifth_row.push_back(row);
            fifth_column.push_back(column);
            one_column.push_back(single);
        }
        cases.push_back({"first and fifth rows", q, fifth_row});
        cases.push_back({"DC and the fifth column", q, fifth_column});
        cases.push_back({"first row and one column", q, one_column});
    }
    return cases;
}

TEST(JpegIdct, ReducedTransformMatchesLibjpegAtHalfSize) {
    SKIP_UNLESS_X86();
    std::vector<CraftedCase> cases = crafted_cases();
    for (auto& more : {beyond_bound_cases(), reduced_shape_cases()})
        cases.insert(cases.end(), more.begin(), more.end());
    for (const auto& c : cases)
        expect_reduced_round_trip_matches(c, std::string(c.name) + ", quant[0] " +
                                                 std::to_string(c.quant[0]) + ", quant[63] " +
                                                 std::to_string(c.quant[63]));
}

// Any coefficients with any table: the reduced kernels write what the scalar one
// writes (and, under the sanitizers, no input overflows a signed integer).
TEST(JpegIdct, ReducedKernelsAgreeOnAnyInput) {
    std::mt19937 random(98);
    std::uniform_int_distribution<int> any16(-32768, 32767), shape(0, 5), small(-40, 40);
    for (int round = 0; round < 400; ++round) {
        const std::size_t count = static_cast<std::size_t>(1 + round % 9);
        Quant q;
        for (auto& v : q)
            v = static_cast<std::uint16_t>(
                round % 4 == 0 ? 65535 : std::uniform_int_distribution<int>(1, 65535)(random));
        std::vector<std::int16_t> coefs(64 * count);
        for (std::size_t b = 0; b < count; ++b) {
            const int s = shape(random);
            for (int k = 0; k < 64; ++k) {
                const bool keep = s == 0   ? k == 0                   // flat
                                  : s == 1 ? k < 8 || k / 8 == 4      // rows the shortcut passes
                                  : s == 2 ? k % 8 == 4 || k % 8 == 0 // first and fifth columns
                                  : s == 3 ? k == 63 || k == 0
                                           : true;
                const int v = s == 4 ? small(random) : any16(random);
                coefs[64 * b + static_cast<std::size_t>(k)] =
                    static_cast<std::int16_t>(keep ? v : 0);
            }
        }
        const std::size_t stride = 4 * count + static_cast<std::size_t>(round % 5);
        auto run = [&](const RowIdct& idct) {
            std::vector<std::uint8_t> canvas(stride * 4, 0xA5);
            idct(coefs.data(), count, q.data(), canvas.data(), stride);
            return canvas;
        };
        const auto want = run([](auto... args) { idct_4x4_row_with(IdctKernel::Scalar, args...); });
        for (const auto& [name, idct] : reduced_entry_points())
            EXPECT_EQ(run(idct), want) << name << ", round " << round;
    }
}

// A photo-like picture (gradients and blobs under sensor noise) written as cameras
// write it: quality 92, 4:2:0 chroma.
Bytes noisy_photo_jpeg(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0.0f, 10.0f);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                const float v = 128.0f + 90.0f * std::sin(x * 0.011f + c) * std::cos(y * 0.017f) +
                                40.0f * std::sin((x + 2.0f * y) * 0.05f * (c + 1)) + noise(random);
                rgb[(std::size_t{y} * width + x) * 3 + c] =
                    static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
            }
    return testing::libjpeg_write(rgb.data(), width, height, 3, JCS_RGB,
                                  [](jpeg_compress_struct& c) { jpeg_set_quality(&c, 92, TRUE); });
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Real files, every component: the corpus's baseline photo and a large noisy one
// whose odd size leaves partial MCUs at the right and bottom.
TEST(JpegIdct, MatchesLibjpegOnPhotos) {
    const std::string corpus = ORRISDUNE_CORPUS_DIR "/jpeg-turbo/";
    const std::pair<std::string, Bytes> files[] = {
        {"testorig.jpg", read_file(corpus + "testorig.jpg")},
        {"testimgint.jpg", read_file(corpus + "testimgint.jpg")},
        {"noisy q92 4:2:0", noisy_photo_jpeg(1203, 805)},
    };
    for (const auto& [name, file] : files) {
        ASSERT_FALSE(file.empty()) << name;
        std::vector<Coefficients> coefs;
        ASSERT_TRUE(read_coefficients(file, coefs)) << name;
        std::vector<Plane> want;
        ASSERT_TRUE(read_raw_planes(file, want)) << name;
        expect_matches_libjpeg(coefs, want, name);
    }
}

} // namespace
} // namespace orrisdune::image
