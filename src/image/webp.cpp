#include "image/webp.hpp"

#include <memory>

#include <fmt/format.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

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

const char* encode_error_text(WebPEncodingError error) {
    switch (error) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
        return "out of memory";
    case VP8_ENC_ERROR_BAD_DIMENSION:
        return "bad dimension";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
    case VP8_ENC_ERROR_PARTITION_OVERFLOW:
        return "partition overflow";
    case VP8_ENC_ERROR_BAD_WRITE:
        return "write failed";
    case VP8_ENC_ERROR_FILE_TOO_BIG:
        return "file too big";
    default:
        return "encoder error";
    }
}

struct PictureGuard {
    WebPPicture* picture;
    ~PictureGuard() { WebPPictureFree(picture); }
};

struct WriterGuard {
    WebPMemoryWriter* writer;
    ~WriterGuard() { WebPMemoryWriterClear(writer); }
};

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

} // namespace

ImageResult<Image> decode_webp(std::span<const std::uint8_t> bytes) {
    WebPBitstreamFeatures features{};
    if (auto status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
        status != VP8_STATUS_OK)
        return tl::unexpected(fmt::format("WebP: {}", status_text(status)));
    if (features.has_animation)
        return tl::unexpected(std::string("WebP: animated files are not supported"));
    auto out = allocate(features.width, features.height, features.has_alpha ? rgba8 : rgb8);
    if (!out)
        return out;
    const int stride = static_cast<int>(out->stride());
    const std::uint8_t* done = features.has_alpha
                                   ? WebPDecodeRGBAInto(bytes.data(), bytes.size(),
                                                        out->data.data(), out->data.size(), stride)
                                   : WebPDecodeRGBInto(bytes.data(), bytes.size(), out->data.data(),
                                                       out->data.size(), stride);
    if (!done)
        return tl::unexpected(std::string("WebP: corrupt or truncated data"));
    out->icc_profile = icc_profile(bytes);
    return out;
}

ImageResult<std::vector<std::uint8_t>> encode_webp(const Image& rgba) {
    WebPConfig config;
    if (!WebPConfigInit(&config))
        return tl::unexpected(std::string("WebP: library version mismatch"));
    // Level 1 of the lossless presets: the file stays lossless, only the search for
    // smaller codes is kept short, which is what a batch of uploads wants.
    WebPConfigLosslessPreset(&config, 1);
    config.exact = 1;
    WebPPicture picture;
    if (!WebPPictureInit(&picture))
        return tl::unexpected(std::string("WebP: library version mismatch"));
    PictureGuard picture_guard{&picture};
    picture.use_argb = 1;
    picture.width = static_cast<int>(rgba.width);
    picture.height = static_cast<int>(rgba.height);
    if (!WebPPictureImportRGBA(&picture, rgba.data.data(), static_cast<int>(rgba.stride())))
        return tl::unexpected(fmt::format("WebP: {}", encode_error_text(picture.error_code)));
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    WriterGuard writer_guard{&writer};
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    if (!WebPEncode(&config, &picture))
        return tl::unexpected(fmt::format("WebP: {}", encode_error_text(picture.error_code)));
    return std::vector<std::uint8_t>(writer.mem, writer.mem + writer.size);
}

} // namespace orrisdune::image
