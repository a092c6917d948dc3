#pragma once

#include "error.hpp"
#include "image/image.hpp"
#include "watermark.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orrisdune {

struct WatermarkPreview {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // A JPEG data URL, or a PNG one when the picture has transparency.
    std::string data_url;
};

nlohmann::ordered_json to_json(const WatermarkPreview& preview);

// The published copy of the photo at `path` (prepare_picture, scaled while
// decoding where the codec can), scaled down to fit max_dimension squared; 0
// keeps the published size. Fails as a preparation does.
Result<image::Image> render_preview(std::string_view path, const WatermarkPreset& preset,
                                    std::uint32_t max_dimension);

// A rendered preview as a file: JPEG when opaque, PNG where it has transparency.
struct EncodedPreview {
    std::string_view mime_type;
    std::vector<std::uint8_t> bytes;
};
Result<EncodedPreview> encode_preview(std::string_view path, const image::Image& rgba);

// render_preview, encoded for the page.
Result<WatermarkPreview> preview_watermark(std::string_view path, const WatermarkPreset& preset,
                                           std::uint32_t max_dimension);

// RFC 4648 base64 with padding.
std::string base64(std::span<const std::uint8_t> bytes);

} // namespace orrisdune
