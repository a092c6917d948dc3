/*
 * Reads and writes TIFF through libtiff, with callbacks that stand in for a file on disk. Decoding
 * takes one of two paths: simple grey or RGB strips are read row by row as stored, and everything
 * else goes through libtiff's RGBA conversion. Encoding sets the tags, then either compresses
 * one-row strips in parallel or lets libtiff compress scanlines, and writes the directory last. A
 * MemoryFile carries the data, position and first error between the callbacks and the functions
 * here, so it must outlive the TIFF handle using it.
 */
#include "image/tiff.hpp"
#include "try.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdarg>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <libdeflate.h>
#include <tiffio.h>

#include "image/parallel.hpp"

namespace orrisdune::image {

namespace {

// The in-memory file libtiff reads from or writes into.
struct MemoryFile {
    std::span<const std::uint8_t> input;
    // Borrowed, and also the mode switch: null means reading from the input, set means writing to
    // this vector.
    std::vector<std::uint8_t>* output = nullptr;
    // May lie beyond the end after a seek; reading there yields nothing, and writing there grows
    // the output.
    std::uint64_t position = 0;
    std::string error;
};

std::uint64_t file_size(const MemoryFile& f) {
    return f.output ? f.output->size() : f.input.size();
}

// Gives a short count at the end of the data: with 100 bytes and the position at 90, a request for
// 20 copies 10. The position test also keeps the subtraction below from wrapping.
tmsize_t read_proc(thandle_t h, void* buf, tmsize_t size) {
    auto& f = *static_cast<MemoryFile*>(h);
    if (f.output || size < 0 || f.position >= f.input.size())
        return 0;
    const auto n =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(size), f.input.size() - f.position);
    std::memcpy(buf, f.input.data() + f.position, n);
    f.position += n;
    return static_cast<tmsize_t>(n);
}

// Overwrites what exists and grows the vector only for the rest, since libtiff goes back to patch
// offsets it has already written. Writing 4 bytes at position 8 of a 10-byte file replaces two and
// adds two. A gap left by a seek past the end is filled with zeros by resize.
tmsize_t write_proc(thandle_t h, void* buf, tmsize_t size) {
    auto& f = *static_cast<MemoryFile*>(h);
    if (!f.output || size < 0)
        return -1;
    const auto end = f.position + static_cast<std::uint64_t>(size);
    if (end > f.output->size())
        f.output->resize(end);
    std::memcpy(f.output->data() + f.position, buf, static_cast<std::size_t>(size));
    f.position = end;
    return size;
}

toff_t seek_proc(thandle_t h, toff_t offset, int whence) {
    auto& f = *static_cast<MemoryFile*>(h);
    std::int64_t base = 0;
    if (whence == SEEK_CUR)
        base = static_cast<std::int64_t>(f.position);
    else if (whence == SEEK_END)
        base = static_cast<std::int64_t>(file_size(f));
    // The offset type is unsigned, so a backward seek arrives wrapped; the cast restores its sign.
    // From position 10, an offset of -4 leads to 6, and one of -11 is refused without moving the
    // position.
    const std::int64_t target = base + static_cast<std::int64_t>(offset);
    if (target < 0)
        return static_cast<toff_t>(-1);
    f.position = static_cast<std::uint64_t>(target);
    return f.position;
}

// There is nothing to close: the MemoryFile and its buffers belong to the caller.
int close_proc(thandle_t) {
    return 0;
}
toff_t size_proc(thandle_t h) {
    return file_size(*static_cast<MemoryFile*>(h));
}
// Zero tells libtiff that the file cannot be mapped, so that it reads through read_proc.
int map_proc(thandle_t, void**, toff_t*) {
    return 0;
}
void unmap_proc(thandle_t, void*, toff_t) {}

// Keeps the first message only, so later failures do not hide the one that started them. The text
// is formatted at once because the arguments do not survive the call, and is cut to fit the
// buffer. Returning 1 marks the error as handled, which keeps libtiff from passing it to its
// global handlers.
int on_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto& f = *static_cast<MemoryFile*>(user);
    if (f.error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        f.error =
            module ? fmt::format("TIFF: {}: {}", module, text) : fmt::format("TIFF: {}", text);
    }
    return 1;
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

// Closing a file open for writing can still flush data and report errors, so the callbacks may run
// from this destructor.
struct TiffDeleter {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffDeleter>;

struct OptionsDeleter {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

// Returns null on failure, with the reason in file.error if libtiff gave one. The options can be
// freed on return because libtiff copies what it needs from them. A max_alloc of 0 sets no limit
// on a single allocation.
TiffPtr open(MemoryFile& file, const char* mode, tmsize_t max_alloc) {
    std::unique_ptr<TIFFOpenOptions, OptionsDeleter> options(TIFFOpenOptionsAlloc());
    if (!options)
        return nullptr;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), max_alloc);
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, &file);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, &file);
    return TiffPtr(TIFFClientOpenExt("memory", mode, &file, read_proc, write_proc, seek_proc,
                                     close_proc, size_proc, map_proc, unmap_proc, options.get()));
}

std::string error_or(const MemoryFile& f, const char* fallback) {
    return f.error.empty() ? std::string(fallback) : f.error;
}

} // namespace

namespace {

// Contiguous 8- or 16-bit grey or RGB strips, with or without one extra (alpha)
// sample, are read as they are stored: this keeps 16 bits and keeps unassociated
// alpha straight, where libtiff's RGBA interface would premultiply it.
bool plain_layout(TIFF* t, std::uint16_t& spp, std::uint16_t& bps) {
    std::uint16_t photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
    std::uint16_t extra_count = 0;
    std::uint16_t* extra = nullptr;
    // These calls supply the standard default where a tag is absent. They fill spp and bps even
    // when the answer turns out to be false.
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
    // Photometric has no default, so a file without it does not count as plain.
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric) || TIFFIsTiled(t) ||
        planar != PLANARCONFIG_CONTIG || format != SAMPLEFORMAT_UINT || (bps != 8 && bps != 16))
        return false;
    // Premultiplied or unspecified extra samples do not qualify, so four-sample RGB with either
    // goes through the RGBA interface.
    const bool alpha = extra_count == 1 && extra && extra[0] == EXTRASAMPLE_UNASSALPHA;
    if (photometric == PHOTOMETRIC_MINISBLACK)
        return spp == 1 || (spp == 2 && alpha);
    if (photometric == PHOTOMETRIC_RGB)
        return spp == 3 || (spp == 4 && alpha);
    return false;
}

std::vector<std::uint8_t> icc_profile(TIFF* t) {
    std::uint32_t size = 0;
    const std::uint8_t* data = nullptr;
    if (!TIFFGetField(t, TIFFTAG_ICCPROFILE, &size, &data) || !data)
        return {};
    // The data belongs to the TIFF handle, so it is copied to outlast it.
    return std::vector<std::uint8_t>(data, data + size);
}

ImageResult<Image> read_plain(TIFF* t, MemoryFile& file, std::uint32_t width, std::uint32_t height,
                              std::uint16_t spp, std::uint16_t bps, RowSink* sink) {
    // Carries the size, format and profile but no pixels; it must be complete before it is moved
    // into the row target.
    Image header;
    header.width = width;
    header.height = height;
    header.format = {static_cast<std::uint8_t>(spp), bps == 16 ? SampleType::U16 : SampleType::U8};
    ORRISDUNE_TRY(fits, check_budget(width, height, header.format, Beside::NotCounted));
    // libtiff writes a whole scanline into each row without knowing the row's size, so the two
    // must agree. For 100 RGB pixels of 16 bits both are 600 bytes.
    if (static_cast<std::uint64_t>(TIFFScanlineSize64(t)) != header.stride())
        return tl::unexpected(std::string("TIFF: unexpected row size"));
    header.icc_profile = icc_profile(t);
    ORRISDUNE_TRY(out, RowTarget::start(std::move(header), sink));
    // Rows are asked for in ascending order, as compressed strips can only be decoded forwards.
    for (std::uint32_t y = 0; y < height; ++y)
        if (TIFFReadScanline(t, out->row(y), y, 0) < 0) {
            out->abandon();
            return tl::unexpected(error_or(file, "TIFF: cannot decode the pixels"));
        }
    return out->done();
}

} // namespace

ImageResult<Image> decode_tiff(std::span<const std::uint8_t> bytes, RowSink* sink) {
    MemoryFile file;
    file.input = bytes;
    // Caps any single libtiff allocation at half the decode budget, so a forged tag cannot demand
    // more in one go. The m in the mode turns memory mapping off.
    TiffPtr tiff = open(file, "rm", static_cast<tmsize_t>(decode_budget / 2));
    if (!tiff)
        return tl::unexpected(error_or(file, "TIFF: cannot read the header"));
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // A missing tag leaves its variable at 0, which the test below refuses together with a stored
    // zero.
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    if (width == 0 || height == 0)
        return tl::unexpected(std::string(no_pixels));
    std::uint16_t spp = 0, bps = 0;
    // Only this path uses the sink; pictures converted through the RGBA interface are returned
    // whole.
    if (plain_layout(tiff.get(), spp, bps))
        return read_plain(tiff.get(), file, width, height, spp, bps, sink);
    auto out = allocate(width, height, rgba8);
    if (!out)
        return out;
    char message[1024] = "";
    if (!TIFFRGBAImageOK(tiff.get(), message))
        return tl::unexpected(fmt::format("TIFF: {}", message));
    auto* raster = reinterpret_cast<std::uint32_t*>(out->data.data());
    // Asking for the top-left orientation puts the first row first, where libtiff's default raster
    // starts at the bottom. The last argument stops at the first error, so a damaged picture fails
    // instead of coming back partly filled.
    if (!TIFFReadRGBAImageOriented(tiff.get(), width, height, raster, ORIENTATION_TOPLEFT, 1))
        return tl::unexpected(error_or(file, "TIFF: cannot decode the pixels"));
    // The raster holds ABGR words; on a little-endian machine that is R, G, B, A in memory.
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
            // The word is read out before its four bytes are overwritten in the same place.
            const std::uint32_t v = raster[i];
            std::uint8_t* p = out->data.data() + 4 * i;
            p[0] = TIFFGetR(v), p[1] = TIFFGetG(v), p[2] = TIFFGetB(v), p[3] = TIFFGetA(v);
        }
    }
    // Only a profile of the colours read here applies: the RGBA interface has
    // already turned CMYK or CIELab into RGB of its own making.
    std::uint16_t photometric = 0;
    if (TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric) &&
        (photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_YCBCR ||
         photometric == PHOTOMETRIC_PALETTE))
        out->icc_profile = icc_profile(tiff.get());
    return out;
}

namespace {

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Strips of one row each, as libtiff's default strip size makes them for rows of
// 8 KiB and more, are what libtiff compresses in one go with libdeflate: the
// horizontal predictor, then a zlib stream of the row at the level asked. Done
// here on every core, each strip is the bytes libtiff would have written, and
// goes in as it stands.
ImageResult<void> write_row_strips(TIFF* t, const Image& rgba, int level,
                                   std::vector<std::uint8_t>& output) {
    const std::size_t stride = rgba.stride();
    // One slot per row: each thread fills only its own rows, so the vectors need no lock, and the
    // flag is the only value that threads share for writing.
    std::vector<std::vector<std::uint8_t>> packed(rgba.height);
    std::atomic<bool> failed = false;
    // A few stripes of rows, each with its own compressor: enough to take the
    // time off the critical path, and few compressors' tables held at once.
    constexpr std::uint32_t stripes = 4;
    // The division rounds up, so that four stripes cover every row: 1001 rows give (1001 + 3) / 4
    // = 251 to a stripe.
    parallel_for(rgba.height, (rgba.height + stripes - 1) / stripes,
                 [&](std::size_t first, std::size_t end) {
                     // A compressor holds working state and cannot serve two threads at once, so
                     // each call makes its own.
                     const std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
                         libdeflate_alloc_compressor(level));
                     if (!compressor) {
                         failed = true;
                         return;
                     }
                     std::vector<std::uint8_t> row(stride);
                     const std::size_t bound =
                         libdeflate_zlib_compress_bound(compressor.get(), stride);
                     for (std::size_t y = first; y < end; ++y) {
                         const std::uint8_t* in = rgba.row(static_cast<std::uint32_t>(y));
                         // The first pixel has no left neighbour and is stored unchanged; min
                         // keeps the copy within a row shorter than one pixel.
                         std::memcpy(row.data(), in, std::min<std::size_t>(4, stride));
                         // Each byte becomes its difference from the same channel one pixel
                         // earlier, modulo 256. A 10 after a 250 is stored as 16, and a reader
                         // gets back 250 + 16 = 266, which wraps to 10. The source is left
                         // untouched, so every difference uses original values.
                         for (std::size_t i = 4; i < stride; ++i)
                             row[i] = static_cast<std::uint8_t>(in[i] - in[i - 4]);
                         packed[y].resize(bound);
                         const std::size_t size = libdeflate_zlib_compress(
                             compressor.get(), row.data(), stride, packed[y].data(), bound);
                         // libdeflate answers 0 when the result does not fit; no valid zlib stream
                         // is that short.
                         if (size == 0)
                             failed = true;
                         packed[y].resize(size);
                     }
                 });
    if (failed)
        return tl::unexpected(std::string("TIFF: cannot compress the pixels"));
    std::size_t total = 0;
    for (const auto& strip : packed)
        total += strip.size();
    // Reserves once for all strips, with some room for the header and directory. The vector is the
    // one write_proc fills; moving its storage does no harm, because write_proc fetches the data
    // pointer anew at each call.
    output.reserve(output.size() + total + 4096);
    // Each strip goes as soon as it is in the file, so that the pixels are not held
    // twice over.
    for (std::uint32_t y = 0; y < rgba.height; ++y) {
        // With one row to a strip, the row number is also the strip number. Raw strips bypass
        // libtiff's codec and predictor, so the bytes must already match the compression and
        // predictor tags.
        if (TIFFWriteRawStrip(t, y, packed[y].data(), static_cast<tmsize_t>(packed[y].size())) < 0)
            return tl::unexpected(std::string("TIFF: cannot write the pixels"));
        packed[y] = {};
    }
    return {};
}

// Serves strips of several rows: libtiff collects the rows, applies the predictor and compresses
// each strip itself.
ImageResult<void> write_scanlines(TIFF* t, const Image& rgba) {
    // The predictor works in place on the row it is given: hand it a copy.
    std::vector<std::uint8_t> row(rgba.stride());
    for (std::uint32_t y = 0; y < rgba.height; ++y) {
        std::memcpy(row.data(), rgba.row(y), row.size());
        if (TIFFWriteScanline(t, row.data(), y, 0) < 0)
            return tl::unexpected(std::string("TIFF: cannot write the pixels"));
    }
    return {};
}

} // namespace

// Expects 8-bit RGBA, since the tags below state four 8-bit samples whatever rgba.format says.
ImageResult<std::vector<std::uint8_t>> encode_tiff(const Image& rgba) {
    constexpr int level = 1;
    std::vector<std::uint8_t> output;
    MemoryFile file;
    file.output = &output;
    {
        // The handle lives in an inner block so that it is closed, and everything flushed into
        // output, before the result is checked and returned.
        TiffPtr tiff = open(file, "w", 0);
        if (!tiff)
            return tl::unexpected(error_or(file, "TIFF: cannot start the file"));
        TIFF* t = tiff.get();
        const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, rgba.width);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, rgba.height);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
        // Declares the fourth sample as straight alpha, which is also what plain_layout looks for,
        // so these files are read back without premultiplying.
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
        // Compression comes first because the predictor and the level are tags of the Deflate
        // codec, unknown to libtiff until it is selected.
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        TIFFSetField(t, TIFFTAG_ZIPQUALITY, level);
        // Must follow the size and sample tags, from which libtiff works out the row length. With
        // its usual target of 8 KiB, 1000 pixels take 4000 bytes a row and give two rows to a
        // strip, while 2048 pixels take 8192 bytes and give one.
        const std::uint32_t rows_per_strip = TIFFDefaultStripSize(t, 0);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
        auto written = rows_per_strip == 1 ? write_row_strips(t, rgba, level, output)
                                           : write_scanlines(t, rgba);
        if (!written)
            return tl::unexpected(error_or(file, written.error().c_str()));
        // Comes after the pixels, because the directory records where each strip landed and how
        // long it is.
        if (!TIFFWriteDirectory(t))
            return tl::unexpected(error_or(file, "TIFF: cannot finish the file"));
    }
    // Catches errors reported while the handle was being closed, when no return value was left to
    // carry them.
    if (!file.error.empty())
        return tl::unexpected(file.error);
    return output;
}

} // namespace orrisdune::image
