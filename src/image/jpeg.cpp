#include "image/jpeg.hpp"

#include "image/colour.hpp"
#include "image/jpeg_rows.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

namespace orrisdune::image {

namespace {

// The file in memory as libjpeg's source. When the data runs out it supplies an end
// marker, as libjpeg's own memory source does, but notes it instead of warning: a
// file whose only missing part is its end marker holds a whole picture, while one
// cut inside its scan data shows as the entropy decoder meeting that marker early.
struct Source {
    jpeg_source_mgr pub;
    bool ran_out = false;
};

const JOCTET end_marker[2] = {0xFF, JPEG_EOI};

void source_init(j_decompress_ptr) {}

boolean source_fill(j_decompress_ptr cinfo) {
    auto* src = reinterpret_cast<Source*>(cinfo->src);
    src->ran_out = true;
    src->pub.next_input_byte = end_marker;
    src->pub.bytes_in_buffer = sizeof end_marker;
    return TRUE;
}

void source_skip(j_decompress_ptr cinfo, long count) {
    auto* src = reinterpret_cast<Source*>(cinfo->src);
    if (count <= 0)
        return;
    if (static_cast<std::size_t>(count) > src->pub.bytes_in_buffer) {
        source_fill(cinfo);
        return;
    }
    src->pub.next_input_byte += count;
    src->pub.bytes_in_buffer -= static_cast<std::size_t>(count);
}

void source_term(j_decompress_ptr) {}

void install_source(jpeg_decompress_struct& cinfo, Source& src,
                    std::span<const std::uint8_t> bytes) {
    src.pub.init_source = source_init;
    src.pub.fill_input_buffer = source_fill;
    src.pub.skip_input_data = source_skip;
    src.pub.resync_to_restart = jpeg_resync_to_restart;
    src.pub.term_source = source_term;
    src.pub.next_input_byte = bytes.data();
    src.pub.bytes_in_buffer = bytes.size();
    cinfo.src = &src.pub;
}

constexpr char truncated_text[] = "Premature end of JPEG file";

bool src_ran_out(const jpeg_decompress_struct& cinfo) {
    return reinterpret_cast<const Source*>(cinfo.src)->ran_out;
}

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
    // we refuse to call such a picture decoded. So is any complaint about the data
    // once our source has run out: the scan data was cut short.
    if (level >= 0)
        return;
    const bool ran_out =
        cinfo->is_decompressor && src_ran_out(*reinterpret_cast<j_decompress_ptr>(cinfo));
    if (cinfo->err->msg_code == JWRN_JPEG_EOF || ran_out) {
        auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
        std::snprintf(err->message, sizeof err->message, "%s", truncated_text);
        std::longjmp(err->jump, 1);
    }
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

struct FreeGuard {
    JOCTET** p;
    ~FreeGuard() { std::free(*p); }
};

// Reads the header and sets the output colour space; false if libjpeg jumped. The
// ICC profile, split over APP2 markers, comes back reassembled (or null).
bool read_header(jpeg_decompress_struct& cinfo, ErrorManager& err, Source& src,
                 std::span<const std::uint8_t> bytes, JOCTET** icc, unsigned* icc_size) {
    if (setjmp(err.jump))
        return false;
    install_source(cinfo, src, bytes);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    if (src.ran_out) {
        std::snprintf(err.message, sizeof err.message, "%s", truncated_text);
        return false;
    }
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

// The smallest scale in eighths whose output still covers `wanted`, computed as
// libjpeg rounds its scaled sizes (up).
unsigned scale_eighths(JDIMENSION width, JDIMENSION height, Size wanted) {
    for (unsigned m = 1; m < 8; ++m) {
        const Size scaled = jpeg_scaled_size({width, height}, m);
        if (scaled.width >= wanted.width && scaled.height >= wanted.height)
            return m;
    }
    return 8;
}

// Asks libjpeg to scale by m/8 while decoding; false if libjpeg jumped.
bool scale_output(jpeg_decompress_struct& cinfo, ErrorManager& err, unsigned m) {
    if (setjmp(err.jump))
        return false;
    cinfo.scale_num = m;
    cinfo.scale_denom = 8;
    jpeg_calc_output_dimensions(&cinfo);
    return true;
}

// The rows from `keep_from` on go where `rows` (if any) says, the rows above it are
// decoded and dropped: they are final already.
bool read_pixels(jpeg_decompress_struct& cinfo, ErrorManager& err, RowTarget& out,
                 std::uint8_t* scratch, const CmykToSrgb* cmyk_profile, JpegRows* rows,
                 std::uint32_t keep_from, std::uint8_t* dropped) {
    if (setjmp(err.jump))
        return false;
    jpeg_start_decompress(&cinfo);
    const bool cmyk = cinfo.out_color_space == JCS_CMYK;
    // Adobe's applications store CMYK inverted (0 = full ink), both plain (transform
    // 0) and as YCCK (transform 2), and say so with their marker; without it the
    // samples are ink amounts as the colour space defines them.
    const bool inverted = cinfo.saw_Adobe_marker;
    while (cinfo.output_scanline < cinfo.output_height) {
        const JDIMENSION y = cinfo.output_scanline;
        if (y % 16 == 0 && y >= keep_from)
            out.report(y);
        std::uint8_t* target = y < keep_from ? dropped : rows ? rows->place(y) : out.row(y);
        JSAMPROW row = cmyk ? scratch : target;
        jpeg_read_scanlines(&cinfo, &row, 1);
        if (cmyk && cmyk_profile) {
            // The profile's transform takes Adobe's inverted samples.
            if (!inverted)
                for (JDIMENSION i = 0; i < 4 * cinfo.output_width; ++i)
                    scratch[i] = static_cast<std::uint8_t>(255 - scratch[i]);
            cmyk_profile->convert(scratch, target, cinfo.output_width);
        } else if (cmyk) {
            // Without a profile, multiply the ink out: (1 - C)(1 - K) and so on.
            const unsigned flip = inverted ? 0 : 255;
            std::uint8_t* o = target;
            for (JDIMENSION x = 0; x < cinfo.output_width; ++x, o += 3) {
                const unsigned k = scratch[4 * x + 3] ^ flip;
                o[0] = static_cast<std::uint8_t>((scratch[4 * x] ^ flip) * k / 255);
                o[1] = static_cast<std::uint8_t>((scratch[4 * x + 1] ^ flip) * k / 255);
                o[2] = static_cast<std::uint8_t>((scratch[4 * x + 2] ^ flip) * k / 255);
            }
        }
    }
    // The arithmetic decoder reads the supplied marker as zeros without a word, and
    // a sequential file in several scans shows no trace of the scans it lacks: for
    // them a missing end marker cannot be told from a cut, and both are refused.
    const bool sequential_scans = jpeg_has_multiple_scans(&cinfo) && !cinfo.progressive_mode;
    if ((cinfo.arith_code || sequential_scans) && src_ran_out(cinfo)) {
        std::snprintf(err.message, sizeof err.message, "%s", truncated_text);
        return false;
    }
    // A progressive file that ends between two scans decodes without a complaint,
    // but only to the precision its last scan reached: every coefficient must have
    // had its final bit. (Its scans are all read by now; the record of them goes
    // with jpeg_finish_decompress.)
    if (cinfo.progressive_mode && src_ran_out(cinfo))
        for (int c = 0; c < cinfo.num_components; ++c)
            for (int k = 0; k < DCTSIZE2; ++k)
                if (cinfo.coef_bits[c][k] != 0) {
                    std::snprintf(err.message, sizeof err.message, "%s", truncated_text);
                    return false;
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

    Source src;
    JOCTET* icc = nullptr;
    unsigned icc_size = 0;
    FreeGuard icc_guard{&icc};
    if (!read_header(cinfo, err, src, bytes, &icc, &icc_size))
        return tl::unexpected(std::string(err.message));
    const std::span<const std::uint8_t> profile(icc, icc ? icc_size : 0);
    if (sink) {
        const Size wanted = sink->smallest_useful({cinfo.image_width, cinfo.image_height});
        unsigned m = scale_eighths(cinfo.image_width, cinfo.image_height, wanted);
        // The helpers decode the whole picture or half of it, and either on all of
        // them comes sooner than an eighth in between on this thread alone.
        if (m < 8 && m != 4 && sink->larger_serves() && JpegRows::pays_off()) {
            const unsigned helped = m < 4 ? 4 : 8;
            if (!scale_output(cinfo, err, helped))
                return tl::unexpected(std::string(err.message));
            if (JpegRows::suits(cinfo))
                m = helped;
        }
        if (m < 8 && !scale_output(cinfo, err, m))
            return tl::unexpected(std::string(err.message));
    }
    const PixelFormat format{
        static_cast<std::uint8_t>(cinfo.out_color_space == JCS_GRAYSCALE ? 1 : 3), SampleType::U8};
    Image header;
    header.width = cinfo.output_width;
    header.height = cinfo.output_height;
    header.format = format;
    // CMYK becomes sRGB row by row, here: the picture holds no CMYK format, and
    // the resize that follows starts on these rows while the rest is decoded.
    if (cinfo.out_color_space != JCS_CMYK)
        header.icc_profile.assign(profile.begin(), profile.end());
    auto out = RowTarget::start(std::move(header), sink);
    if (!out)
        return tl::unexpected(out.error());
    // What the whole picture would leave of the budget bounds libjpeg's own
    // buffers (a progressive file keeps every coefficient of the picture).
    cinfo.mem->max_memory_to_use = static_cast<long>(
        decode_budget - std::uint64_t{cinfo.output_width} * cinfo.output_height * format.channels);
    std::unique_ptr<std::uint8_t[]> scratch;
    std::unique_ptr<CmykToSrgb> cmyk_profile;
    if (cinfo.out_color_space == JCS_CMYK) {
        scratch = std::make_unique<std::uint8_t[]>(std::size_t{cinfo.output_width} * 4);
        cmyk_profile = CmykToSrgb::create(profile);
    }
    // The usual colour photo is decoded on the helper threads, with libjpeg's
    // results; where the file needs libjpeg's own handling, libjpeg reads it again
    // and delivers the rows from there on. What it holds comes out of libjpeg's
    // share of the budget, which libjpeg does not use then.
    std::optional<JpegRows> rows;
    std::uint32_t final_rows = 0;
    if (JpegRows::suits(cinfo) && JpegRows::pays_off() &&
        out->rows_ahead() >= JpegRows::rows_ahead_needed(cinfo)) {
        const std::uint64_t own = JpegRows::bytes(cinfo, out->rows_ahead());
        if (own < static_cast<std::uint64_t>(cinfo.mem->max_memory_to_use) / 2) {
            const std::size_t scan =
                static_cast<std::size_t>(cinfo.src->next_input_byte - bytes.data());
            rows.emplace(cinfo, bytes.subspan(scan), *out);
            final_rows = rows->run();
            if (final_rows == cinfo.output_height)
                return out->done();
            // libjpeg stands where its header reading left it, at the start of the
            // scan: the rest is its own.
            cinfo.mem->max_memory_to_use -= static_cast<long>(own);
        }
    }
    std::vector<std::uint8_t> dropped(final_rows ? std::size_t{cinfo.output_width} * 3 : 0);
    if (!read_pixels(cinfo, err, *out, scratch.get(), cmyk_profile.get(), rows ? &*rows : nullptr,
                     final_rows, dropped.data())) {
        out->abandon();
        return tl::unexpected(std::string(err.message));
    }
    return out->done();
}

namespace {

// The file grows in a buffer of ours rather than in libjpeg's memory destination,
// which hands its buffer over only once the encode has finished: an encode given
// up half way then frees all it wrote. realloc moves a large buffer by remapping
// it, and leaves the room not written yet untouched.
struct Destination {
    jpeg_destination_mgr pub;
    unsigned char* data = nullptr;
    std::size_t capacity = 0;

    ~Destination() { std::free(data); }
    std::size_t size() const { return capacity - pub.free_in_buffer; }
};

constexpr std::size_t first_destination_size = 64u << 10;

// Gives the destination twice its room, keeping what it holds; false if memory
// ran out.
bool grow(Destination& d) {
    const std::size_t used = d.capacity;
    const std::size_t capacity = used ? used * 2 : first_destination_size;
    auto* data = static_cast<unsigned char*>(std::realloc(d.data, capacity));
    if (!data)
        return false;
    d.data = data;
    d.capacity = capacity;
    d.pub.next_output_byte = data + used;
    d.pub.free_in_buffer = capacity - used;
    return true;
}

void destination_init(j_compress_ptr cinfo) {
    if (!grow(*reinterpret_cast<Destination*>(cinfo->dest)))
        ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
}

// Called with the whole buffer full.
boolean destination_full(j_compress_ptr cinfo) {
    if (!grow(*reinterpret_cast<Destination*>(cinfo->dest)))
        ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    return TRUE;
}

void destination_term(j_compress_ptr) {}

} // namespace

struct JpegRowEncoder::State {
    jpeg_compress_struct cinfo{};
    ErrorManager err;
    Destination dest;
    bool created = false;

    ~State() {
        if (created)
            jpeg_destroy_compress(&cinfo);
    }
};

namespace {

// One function per phase of the encode, each with its own setjmp: false if
// libjpeg jumped.
bool begin_compress(JpegRowEncoder::State& s, int components) {
    jpeg_compress_struct& cinfo = s.cinfo;
    if (setjmp(s.err.jump))
        return false;
    s.dest.pub.init_destination = destination_init;
    s.dest.pub.empty_output_buffer = destination_full;
    s.dest.pub.term_destination = destination_term;
    cinfo.dest = &s.dest.pub;
    // libjpeg-turbo reads RGBX as it reads RGB, skipping every fourth byte: the
    // same YCbCr, without a packed copy of the picture first.
    cinfo.in_color_space = components == 4 ? JCS_EXT_RGBX : JCS_RGB;
    cinfo.input_components = components;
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
    return true;
}

bool write_rows(JpegRowEncoder::State& s, const std::uint8_t* pixels, std::uint32_t count,
                std::size_t stride) {
    if (setjmp(s.err.jump))
        return false;
    for (std::uint32_t i = 0; i < count && s.cinfo.next_scanline < s.cinfo.image_height; ++i) {
        auto* row = const_cast<JSAMPROW>(pixels + i * stride);
        jpeg_write_scanlines(&s.cinfo, &row, 1);
    }
    return true;
}

bool end_compress(JpegRowEncoder::State& s) {
    if (setjmp(s.err.jump))
        return false;
    jpeg_finish_compress(&s.cinfo);
    return true;
}

} // namespace

JpegRowEncoder::JpegRowEncoder(std::unique_ptr<State> state)
    : state_(std::move(state)) {}
JpegRowEncoder::JpegRowEncoder(JpegRowEncoder&&) noexcept = default;
JpegRowEncoder& JpegRowEncoder::operator=(JpegRowEncoder&&) noexcept = default;
JpegRowEncoder::~JpegRowEncoder() = default;

ImageResult<JpegRowEncoder> JpegRowEncoder::start(std::uint32_t width, std::uint32_t height,
                                                  int components) {
    if (width == 0 || height == 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
        return tl::unexpected(
            std::string("JPEG cannot hold a picture of this size (1 to 65500 pixels a side)"));
    auto s = std::make_unique<State>();
    install(s->err);
    s->cinfo.err = &s->err.pub;
    jpeg_create_compress(&s->cinfo);
    s->created = true;
    s->cinfo.image_width = width;
    s->cinfo.image_height = height;
    if (!begin_compress(*s, components))
        return tl::unexpected(std::string(s->err.message));
    return JpegRowEncoder(std::move(s));
}

std::uint32_t JpegRowEncoder::rows_written() const {
    return state_->cinfo.next_scanline;
}

ImageResult<void> JpegRowEncoder::write(const std::uint8_t* rows, std::uint32_t count,
                                        std::size_t stride) {
    if (!write_rows(*state_, rows, count, stride))
        return tl::unexpected(std::string(state_->err.message));
    return {};
}

ImageResult<std::vector<std::uint8_t>> JpegRowEncoder::finish() {
    if (!end_compress(*state_))
        return tl::unexpected(std::string(state_->err.message));
    const Destination& d = state_->dest;
    return std::vector<std::uint8_t>(d.data, d.data + d.size());
}

namespace {

ImageResult<std::vector<std::uint8_t>> encode(const std::uint8_t* pixels, int components,
                                              std::uint32_t width, std::uint32_t height) {
    ORRISDUNE_TRY(encoder, JpegRowEncoder::start(width, height, components));
    if (auto ok = encoder->write(pixels, height, std::size_t{width} * components); !ok)
        return tl::unexpected(ok.error());
    return encoder->finish();
}

} // namespace

ImageResult<std::vector<std::uint8_t>> encode_jpeg(const std::uint8_t* rgb, std::uint32_t width,
                                                   std::uint32_t height) {
    return encode(rgb, 3, width, height);
}

ImageResult<std::vector<std::uint8_t>> encode_jpeg_rgbx(const std::uint8_t* rgbx,
                                                        std::uint32_t width, std::uint32_t height) {
    return encode(rgbx, 4, width, height);
}

} // namespace orrisdune::image
