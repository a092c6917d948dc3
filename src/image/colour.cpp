#include "image/colour.hpp"

#include "image/parallel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>

#include <lcms2.h>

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
        constexpr cmsTagSignature tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                             cmsSigBlueColorantTag};
        for (int i = 0; i < 3; ++i)
            r.colorants[i] = *static_cast<const cmsCIEXYZ*>(cmsReadTag(srgb.get(), tags[i]));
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
    constexpr cmsTagSignature colorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                              cmsSigBlueColorantTag};
    constexpr cmsTagSignature curves[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    for (int i = 0; i < 3; ++i) {
        const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(p, colorants[i]));
        const auto* trc = static_cast<const cmsToneCurve*>(cmsReadTag(p, curves[i]));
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
    return std::shared_ptr<const SrgbConversion>(new SrgbConversion(transform, format, repack));
}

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
