// jpeg_idct_bench [PHOTO.jpg]
// What the JPEG inverse DCT costs per 8x8 block, by kernel: on the blocks of a
// photo (PHOTO, or a 24 MP noisy picture written at quality 92 with 4:2:0 chroma,
// as cameras write them), on blocks with every coefficient set, and on flat ones.
// Prints one line per kernel (and for idct_islow called block by block, "single";
// "4x4 ..." for the reduced transform of a decode at half size) and set: the best
// of several runs, in ns per block.
#include "image/jpeg_idct.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <jpeglib.h>

namespace {

using orrisdune::image::IdctKernel;
using Clock = std::chrono::steady_clock;

// One component's blocks, block row after block row.
struct Component {
    std::size_t wide = 0, high = 0;
    std::vector<std::int16_t> coefs;
    std::array<std::uint16_t, 64> quant{};
};

std::vector<unsigned char> noisy_photo(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> row(std::size_t{width} * 3);
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0.0f, 8.0f);
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 92, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < height) {
        const std::uint32_t y = cinfo.next_scanline;
        for (std::uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                const float v = 128.0f + 80.0f * std::sin(x * 0.0023f + c) * std::cos(y * 0.0031f) +
                                30.0f * std::sin((x + 2.0f * y) * 0.0009f * (c + 1)) +
                                noise(random);
                row[x * 3 + c] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
            }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<unsigned char> out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

std::vector<Component> coefficients_of(const std::vector<unsigned char>& file) {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, file.data(), file.size());
    jpeg_read_header(&cinfo, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
    std::vector<Component> out(static_cast<std::size_t>(cinfo.num_components));
    for (int ci = 0; ci < cinfo.num_components; ++ci) {
        const jpeg_component_info& comp = cinfo.comp_info[ci];
        Component& c = out[static_cast<std::size_t>(ci)];
        c.wide = comp.width_in_blocks;
        c.high = comp.height_in_blocks;
        for (int k = 0; k < 64; ++k)
            c.quant[k] = comp.quant_table->quantval[k];
        c.coefs.resize(c.wide * c.high * 64);
        for (std::size_t by = 0; by < c.high; ++by) {
            JBLOCKARRAY row =
                (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), arrays[ci],
                                                 static_cast<JDIMENSION>(by), 1, FALSE);
            std::memcpy(c.coefs.data() + by * c.wide * 64, row[0][0], c.wide * sizeof(JBLOCK));
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return out;
}

// The best of `runs` passes over all components, in ns per block. Each block row
// is copied to a buffer first, untimed, as a decoder hands the IDCT a row it has
// just decoded: in cache, and with no run before it to train the branches.
using RowIdct = std::function<void(const std::int16_t*, std::size_t, const std::uint16_t*,
                                   std::uint8_t*, std::size_t)>;

double ns_per_block(const RowIdct& idct, const std::vector<Component>& comps, int runs) {
    std::size_t blocks = 0, widest = 0;
    for (const auto& c : comps) {
        blocks += c.wide * c.high;
        widest = std::max(widest, c.wide);
    }
    std::vector<std::int16_t> row(widest * 64);
    std::vector<std::uint8_t> plane(widest * 8 * 8);
    double best = 1e30;
    for (int run = 0; run < runs; ++run) {
        double ns = 0;
        for (const auto& c : comps)
            for (std::size_t by = 0; by < c.high; ++by) {
                std::memcpy(row.data(), c.coefs.data() + by * c.wide * 64,
                            c.wide * 64 * sizeof(std::int16_t));
                const auto start = Clock::now();
                idct(row.data(), c.wide, c.quant.data(), plane.data(), c.wide * 8);
                ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
            }
        best = std::min(best, ns / static_cast<double>(blocks));
    }
    // Keeps the stores from being optimised away.
    if (plane[plane.size() / 2] == 1 && plane[0] == 2)
        std::fputs("", stderr);
    return best;
}

Component synthetic(bool flat) {
    Component c;
    c.wide = 256;
    c.high = 64;
    c.quant.fill(3);
    c.coefs.resize(c.wide * c.high * 64);
    std::mt19937 random(3);
    std::uniform_int_distribution<int> value(-300, 300);
    for (std::size_t i = 0; i < c.coefs.size(); ++i)
        c.coefs[i] = static_cast<std::int16_t>(flat && i % 64 != 0 ? 0 : value(random));
    return c;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<unsigned char> file;
    std::string name = "noisy 6000 x 4000, q92 4:2:0";
    if (argc > 1) {
        std::ifstream in(argv[1], std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), {});
        name = argv[1];
    } else {
        file = noisy_photo(6000, 4000);
    }
    const std::vector<std::pair<std::string, std::vector<Component>>> sets = {
        {name, coefficients_of(file)},
        {"every coefficient set", {synthetic(false)}},
        {"flat", {synthetic(true)}},
    };
    std::vector<std::pair<std::string, RowIdct>> entries;
    const std::pair<IdctKernel, const char*> kernels[] = {
        {IdctKernel::Scalar, "scalar"}, {IdctKernel::Sse2, "sse2"}, {IdctKernel::Avx2, "avx2"}};
    for (const auto& [kernel, kernel_name] : kernels)
        if (orrisdune::image::idct_kernel_available(kernel))
            entries.emplace_back(kernel_name, [kernel](auto... args) {
                orrisdune::image::idct_islow_row_with(kernel, args...);
            });
    // What a caller pays that hands over one block at a time.
    entries.emplace_back("single", [](const std::int16_t* coefs, std::size_t count,
                                      const std::uint16_t* quant, std::uint8_t* out,
                                      std::size_t stride) {
        for (std::size_t b = 0; b < count; ++b)
            orrisdune::image::idct_islow(coefs + 64 * b, quant, out + 8 * b, stride);
    });
    for (const auto& [kernel, kernel_name] : kernels)
        if (orrisdune::image::idct_kernel_available(kernel))
            entries.emplace_back(std::string("4x4 ") + kernel_name, [kernel](auto... args) {
                orrisdune::image::idct_4x4_row_with(kernel, args...);
            });
    for (const auto& [set_name, comps] : sets) {
        std::size_t blocks = 0;
        for (const auto& c : comps)
            blocks += c.wide * c.high;
        for (const auto& [entry_name, idct] : entries)
            fmt::print("{:<32} {:<10} {:7.1f} ns/block ({} blocks)\n", set_name, entry_name,
                       ns_per_block(idct, comps, 9), blocks);
    }
    return 0;
}
