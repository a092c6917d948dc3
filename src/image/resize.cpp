#include "image/resize.hpp"

#include "image/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace orrisdune::image {

namespace {

constexpr double support = 3.0;

double lanczos3(double x) {
    if (x == 0.0)
        return 1.0;
    if (x <= -support || x >= support)
        return 0.0;
    const double px = std::numbers::pi * x;
    return support * std::sin(px) * std::sin(px / support) / (px * px);
}

// 8-bit samples are filtered in fixed point with this many fraction bits; with
// Lanczos3's negative lobes the sums still fit a 32-bit integer.
constexpr int precision = 22;

// The taps of one axis: output i reads `count[i]` inputs from `first[i]`.
struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::size_t stride = 0; // weights per output
    std::vector<float> weights;
    std::vector<std::int32_t> fixed;
};

Taps make_taps(std::uint32_t in_size, std::uint32_t out_size, std::uint32_t out_first,
               std::uint32_t out_count) {
    const double ratio = double(in_size) / double(out_size);
    const double scale = std::max(ratio, 1.0);
    const double reach = support * scale;
    Taps t;
    t.stride = static_cast<std::size_t>(std::ceil(reach)) * 2 + 1;
    t.first.resize(out_count);
    t.count.resize(out_count);
    t.weights.assign(out_count * t.stride, 0.0f);
    t.fixed.assign(out_count * t.stride, 0);
    std::vector<double> w(t.stride);
    for (std::uint32_t i = 0; i < out_count; ++i) {
        const double center = (double(out_first + i) + 0.5) * ratio;
        auto lo = static_cast<std::int64_t>(std::floor(center - reach + 0.5));
        auto hi = static_cast<std::int64_t>(std::floor(center + reach + 0.5));
        lo = std::clamp<std::int64_t>(lo, 0, in_size - 1);
        hi = std::clamp<std::int64_t>(hi, lo + 1, in_size);
        hi = std::min<std::int64_t>(hi, lo + static_cast<std::int64_t>(t.stride));
        double sum = 0;
        const auto n = static_cast<std::size_t>(hi - lo);
        for (std::size_t k = 0; k < n; ++k) {
            w[k] = lanczos3((double(lo + k) + 0.5 - center) / scale);
            sum += w[k];
        }
        t.first[i] = static_cast<std::uint32_t>(lo);
        t.count[i] = static_cast<std::uint32_t>(n);
        for (std::size_t k = 0; k < n; ++k) {
            const double v = sum != 0.0 ? w[k] / sum : 0.0;
            t.weights[i * t.stride + k] = static_cast<float>(v);
            t.fixed[i * t.stride + k] =
                static_cast<std::int32_t>(std::lround(v * (1 << precision)));
        }
    }
    return t;
}

std::uint8_t clip8(std::int32_t acc) {
    acc >>= precision;
    return static_cast<std::uint8_t>(acc < 0 ? 0 : acc > 255 ? 255 : acc);
}

template <class T> T store(float v) {
    if constexpr (std::is_same_v<T, float>)
        return v;
    else {
        const float r = std::nearbyint(v);
        return static_cast<T>(r < 0.0f ? 0.0f : r > 65535.0f ? 65535.0f : r);
    }
}

// One output row of the horizontal pass: `in` is a row of the source.
template <class T, int C>
void filter_row(const T* in, T* out, const Taps& taps, std::uint32_t out_count) {
    for (std::uint32_t i = 0; i < out_count; ++i, out += C) {
        const T* src = in + std::size_t{taps.first[i]} * C;
        const std::uint32_t n = taps.count[i];
        if constexpr (std::is_same_v<T, std::uint8_t>) {
            const std::int32_t* w = &taps.fixed[i * taps.stride];
            std::int32_t acc[C];
            for (int c = 0; c < C; ++c)
                acc[c] = 1 << (precision - 1);
            for (std::uint32_t k = 0; k < n; ++k)
                for (int c = 0; c < C; ++c)
                    acc[c] += src[k * C + c] * w[k];
            for (int c = 0; c < C; ++c)
                out[c] = clip8(acc[c]);
        } else {
            const float* w = &taps.weights[i * taps.stride];
            float acc[C] = {};
            for (std::uint32_t k = 0; k < n; ++k)
                for (int c = 0; c < C; ++c)
                    acc[c] += float(src[k * C + c]) * w[k];
            for (int c = 0; c < C; ++c)
                out[c] = store<T>(acc[c]);
        }
    }
}

// One output row of the vertical pass, over `samples` interleaved samples; `rows`
// points at the first input row it reads, `stride` is in samples.
template <class T>
void filter_column(const T* rows, std::size_t stride, T* out, std::size_t samples,
                   const std::int32_t* fixed, const float* weights, std::uint32_t n) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
        for (std::size_t s = 0; s < samples; ++s) {
            std::int32_t acc = 1 << (precision - 1);
            const T* p = rows + s;
            for (std::uint32_t k = 0; k < n; ++k, p += stride)
                acc += *p * fixed[k];
            out[s] = clip8(acc);
        }
    } else {
        for (std::size_t s = 0; s < samples; ++s) {
            float acc = 0;
            const T* p = rows + s;
            for (std::uint32_t k = 0; k < n; ++k, p += stride)
                acc += float(*p) * weights[k];
            out[s] = store<T>(acc);
        }
    }
}

template <class T, int C>
void horizontal(const Image& src, std::uint32_t row_first, std::uint32_t rows, const Taps& taps,
                std::uint32_t out_width, Image& out) {
    parallel_for(rows, 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r)
            filter_row<T, C>(reinterpret_cast<const T*>(src.row(row_first + r)),
                             reinterpret_cast<T*>(out.row(r)), taps, out_width);
    });
}

template <class T>
void vertical(const Image& src, std::uint32_t src_row_base, const Taps& taps, Image& out) {
    const std::size_t samples = std::size_t{out.width} * out.format.channels;
    const std::size_t stride = samples;
    parallel_for(out.height, 8, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) {
            const T* first = reinterpret_cast<const T*>(src.row(taps.first[r] - src_row_base));
            filter_column<T>(first, stride, reinterpret_cast<T*>(out.row(r)), samples,
                             &taps.fixed[r * taps.stride], &taps.weights[r * taps.stride],
                             taps.count[r]);
        }
    });
}

template <class T, int C>
ImageResult<Image> run(const Image& source, std::uint32_t width, std::uint32_t height,
                       Region region) {
    const PixelFormat format = source.format;
    // The horizontal pass runs first, over the source rows the vertical pass will read.
    const Taps vt = make_taps(source.height, height, region.y, region.height);
    const std::uint32_t row_first = vt.first.front();
    std::uint32_t row_end = 0;
    for (std::uint32_t i = 0; i < region.height; ++i)
        row_end = std::max(row_end, vt.first[i] + vt.count[i]);

    Image wide;
    const Image* stage = &source;
    std::uint32_t stage_base = 0;
    if (width != source.width || region.x != 0 || region.width != width) {
        const Taps ht = make_taps(source.width, width, region.x, region.width);
        auto buffer = allocate(region.width, row_end - row_first, format);
        if (!buffer)
            return buffer;
        wide = std::move(*buffer);
        horizontal<T, C>(source, row_first, row_end - row_first, ht, region.width, wide);
        stage = &wide;
        stage_base = row_first;
    }
    auto out = allocate(region.width, region.height, format);
    if (!out)
        return out;
    if (height == source.height && region.y == 0 && region.height == height) {
        if (stage == &wide)
            return wide;
        std::memcpy(out->data.data(), stage->data.data(), out->data.size());
        return out;
    }
    vertical<T>(*stage, stage_base, vt, *out);
    return out;
}

template <class T>
ImageResult<Image> dispatch_channels(const Image& s, std::uint32_t w, std::uint32_t h, Region r) {
    switch (s.format.channels) {
    case 1:
        return run<T, 1>(s, w, h, r);
    case 2:
        return run<T, 2>(s, w, h, r);
    case 3:
        return run<T, 3>(s, w, h, r);
    default:
        return run<T, 4>(s, w, h, r);
    }
}

} // namespace

ImageResult<Image> resize_lanczos3(const Image& source, std::uint32_t width, std::uint32_t height,
                                   Region region) {
    if (source.width == 0 || source.height == 0 || width == 0 || height == 0)
        return tl::unexpected(std::string("cannot resize an empty picture"));
    region.width = std::min(region.width, width > region.x ? width - region.x : 0);
    region.height = std::min(region.height, height > region.y ? height - region.y : 0);
    if (region.width == 0 || region.height == 0) {
        Image empty;
        empty.format = source.format;
        return empty;
    }
    switch (source.format.sample) {
    case SampleType::U8:
        return dispatch_channels<std::uint8_t>(source, width, height, region);
    case SampleType::U16:
        return dispatch_channels<std::uint16_t>(source, width, height, region);
    case SampleType::F32:
        return dispatch_channels<float>(source, width, height, region);
    }
    return tl::unexpected(std::string("unknown pixel format"));
}

} // namespace orrisdune::image
