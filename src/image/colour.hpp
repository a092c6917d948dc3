#pragma once

#include "image/image.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace orrisdune::image {

// Browsers show an untagged picture as sRGB, and the web copy carries no profile:
// these turn the pixels themselves into sRGB. Relative colorimetric intent with
// black-point compensation throughout. A profile that cannot be read, or does not
// fit the picture, is taken for sRGB: a colour profile never fails a preparation.

// Converts the picture in place from the colour space `icc` describes to sRGB
// (a grey picture to grey with the sRGB tone curve), in its own sample type.
// An empty profile, an sRGB one, or one that cannot be used leaves every byte as
// it is; returns whether the pixels were converted.
bool convert_to_srgb(Image& picture, std::span<const std::uint8_t> icc);

// One profile's conversion to sRGB for pictures of one pixel format. Setting one
// up takes milliseconds (lcms tabulates every curve), so convert_to_srgb keeps
// the last few it made: the photos of a shoot mostly share their profile.
class SrgbConversion {
public:
    // None when the profile is empty, sRGB, unreadable, or does not fit the format.
    static std::shared_ptr<const SrgbConversion> create(std::span<const std::uint8_t> icc,
                                                        PixelFormat format);
    ~SrgbConversion();
    SrgbConversion(const SrgbConversion&) = delete;
    SrgbConversion& operator=(const SrgbConversion&) = delete;

    // In place, on the helper threads; a picture of another format is left alone.
    void apply(Image& picture) const { apply(picture, 0, picture.height); }
    // The same on rows [first, end) only.
    void apply(Image& picture, std::uint32_t first, std::uint32_t end) const;
    // Whether apply runs lcms's 8-bit arithmetic itself rather than through lcms.
    bool own_arithmetic() const { return matrix_shaper_ != nullptr; }

    // lcms's own arithmetic for an 8-bit matrix-and-curves conversion, run
    // without lcms's cost per pixel; set up where it gives lcms's bytes.
    struct MatrixShaper;

private:
    SrgbConversion(void* transform, PixelFormat format, bool repack,
                   std::unique_ptr<const MatrixShaper> matrix_shaper);
    void* transform_;
    PixelFormat format_;
    bool repack_;
    std::unique_ptr<const MatrixShaper> matrix_shaper_;
};

// The conversion convert_to_srgb uses for `icc` and `format`: one of the last few
// set up, or a new one, kept. None where the picture is to be left as it is.
std::shared_ptr<const SrgbConversion> srgb_conversion(std::span<const std::uint8_t> icc,
                                                      PixelFormat format);

// Whether `icc` is a readable profile that converts exactly like sRGB: the same
// primaries and tone curves (or, for grey, the sRGB tone curve).
bool is_srgb_profile(std::span<const std::uint8_t> icc);

// PNG's cHRM chunk: the white point and the primaries as CIE xy.
struct Chromaticities {
    double white_x, white_y, red_x, red_y, green_x, green_y, blue_x, blue_y;
};

// The profile PNG's gAMA (the file gamma, e.g. 0.45455) and cHRM chunks describe,
// as ICC bytes for convert_to_srgb; sRGB primaries where cHRM is missing. Empty
// when the values are unusable, or close enough to sRGB (gamma 1/2.2 on sRGB
// primaries, the way older writers state sRGB) that the picture is left as it is.
std::vector<std::uint8_t>
profile_from_png_chunks(double file_gamma, const std::optional<Chromaticities>& chromaticities,
                        bool grey);

// Turns rows of a CMYK picture into sRGB through its profile. The samples are
// taken inverted (255 is no ink), as Adobe's applications write CMYK JPEGs.
class CmykToSrgb {
public:
    // None when `icc` is not a usable CMYK profile.
    static std::unique_ptr<CmykToSrgb> create(std::span<const std::uint8_t> icc);
    ~CmykToSrgb();
    CmykToSrgb(const CmykToSrgb&) = delete;
    CmykToSrgb& operator=(const CmykToSrgb&) = delete;

    // `pixels` CMYK quadruples into as many RGB triples.
    void convert(const std::uint8_t* cmyk, std::uint8_t* rgb, std::uint32_t pixels) const;

private:
    explicit CmykToSrgb(void* transform)
        : transform_(transform) {}
    void* transform_;
};

} // namespace orrisdune::image
