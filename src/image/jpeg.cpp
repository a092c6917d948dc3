#include "image/jpeg.hpp"

#include "image/colour.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <jerror.h>
#include <jpeglib.h>

namespace orrisdune::image {

namespace {

// libjpeg reports fatal errors by calling error_exit, which must not return: we
// longjmp back to the phase that started the call. Only trivially destructible
// locals live between setjmp and the calls that may jump.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

void on_message(j_common_ptr cinfo, int level) {
    // A truncated file is only a warning to libjpeg, which pads the rest with grey;
    // we refuse to call such a picture decoded.
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF)
        on_error(cinfo);
}

void install(ErrorManager& err) {
    jpeg_std_error(&err.pub);
    err.pub.error_exit = on_error;
    err.pub.emit_message = on_message;
    err.message[0] = '\0';
}

struct DecompressGuard {
    jpeg_decompress_struct* cinfo;
    ~DecompressGuard() { jpeg_destroy_decompress(cinfo); }
};

struct CompressGuard {
    jpeg_compress_struct* cinfo;
    unsigned char** buffer;
    ~CompressGuard() {
        jpeg_destroy_compress(cinfo);
        std::free(*buffer);
    }
};

struct FreeGuard {
    JOCTET** p;
    ~FreeGuard() { std::free(*p); }
};

// Reads the header and sets the output colour space; false if libjpeg jumped.
// The ICC profile, split over APP2 markers, comes back reassembled (or null).
bool read_header(jpeg_decompress_struct& cinfo, ErrorManager& err,
                 std::span<const std::uint8_t> bytes, JOCTET** icc, unsigned* icc_size) {
    if (setjmp(err.jump))
        return false;
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    if (!jpeg_read_icc_profile(&cinfo, icc, icc_size))
        *icc = nullptr;
    switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
        cinfo.out_color_space = JCS_GRAYSCALE;
        break;
    case JCS_CMYK:
    case JCS_YCCK:
        cinfo.out_color_space = JCS_CMYK;
        break;
    default:
        cinfo.out_color_space = JCS_RGB;
        break;
    }
    jpeg_calc_output_dimensions(&cinfo);
    return true;
}

bool read_pixels(jpeg_decompress_struct& cinfo, ErrorManager& err, Image& out,
                 std::uint8_t* scratch, const CmykToSrgb* cmyk_profile, RowSink* sink) {
    if (setjmp(err.jump))
        return false;
    jpeg_start_decompress(&cinfo);
    const bool cmyk = cinfo.out_color_space == JCS_CMYK;
    while (cinfo.output_scanline < cinfo.output_height) {
        if (sink && cinfo.output_scanline % 16 == 0)
            sink->rows_ready(out, cinfo.output_scanline);
        const JDIMENSION y = cinfo.output_scanline;
        JSAMPROW row = cmyk ? scratch : out.row(y);
        jpeg_read_scanlines(&cinfo, &row, 1);
        if (cmyk && cmyk_profile) {
            cmyk_profile->convert(scratch, out.row(y), cinfo.output_width);
        } else if (cmyk) {
            // Adobe writes CMYK inverted; without a profile, multiply it out.
            std::uint8_t* o = out.row(y);
            for (JDIMENSION x = 0; x < cinfo.output_width; ++x, o += 3) {
                const unsigned k = scratch[4 * x + 3];
                o[0] = static_cast<std::uint8_t>(scratch[4 * x] * k / 255);
                o[1] = static_cast<std::uint8_t>(scratch[4 * x + 1] * k / 255);
                o[2] = static_cast<std::uint8_t>(scratch[4 * x + 2] * k / 255);
            }
        }
    }
    jpeg_finish_decompress(&cinfo);
    return true;
}

} // namespace

ImageResult<Image> decode_jpeg(std::span<const std::uint8_t> bytes, RowSink* sink) {
    jpeg_decompress_struct cinfo{};
    ErrorManager err;
    install(err);
    cinfo.err = &err.pub;
    jpeg_create_decompress(&cinfo);
    DecompressGuard guard{&cinfo};

    JOCTET* icc = nullptr;
    unsigned icc_size = 0;
    FreeGuard icc_guard{&icc};
    if (!read_header(cinfo, err, bytes, &icc, &icc_size))
        return tl::unexpected(std::string(err.message));
    const std::span<const std::uint8_t> profile(icc, icc ? icc_size : 0);
    const PixelFormat format{
        static_cast<std::uint8_t>(cinfo.out_color_space == JCS_GRAYSCALE ? 1 : 3), SampleType::U8};
    auto out = allocate(cinfo.output_width, cinfo.output_height, format);
    if (!out)
        return out;
    // What the pixels leave of the budget bounds libjpeg's own buffers (a
    // progressive file keeps every coefficient of the picture).
    cinfo.mem->max_memory_to_use = static_cast<long>(decode_budget - out->data.size());
    std::unique_ptr<std::uint8_t[]> scratch;
    // CMYK becomes sRGB row by row, here: the picture holds no CMYK format, and
    // the resize that follows starts on these rows while the rest is decoded.
    std::unique_ptr<CmykToSrgb> cmyk_profile;
    if (cinfo.out_color_space == JCS_CMYK) {
        scratch = std::make_unique<std::uint8_t[]>(std::size_t{cinfo.output_width} * 4);
        cmyk_profile = CmykToSrgb::create(profile);
    } else {
        out->icc_profile.assign(profile.begin(), profile.end());
    }
    if (!read_pixels(cinfo, err, *out, scratch.get(), cmyk_profile.get(), sink)) {
        if (sink)
            sink->abandon();
        return tl::unexpected(std::string(err.message));
    }
    return out;
}

namespace {

bool compress(jpeg_compress_struct& cinfo, ErrorManager& err, const std::uint8_t* rgb,
              unsigned char** buffer, unsigned long* size) {
    if (setjmp(err.jump))
        return false;
    jpeg_mem_dest(&cinfo, buffer, size);
    cinfo.in_color_space = JCS_RGB;
    cinfo.input_components = 3;
    jpeg_set_defaults(&cinfo);
    // Scales the Annex K tables by 200 - 2q percent, rounded, limited to 1..255.
    jpeg_set_quality(&cinfo, 75, TRUE);
    cinfo.optimize_coding = FALSE;
    cinfo.arith_code = FALSE;
    cinfo.write_JFIF_header = TRUE;
    cinfo.JFIF_major_version = 1;
    cinfo.JFIF_minor_version = 2;
    cinfo.density_unit = 0;
    cinfo.X_density = 1;
    cinfo.Y_density = 1;
    cinfo.write_Adobe_marker = FALSE;
    for (int c = 0; c < 3; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t stride = std::size_t{cinfo.image_width} * 3;
    while (cinfo.next_scanline < cinfo.image_height) {
        auto* row = const_cast<JSAMPROW>(rgb + cinfo.next_scanline * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    return true;
}

} // namespace

ImageResult<std::vector<std::uint8_t>> encode_jpeg(const std::uint8_t* rgb, std::uint32_t width,
                                                   std::uint32_t height) {
    if (width == 0 || height == 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
        return tl::unexpected(
            std::string("JPEG cannot hold a picture of this size (1 to 65500 pixels a side)"));
    jpeg_compress_struct cinfo{};
    ErrorManager err;
    install(err);
    cinfo.err = &err.pub;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_create_compress(&cinfo);
    CompressGuard guard{&cinfo, &buffer};
    cinfo.image_width = width;
    cinfo.image_height = height;
    if (!compress(cinfo, err, rgb, &buffer, &size))
        return tl::unexpected(std::string(err.message));
    return std::vector<std::uint8_t>(buffer, buffer + size);
}

} // namespace orrisdune::image
