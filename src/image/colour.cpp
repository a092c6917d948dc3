#include "image/colour.hpp"

#include "image/parallel.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>

#include <lcms2.h>
#include <lcms2_plugin.h>

namespace orrisdune::image {

namespace {

struct ProfileDeleter {
    void operator()(void* p) const { cmsCloseProfile(p); }
};
using Profile = std::unique_ptr<void, ProfileDeleter>;

struct TransformDeleter {
    void operator()(void* t) const { cmsDeleteTransform(t); }
};
using Transform = std::unique_ptr<void, TransformDeleter>;

struct CurveDeleter {
    void operator()(cmsToneCurve* c) const { cmsFreeToneCurve(c); }
};
using Curve = std::unique_ptr<cmsToneCurve, CurveDeleter>;

// An RGB profile's matrix and curves, red, green and blue.
constexpr cmsTagSignature colorant_tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                              cmsSigBlueColorantTag};
constexpr cmsTagSignature curve_tags[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};

Profile open_profile(std::span<const std::uint8_t> icc) {
    if (icc.empty() || icc.size() > 0xFFFFFFFFu)
        return nullptr;
    return Profile(cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size())));
}

// IEC 61966-2-1's tone curve as an ICC parametric curve of type 4.
Curve srgb_curve() {
    const cmsFloat64Number params[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    return Curve(cmsBuildParametricToneCurve(nullptr, 4, params));
}

Profile srgb_grey_profile() {
    const Curve curve = srgb_curve();
    if (!curve)
        return nullptr;
    return Profile(cmsCreateGrayProfile(cmsD50_xyY(), curve.get()));
}

// Where lcms would take its colours from something else than the matrix and
// curves (a lookup table wins when both are there), we cannot call it sRGB.
bool has_tables(cmsHPROFILE p) {
    constexpr std::array tags{cmsSigAToB0Tag, cmsSigAToB1Tag, cmsSigAToB2Tag,
                              cmsSigDToB0Tag, cmsSigDToB1Tag, cmsSigDToB2Tag};
    return std::ranges::any_of(tags, [&](cmsTagSignature t) { return cmsIsTag(p, t) != 0; });
}

// Within half an 8-bit step at any of the 256 inputs, well below a step after
// the round trip, and far above the quantisation of a 1024-entry curve.
bool same_curve(const cmsToneCurve* a, const cmsToneCurve* b) {
    for (int i = 0; i < 256; ++i) {
        const float x = static_cast<float>(i) / 255.0f;
        if (std::fabs(cmsEvalToneCurveFloat(a, x) - cmsEvalToneCurveFloat(b, x)) > 0.5f / 1024.0f)
            return false;
    }
    return true;
}

bool same_xyz(const cmsCIEXYZ* a, const cmsCIEXYZ* b) {
    // Profiles store colorants as s15.16 numbers, some rounded to four decimals.
    constexpr double tolerance = 1.5e-3;
    return std::fabs(a->X - b->X) <= tolerance && std::fabs(a->Y - b->Y) <= tolerance &&
           std::fabs(a->Z - b->Z) <= tolerance;
}

struct SrgbReference {
    cmsCIEXYZ colorants[3];
    Curve curve;
};

const SrgbReference& srgb_reference() {
    static const SrgbReference reference = [] {
        SrgbReference r;
        const Profile srgb(cmsCreate_sRGBProfile());
        for (int i = 0; i < 3; ++i)
            r.colorants[i] =
                *static_cast<const cmsCIEXYZ*>(cmsReadTag(srgb.get(), colorant_tags[i]));
        r.curve = srgb_curve();
        return r;
    }();
    return reference;
}

bool matches_srgb(cmsHPROFILE p) {
    if (has_tables(p))
        return false;
    const SrgbReference& ref = srgb_reference();
    if (cmsGetColorSpace(p) == cmsSigGrayData) {
        const auto* k = static_cast<const cmsToneCurve*>(cmsReadTag(p, cmsSigGrayTRCTag));
        return k && same_curve(k, ref.curve.get());
    }
    if (cmsGetColorSpace(p) != cmsSigRgbData)
        return false;
    for (int i = 0; i < 3; ++i) {
        const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(p, colorant_tags[i]));
        const auto* trc = static_cast<const cmsToneCurve*>(cmsReadTag(p, curve_tags[i]));
        if (!xyz || !trc || !same_xyz(xyz, &ref.colorants[i]) || !same_curve(trc, ref.curve.get()))
            return false;
    }
    return true;
}

// Profiles that describe how a device's values look; links and abstract profiles
// do not say what the pixels are.
bool describes_pixels(cmsHPROFILE p) {
    const cmsProfileClassSignature c = cmsGetDeviceClass(p);
    return c == cmsSigInputClass || c == cmsSigDisplayClass || c == cmsSigOutputClass ||
           c == cmsSigColorSpaceClass;
}

// The lcms pixel type of a picture's format, the same on both sides of the transform.
std::optional<cmsUInt32Number> pixel_type(PixelFormat format) {
    const bool grey = format.channels <= 2;
    const bool alpha = format.channels == 2 || format.channels == 4;
    const cmsUInt32Number space =
        grey ? COLORSPACE_SH(PT_GRAY) | CHANNELS_SH(1) : COLORSPACE_SH(PT_RGB) | CHANNELS_SH(3);
    cmsUInt32Number type = space | EXTRA_SH(alpha ? 1 : 0);
    switch (format.sample) {
    case SampleType::U8:
        return type | BYTES_SH(1);
    case SampleType::U16:
        return type | BYTES_SH(2);
    case SampleType::F32:
        return type | BYTES_SH(4) | FLOAT_SH(1);
    }
    return std::nullopt;
}

// An 8- or 16-bit grey picture has at most 65536 levels: each goes through the
// transform once, then a table maps the pixels.
template <class T>
void convert_grey(std::uint8_t* data, std::size_t bytes, cmsHTRANSFORM transform, bool alpha) {
    constexpr std::size_t count = std::size_t{1} << (8 * sizeof(T));
    const std::size_t step = alpha ? 2 : 1;
    std::vector<T> levels(count * step), mapped(count * step);
    for (std::size_t v = 0; v < count; ++v)
        levels[v * step] = static_cast<T>(v);
    cmsDoTransform(transform, levels.data(), mapped.data(), static_cast<cmsUInt32Number>(count));
    const std::size_t samples = bytes / sizeof(T);
    for (std::size_t i = 0; i < samples; i += step) {
        T v;
        std::memcpy(&v, data + i * sizeof(T), sizeof(T));
        std::memcpy(data + i * sizeof(T), &mapped[v * step], sizeof(T));
    }
}

constexpr cmsUInt32Number transform_flags = cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_NOCACHE;

} // namespace

// lcms joins an 8-bit RGB matrix-and-curves transform into three steps: each
// input level through the source curve into 1.14 fixed point, one matrix in 1.14,
// then 16385 steps of the inverse sRGB curve. Its cost is not there but in its
// formatters and a call per pixel, about 13 ns a pixel; the same tables, built the
// way lcms builds them, give its bytes at a fraction of that.
struct SrgbConversion::MatrixShaper {
    static constexpr std::int32_t one = 1 << 14;

    std::array<std::array<std::int32_t, 256>, 3> in;
    std::array<std::array<std::int32_t, 3>, 3> matrix;
    // sRGB has one curve for the three channels: one table of them stays in the
    // first-level cache where three would not.
    std::array<std::uint8_t, one + 1> out;

    // `count` pixels `step` bytes apart, their first three bytes RGB.
    void convert(std::uint8_t* p, std::size_t count, std::size_t step) const {
        const auto m = matrix;
        const auto through = [this](std::int32_t v) {
            return out[static_cast<std::size_t>(std::clamp(v >> 14, 0, one))];
        };
        for (std::size_t i = 0; i < count; ++i, p += step) {
            const std::int32_t r = in[0][p[0]], g = in[1][p[1]], b = in[2][p[2]];
            const std::int32_t x = m[0][0] * r + m[0][1] * g + m[0][2] * b + one / 2;
            const std::int32_t y = m[1][0] * r + m[1][1] * g + m[1][2] * b + one / 2;
            const std::int32_t z = m[2][0] * r + m[2][1] * g + m[2][2] * b + one / 2;
            p[0] = through(x);
            p[1] = through(y);
            p[2] = through(z);
        }
    }
};

namespace {

using MatrixShaper = SrgbConversion::MatrixShaper;

std::int32_t to_fixed14(double v) {
    return static_cast<std::int32_t>(std::floor(v * 16384.0 + 0.5));
}

// lcms's rounding of a 0..65535 value to a word: to the nearest 1/65536, then down.
std::uint16_t saturated_word(double d) {
    d += 0.5;
    if (d <= 0)
        return 0;
    if (d >= 65535.0)
        return 0xFFFF;
    const double magic = 68719476736.0 * 1.5;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(d - 32767.0 + magic);
    const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
    return static_cast<std::uint16_t>((low >> 16) + 32767);
}

std::optional<cmsMAT3> colorant_matrix(cmsHPROFILE p) {
    cmsMAT3 m;
    for (std::size_t j = 0; j < 3; ++j) {
        const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(p, colorant_tags[j]));
        if (!xyz)
            return std::nullopt;
        m.v[0].n[j] = xyz->X;
        m.v[1].n[j] = xyz->Y;
        m.v[2].n[j] = xyz->Z;
    }
    return m;
}

// The tables of an RGB profile's matrix and curves, on their way to sRGB; none
// where lcms would take another way (a lookup table, a Lab connection, primaries
// equal to sRGB's) or where the fixed-point sums could leave 32 bits.
std::unique_ptr<const MatrixShaper> matrix_shaper(cmsHPROFILE source, cmsHPROFILE srgb) {
    if (cmsGetColorSpace(source) != cmsSigRgbData || cmsGetPCS(source) != cmsSigXYZData ||
        has_tables(source) || !cmsIsMatrixShaper(source))
        return nullptr;
    auto in = colorant_matrix(source), out = colorant_matrix(srgb);
    cmsMAT3 inverse, joined;
    if (!in || !out || !_cmsMAT3inverse(&*out, &inverse))
        return nullptr;
    // The XYZ of lcms's 16-bit connection runs to 1 + 32767 / 32768: the input matrix
    // is scaled into it and the output one out of it, as lcms does, so that the
    // joined matrix is lcms's to the last bit.
    constexpr double max_xyz = 1.0 + 32767.0 / 32768.0;
    for (auto& row : in->v)
        for (double& n : row.n)
            n *= 1.0 / max_xyz;
    for (auto& row : inverse.v)
        for (double& n : row.n)
            n *= max_xyz;
    _cmsMAT3per(&joined, &inverse, &*in);
    if (_cmsMAT3isIdentity(&joined))
        return nullptr;

    auto tables = std::make_unique<MatrixShaper>();
    for (std::size_t i = 0; i < 3; ++i) {
        std::int64_t reach = 0;
        for (std::size_t j = 0; j < 3; ++j) {
            tables->matrix[i][j] = to_fixed14(joined.v[i].n[j]);
            reach += std::abs(std::int64_t{tables->matrix[i][j]});
        }
        if (reach * MatrixShaper::one >= std::int64_t{1} << 30)
            return nullptr;
    }
    for (std::size_t c = 0; c < 3; ++c) {
        const auto* trc = static_cast<const cmsToneCurve*>(cmsReadTag(source, curve_tags[c]));
        if (!trc)
            return nullptr;
        for (std::size_t v = 0; v < 256; ++v) {
            const float y =
                cmsEvalToneCurveFloat(trc, static_cast<float>(static_cast<double>(v) / 255.0));
            if (!(y >= 0.0f && y <= 1.0f))
                return nullptr;
            tables->in[c][v] = to_fixed14(y);
        }
    }
    // lcms inverts the output curve itself, to the same parametric curve each time.
    const auto* srgb_trc = static_cast<const cmsToneCurve*>(cmsReadTag(srgb, curve_tags[0]));
    const Curve inverse_trc(srgb_trc ? cmsReverseToneCurve(srgb_trc) : nullptr);
    if (!inverse_trc)
        return nullptr;
    for (std::size_t v = 0; v <= MatrixShaper::one; ++v) {
        const float x = static_cast<float>(static_cast<double>(v) / 16384.0);
        const float y = std::clamp(cmsEvalToneCurveFloat(inverse_trc.get(), x), 0.0f, 1.0f);
        const std::uint32_t word = saturated_word(y * 65535.0);
        tables->out[v] = static_cast<std::uint8_t>(((word * 65281u + 8388608u) >> 24) & 0xFF);
    }
    return tables;
}

// Whether the tables give what `transform` gives: every level of each channel
// alone and of grey, and a grid of colours. lcms may have joined the transform
// some other way; then the conversion stays with lcms.
bool agrees(const MatrixShaper& tables, cmsHTRANSFORM transform) {
    std::vector<std::uint8_t> colours;
    for (unsigned v = 0; v < 256; ++v)
        for (const std::array<unsigned, 3> rgb : {std::array{v, 0u, 0u}, std::array{0u, v, 0u},
                                                  std::array{0u, 0u, v}, std::array{v, v, v}})
            colours.insert(colours.end(), rgb.begin(), rgb.end());
    for (unsigned r = 0; r < 256; r += 15)
        for (unsigned g = 3; g < 256; g += 15)
            for (unsigned b = 7; b < 256; b += 15)
                colours.insert(colours.end(), {std::uint8_t(r), std::uint8_t(g), std::uint8_t(b)});
    const std::size_t count = colours.size() / 3;
    std::vector<std::uint8_t> expected(colours.size());
    cmsDoTransform(transform, colours.data(), expected.data(), static_cast<cmsUInt32Number>(count));
    tables.convert(colours.data(), count, 3);
    return colours == expected;
}

} // namespace

bool is_srgb_profile(std::span<const std::uint8_t> icc) {
    const Profile p = open_profile(icc);
    return p && matches_srgb(p.get());
}

std::shared_ptr<const SrgbConversion> SrgbConversion::create(std::span<const std::uint8_t> icc,
                                                             PixelFormat format) {
    if (icc.empty() || format.channels < 1 || format.channels > 4)
        return nullptr;
    const Profile source = open_profile(icc);
    if (!source || !describes_pixels(source.get()) || matches_srgb(source.get()))
        return nullptr;
    const bool grey = format.channels <= 2;
    if (cmsGetColorSpace(source.get()) != (grey ? cmsSigGrayData : cmsSigRgbData))
        return nullptr;
    // lcms's fast 8-bit path takes no extra channel: RGBA goes through it as RGB,
    // a few rows at a time, which is more than twice as fast.
    const bool repack = format == rgba8;
    const auto type = pixel_type(repack ? rgb8 : format);
    if (!type)
        return nullptr;
    const Profile target(grey ? srgb_grey_profile().release() : cmsCreate_sRGBProfile());
    if (!target)
        return nullptr;
    const bool alpha = (format.channels == 2 || format.channels == 4) && !repack;
    // lcms's optimised grey pipeline joins the two curves into a coarse table that
    // is several steps off in the shadows; grey is evaluated exactly instead.
    const cmsUInt32Number flags =
        transform_flags | (alpha ? cmsFLAGS_COPY_ALPHA : 0) | (grey ? cmsFLAGS_NOOPTIMIZE : 0);
    void* transform = cmsCreateTransform(source.get(), *type, target.get(), *type,
                                         INTENT_RELATIVE_COLORIMETRIC, flags);
    if (!transform)
        return nullptr;
    auto tables =
        format == rgb8 || format == rgba8 ? matrix_shaper(source.get(), target.get()) : nullptr;
    if (tables && !agrees(*tables, transform))
        tables.reset();
    return std::shared_ptr<const SrgbConversion>(
        new SrgbConversion(transform, format, repack, std::move(tables)));
}

SrgbConversion::SrgbConversion(void* transform, PixelFormat format, bool repack,
                               std::unique_ptr<const MatrixShaper> matrix_shaper)
    : transform_(transform)
    , format_(format)
    , repack_(repack)
    , matrix_shaper_(std::move(matrix_shaper)) {}

SrgbConversion::~SrgbConversion() {
    cmsDeleteTransform(transform_);
}

void SrgbConversion::apply(Image& picture, std::uint32_t first_row, std::uint32_t end_row) const {
    if (picture.format != format_ || picture.width == 0 || first_row >= end_row)
        return;
    std::uint8_t* const rows = picture.data.data() + std::size_t{first_row} * picture.stride();
    const std::size_t bytes = std::size_t{end_row - first_row} * picture.stride();
    if (format_.channels <= 2 && format_.sample == SampleType::U8)
        return convert_grey<std::uint8_t>(rows, bytes, transform_, format_.channels == 2);
    if (format_.channels <= 2 && format_.sample == SampleType::U16)
        return convert_grey<std::uint16_t>(rows, bytes, transform_, format_.channels == 2);
    // Rows are packed, so a run of rows is one run of pixels; the transform works
    // in place since both sides have the same layout.
    const std::size_t rows_per_chunk = std::max<std::size_t>(1, (1u << 16) / picture.width);
    parallel_for(end_row - first_row, rows_per_chunk, [&](std::size_t begin, std::size_t end) {
        std::uint8_t* first = rows + begin * picture.stride();
        const std::size_t pixels = (end - begin) * picture.width;
        if (matrix_shaper_)
            return matrix_shaper_->convert(first, pixels, format_.channels);
        if (!repack_) {
            cmsDoTransform(transform_, first, first, static_cast<cmsUInt32Number>(pixels));
            return;
        }
        std::vector<std::uint8_t> rgb(pixels * 3);
        for (std::size_t i = 0; i < pixels; ++i)
            std::memcpy(&rgb[3 * i], first + 4 * i, 3);
        cmsDoTransform(transform_, rgb.data(), rgb.data(), static_cast<cmsUInt32Number>(pixels));
        for (std::size_t i = 0; i < pixels; ++i)
            std::memcpy(first + 4 * i, &rgb[3 * i], 3);
    });
}

namespace {

// The last conversions set up, the verdict "leave as is" included.
class ConversionCache {
public:
    std::shared_ptr<const SrgbConversion> get(std::span<const std::uint8_t> icc,
                                              PixelFormat format) {
        {
            const std::lock_guard lock(mutex_);
            for (const Entry& e : entries_)
                if (e.format == format && std::ranges::equal(e.icc, icc))
                    return e.conversion;
        }
        auto conversion = SrgbConversion::create(icc, format);
        if (icc.size() <= max_cached_profile) {
            const std::lock_guard lock(mutex_);
            entries_.push_front(
                Entry{std::vector<std::uint8_t>(icc.begin(), icc.end()), format, conversion});
            if (entries_.size() > max_entries)
                entries_.pop_back();
        }
        return conversion;
    }

private:
    static constexpr std::size_t max_entries = 4;
    static constexpr std::size_t max_cached_profile = 1u << 20;
    struct Entry {
        std::vector<std::uint8_t> icc;
        PixelFormat format;
        std::shared_ptr<const SrgbConversion> conversion;
    };
    std::mutex mutex_;
    std::deque<Entry> entries_;
};

} // namespace

std::shared_ptr<const SrgbConversion> srgb_conversion(std::span<const std::uint8_t> icc,
                                                      PixelFormat format) {
    if (icc.empty())
        return nullptr;
    static ConversionCache cache;
    return cache.get(icc, format);
}

bool convert_to_srgb(Image& picture, std::span<const std::uint8_t> icc) {
    if (picture.width == 0 || picture.height == 0)
        return false;
    const auto conversion = srgb_conversion(icc, picture.format);
    if (!conversion)
        return false;
    conversion->apply(picture);
    return true;
}

std::vector<std::uint8_t>
profile_from_png_chunks(double file_gamma, const std::optional<Chromaticities>& chromaticities,
                        bool grey) {
    if (!(file_gamma >= 0.01 && file_gamma <= 10.0))
        return {};
    constexpr Chromaticities srgb{0.3127, 0.3290, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
    const Chromaticities c = chromaticities.value_or(srgb);
    const std::array given{c.white_x, c.white_y, c.red_x,  c.red_y,
                           c.green_x, c.green_y, c.blue_x, c.blue_y};
    const std::array wanted{srgb.white_x, srgb.white_y, srgb.red_x,  srgb.red_y,
                            srgb.green_x, srgb.green_y, srgb.blue_x, srgb.blue_y};
    bool srgb_primaries = true;
    for (std::size_t i = 0; i < given.size(); ++i) {
        if (!(given[i] > 0.0 && given[i] <= 1.0))
            return {};
        srgb_primaries = srgb_primaries && std::fabs(given[i] - wanted[i]) <= 1e-3;
    }
    if (std::fabs(file_gamma * 2.2 - 1.0) <= 0.01 && (grey || srgb_primaries))
        return {};

    const Curve curve(cmsBuildGamma(nullptr, 1.0 / file_gamma));
    if (!curve)
        return {};
    const cmsCIExyY white{c.white_x, c.white_y, 1.0};
    Profile profile;
    if (grey) {
        profile.reset(cmsCreateGrayProfile(&white, curve.get()));
    } else {
        const cmsCIExyYTRIPLE primaries{
            {c.red_x, c.red_y, 1.0}, {c.green_x, c.green_y, 1.0}, {c.blue_x, c.blue_y, 1.0}};
        cmsToneCurve* curves[3] = {curve.get(), curve.get(), curve.get()};
        profile.reset(cmsCreateRGBProfile(&white, &primaries, curves));
    }
    cmsUInt32Number size = 0;
    if (!profile || !cmsSaveProfileToMem(profile.get(), nullptr, &size) || size == 0)
        return {};
    std::vector<std::uint8_t> bytes(size);
    if (!cmsSaveProfileToMem(profile.get(), bytes.data(), &size))
        return {};
    bytes.resize(size);
    // lcms stamps the header with the time of saving; without it the same chunks give the same
    // bytes, so they meet the same cached conversion and convert the same in every call.
    constexpr std::size_t created_at = 24, created_at_size = 12;
    if (bytes.size() >= created_at + created_at_size)
        std::fill_n(bytes.begin() + created_at, created_at_size, std::uint8_t{0});
    return bytes;
}

std::unique_ptr<CmykToSrgb> CmykToSrgb::create(std::span<const std::uint8_t> icc) {
    const Profile source = open_profile(icc);
    if (!source || !describes_pixels(source.get()) ||
        cmsGetColorSpace(source.get()) != cmsSigCmykData)
        return nullptr;
    const Profile target(cmsCreate_sRGBProfile());
    if (!target)
        return nullptr;
    void* transform = cmsCreateTransform(source.get(), TYPE_CMYK_8_REV, target.get(), TYPE_RGB_8,
                                         INTENT_RELATIVE_COLORIMETRIC, transform_flags);
    if (!transform)
        return nullptr;
    return std::unique_ptr<CmykToSrgb>(new CmykToSrgb(transform));
}

CmykToSrgb::~CmykToSrgb() {
    cmsDeleteTransform(transform_);
}

void CmykToSrgb::convert(const std::uint8_t* cmyk, std::uint8_t* rgb, std::uint32_t pixels) const {
    cmsDoTransform(transform_, cmyk, rgb, pixels);
}

} // namespace orrisdune::image
