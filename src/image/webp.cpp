#include "image/webp.hpp"
#include "image/vp8l.hpp"
#include "try.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <sys/mman.h>

#include <fmt/format.h>
#include <webp/decode.h>
#include <webp/demux.h>

namespace orrisdune::image {

namespace {

const char* status_text(VP8StatusCode status) {
    switch (status) {
    case VP8_STATUS_OK:
        return "ok";
    case VP8_STATUS_OUT_OF_MEMORY:
        return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
        return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
        return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
        return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
        return "suspended";
    case VP8_STATUS_USER_ABORT:
        return "aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
        return "not enough data";
    }
    return "unknown error";
}

struct DemuxDeleter {
    void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};

// The ICCP chunk of an extended file, if any.
std::vector<std::uint8_t> icc_profile(std::span<const std::uint8_t> bytes) {
    const WebPData data{bytes.data(), bytes.size()};
    const std::unique_ptr<WebPDemuxer, DemuxDeleter> demux(WebPDemux(&data));
    if (!demux || !(WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS) & ICCP_FLAG))
        return {};
    WebPChunkIterator chunk{};
    if (!WebPDemuxGetChunk(demux.get(), "ICCP", 1, &chunk))
        return {};
    std::vector<std::uint8_t> profile(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
    return profile;
}

constexpr std::string_view corrupt = "WebP: corrupt or truncated data";

// The whole picture into `out`, in one call.
bool decode_whole(std::span<const std::uint8_t> bytes, bool alpha, Image& out) {
    const int stride = static_cast<int>(out.stride());
    return alpha ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.data.data(), out.data.size(),
                                      stride) != nullptr
                 : WebPDecodeRGBInto(bytes.data(), bytes.size(), out.data.data(), out.data.size(),
                                     stride) != nullptr;
}

// libwebp writes only into an output area the size of the whole picture. This one
// is reserved, not filled: each page is mapped when the decoder first writes to it
// and handed back once the rows on it have been copied out, so only the rows of
// the latest input steps are ever resident. Huge pages keep the decoder from
// faulting on every fourth kilobyte, and are handed back whole.
class StagingArea {
public:
    explicit StagingArea(std::size_t bytes)
        : size_(bytes) {
        // Reserved one huge page longer, so that the area can start on a boundary.
        reserved_ = size_ + huge_page;
        void* p = ::mmap(nullptr, reserved_, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            return;
        mapping_ = static_cast<std::uint8_t*>(p);
        const auto at = reinterpret_cast<std::uintptr_t>(mapping_);
        base_ = mapping_ + ((huge_page - at % huge_page) % huge_page);
        ::madvise(base_, size_, MADV_HUGEPAGE); // a hint: without it, ordinary pages
    }
    StagingArea(const StagingArea&) = delete;
    StagingArea& operator=(const StagingArea&) = delete;
    ~StagingArea() {
        if (mapping_)
            ::munmap(mapping_, reserved_);
    }

    std::uint8_t* data() const { return base_; }
    std::size_t size() const { return size_; }
    // The huge pages wholly below `offset` are not needed again.
    void release_below(std::size_t offset) {
        const std::size_t end = offset / huge_page * huge_page;
        if (end > released_) {
            ::madvise(base_ + released_, end - released_, MADV_DONTNEED);
            released_ = end;
        }
    }

private:
    static constexpr std::size_t huge_page = 2u << 20;
    std::uint8_t* mapping_ = nullptr;
    std::uint8_t* base_ = nullptr;
    std::size_t size_ = 0;
    std::size_t reserved_ = 0;
    std::size_t released_ = 0;
};

// The one-call decoder is strict where the incremental one is lenient: it holds the
// RIFF and image chunk sizes against the bytes there are, and refuses a file cut
// short even where the missing bytes are ones it would not need. Given an output
// area far too small, it runs exactly those checks and stops at the output, which
// says whether it would have gone on to decode.
bool headers_accepted(std::span<const std::uint8_t> bytes, WEBP_CSP_MODE mode) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config))
        return false;
    std::uint8_t nowhere[1];
    config.output.colorspace = mode;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = nowhere;
    config.output.u.RGBA.stride = 1 << 30;
    config.output.u.RGBA.size = 0;
    return WebPDecode(bytes.data(), bytes.size(), &config) == VP8_STATUS_INVALID_PARAM;
}

struct IDecoderDeleter {
    void operator()(WebPIDecoder* d) const { WebPIDelete(d); }
};

// The input is handed over this much more at a time: each step decodes and copies
// out the rows it completes before the next one is given.
constexpr std::size_t stream_step = 64 * 1024;

// Decodes in steps with libwebp's incremental decoder, whose pixels are those of
// the one-call decode, and moves each completed row to where the sink wants it.
ImageResult<void> stream_rows(std::span<const std::uint8_t> bytes, bool alpha, RowTarget& out) {
    const WEBP_CSP_MODE mode = alpha ? MODE_RGBA : MODE_RGB;
    if (!headers_accepted(bytes, mode))
        return tl::unexpected(std::string(corrupt));
    const Image& header = out.picture();
    const std::size_t stride = header.stride();
    StagingArea staging(stride * header.height);
    if (!staging.data())
        return tl::unexpected(std::string("WebP: out of memory"));
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config))
        return tl::unexpected(std::string("WebP: library version mismatch"));
    config.output.colorspace = mode;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = staging.data();
    config.output.u.RGBA.stride = static_cast<int>(stride);
    config.output.u.RGBA.size = staging.size();
    const std::unique_ptr<WebPIDecoder, IDecoderDeleter> decoder(WebPIDecode(nullptr, 0, &config));
    if (!decoder)
        return tl::unexpected(std::string("WebP: out of memory"));
    std::uint32_t copied = 0;
    for (std::size_t fed = 0;;) {
        fed = std::min(bytes.size(), fed + stream_step);
        const VP8StatusCode status = WebPIUpdate(decoder.get(), bytes.data(), fed);
        if (status != VP8_STATUS_OK && status != VP8_STATUS_SUSPENDED)
            return tl::unexpected(std::string(corrupt));
        int last_y = 0;
        if (WebPIDecGetRGB(decoder.get(), &last_y, nullptr, nullptr, nullptr)) {
            const auto done = std::min(header.height, static_cast<std::uint32_t>(last_y));
            for (; copied < done; ++copied)
                std::memcpy(out.row(copied), staging.data() + copied * stride, stride);
            staging.release_below(copied * stride);
        }
        if (status == VP8_STATUS_OK)
            break;
        if (fed == bytes.size())
            return tl::unexpected(std::string(corrupt));
    }
    if (copied != header.height)
        return tl::unexpected(std::string(corrupt));
    return {};
}

} // namespace

ImageResult<Image> decode_webp(std::span<const std::uint8_t> bytes, RowSink* sink) {
    WebPBitstreamFeatures features{};
    if (auto status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
        status != VP8_STATUS_OK)
        return tl::unexpected(fmt::format("WebP: {}", status_text(status)));
    if (features.has_animation)
        return tl::unexpected(std::string("WebP: animated files are not supported"));
    const bool alpha = features.has_alpha != 0;
    Image header;
    header.width = static_cast<std::uint32_t>(features.width);
    header.height = static_cast<std::uint32_t>(features.height);
    header.format = alpha ? rgba8 : rgb8;
    header.icc_profile = icc_profile(bytes);
    ORRISDUNE_TRY(out, RowTarget::start(std::move(header), sink));
    if (!out->streaming()) {
        if (!decode_whole(bytes, alpha, out->picture()))
            return tl::unexpected(std::string(corrupt));
        return out->done();
    }
    if (auto streamed = stream_rows(bytes, alpha, *out); !streamed) {
        out->abandon();
        return tl::unexpected(streamed.error());
    }
    return out->done();
}

ImageResult<std::vector<std::uint8_t>> encode_webp(const Image& rgba) {
    // RIFF, its size, WEBP, then the one chunk: VP8L and its size.
    constexpr std::size_t header = 20;
    std::vector<std::uint8_t> file(header);
    if (auto appended = append_vp8l(rgba, file); !appended)
        return tl::unexpected(appended.error());
    const std::size_t payload = file.size() - header;
    if (payload > 0xffffffffu - 12)
        return tl::unexpected(std::string("WebP: file too big"));
    if (payload % 2)
        file.push_back(0); // chunks are padded to an even size
    auto put = [&](std::size_t at, const char* tag, std::size_t size) {
        std::memcpy(file.data() + at, tag, 4);
        for (unsigned i = 0; i < 4; ++i)
            file[at + 4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    };
    put(0, "RIFF", file.size() - 8);
    std::memcpy(file.data() + 8, "WEBP", 4);
    put(12, "VP8L", payload);
    return file;
}

} // namespace orrisdune::image
