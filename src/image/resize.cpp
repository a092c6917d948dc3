#include "image/resize.hpp"

#include "image/parallel.hpp"
#include "image/resize_simd.hpp"
#include "os/cpus.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>

#include <fmt/format.h>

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

// 8-bit samples are filtered in fixed point: 16-bit weights with this many fraction
// bits, summed in 32 bits, which SSE2 and AVX2 multiply-add directly. With
// Lanczos3's negative lobes the sums still fit a 32-bit integer.
constexpr int precision = 14;

// The taps of one axis: output i reads `count[i]` inputs from `first[i]`.
struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::size_t stride = 0; // weights per output
    std::vector<float> weights;
    std::vector<std::int16_t> fixed;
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
        // Rounded weights are nudged so that they still sum to exactly one: a flat
        // area must stay flat.
        std::int32_t fixed_sum = 0;
        std::size_t largest = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const double v = sum != 0.0 ? w[k] / sum : 0.0;
            t.weights[i * t.stride + k] = static_cast<float>(v);
            const auto q = static_cast<std::int16_t>(std::lround(v * (1 << precision)));
            t.fixed[i * t.stride + k] = q;
            fixed_sum += q;
            if (w[k] > w[largest])
                largest = k;
        }
        t.fixed[i * t.stride + largest] = static_cast<std::int16_t>(
            t.fixed[i * t.stride + largest] + (1 << precision) - fixed_sum);
    }
    return t;
}

// What make_taps allocates for out_count outputs, without building them: the
// tables grow with the input side, so a very tall or thin picture can need more
// for them than for its pixels.
std::uint64_t taps_bytes(std::uint32_t in_size, std::uint32_t out_size, std::uint32_t out_count) {
    const double reach = support * std::max(double(in_size) / double(out_size), 1.0);
    const std::uint64_t stride = static_cast<std::uint64_t>(std::ceil(reach)) * 2 + 1;
    return std::uint64_t{out_count} *
           (stride * (sizeof(float) + sizeof(std::int16_t)) + 2 * sizeof(std::uint32_t));
}

// The threads that may be filtering rows at once: the caller and the helpers.
std::uint64_t threads_in_flight() {
    return std::clamp<std::size_t>(os::usable_cpu_count(), 2, 16);
}

ImageResult<void> within(std::uint64_t cost, std::uint64_t allowance) {
    if (cost > allowance)
        return tl::unexpected(fmt::format("scaling needs {} bytes, more than the {} bytes left "
                                          "of what a preparation may claim",
                                          cost, allowance));
    return {};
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
void filter_row(const T* in, std::uint32_t in_first, T* out, const Taps& taps,
                std::uint32_t out_count) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
        horizontal_u8(in, in_first, out,
                      RowTaps{taps.first.data(), taps.count.data(), taps.fixed.data(), taps.stride},
                      out_count, C);
    } else {
        for (std::uint32_t i = 0; i < out_count; ++i, out += C) {
            const T* src = in + std::size_t{taps.first[i] - in_first} * C;
            const float* w = &taps.weights[i * taps.stride];
            float acc[C] = {};
            for (std::uint32_t k = 0; k < taps.count[i]; ++k)
                for (int c = 0; c < C; ++c)
                    acc[c] += float(src[k * C + c]) * w[k];
            for (int c = 0; c < C; ++c)
                out[c] = store<T>(acc[c]);
        }
    }
}

// One output row of the vertical pass over `samples` interleaved samples: `rows[k]`
// is the k-th input row it reads. The sum runs row by row across the whole width,
// which keeps the inner loop contiguous and lets the compiler vectorise it.
template <class T>
void filter_column(const T* const* rows, T* out, std::size_t samples, const std::int16_t* fixed,
                   const float* weights, std::uint32_t n, void* scratch) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
        vertical_u8(rows, out, samples, fixed, n);
    } else {
        auto* acc = static_cast<float*>(scratch);
        for (std::size_t s = 0; s < samples; ++s)
            acc[s] = 0.0f;
        for (std::uint32_t k = 0; k < n; ++k) {
            const T* p = rows[k];
            const float w = weights[k];
            for (std::size_t s = 0; s < samples; ++s)
                acc[s] += float(p[s]) * w;
        }
        for (std::size_t s = 0; s < samples; ++s)
            out[s] = store<T>(acc[s]);
    }
}

// Vertical pass over the columns [col_first, col_first + out.width) of the source.
template <class T>
void vertical(const Image& src, std::uint32_t col_first, const Taps& taps, Image& out) {
    const std::size_t channels = src.format.channels;
    const std::size_t samples = std::size_t{out.width} * channels;
    parallel_for(out.height, 8, [&](std::size_t b, std::size_t e) {
        std::vector<std::int32_t> scratch(samples);
        std::vector<const T*> rows(taps.stride);
        for (std::size_t r = b; r < e; ++r) {
            for (std::uint32_t k = 0; k < taps.count[r]; ++k)
                rows[k] = reinterpret_cast<const T*>(src.row(taps.first[r] + k)) +
                          std::size_t{col_first} * channels;
            filter_column<T>(rows.data(),
                             reinterpret_cast<T*>(out.row(static_cast<std::uint32_t>(r))), samples,
                             &taps.fixed[r * taps.stride], &taps.weights[r * taps.stride],
                             taps.count[r], scratch.data());
        }
    });
}

template <class T, int C>
void horizontal(const Image& src, std::uint32_t col_base, const Taps& taps, Image& out) {
    parallel_for(out.height, 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r)
            filter_row<T, C>(reinterpret_cast<const T*>(src.row(static_cast<std::uint32_t>(r))),
                             col_base, reinterpret_cast<T*>(out.row(static_cast<std::uint32_t>(r))),
                             taps, out.width);
    });
}

template <class T, int C>
ImageResult<Image> run(const Image& source, std::uint32_t width, std::uint32_t height,
                       Region region, std::uint64_t allowance) {
    const PixelFormat format = source.format;
    const bool resize_x = width != source.width || region.x != 0 || region.width != width;
    const bool resize_y = height != source.height || region.y != 0 || region.height != height;
    {
        // Everything this resize holds at its peak, before any of it is allocated:
        // both weight tables, the intermediate picture (at most the source's width),
        // the result and each thread's rows.
        const std::uint64_t pixel = format.bytes_per_pixel();
        std::uint64_t cost = std::uint64_t{region.width} * region.height * pixel;
        if (resize_x)
            cost += taps_bytes(source.width, width, region.width);
        if (resize_y)
            cost += taps_bytes(source.height, height, region.height) +
                    std::uint64_t{source.width} * region.height * pixel +
                    threads_in_flight() * (std::uint64_t{source.width} * C * 4 +
                                           taps_bytes(source.height, height, 1));
        if (auto ok = within(cost, allowance); !ok)
            return tl::unexpected(ok.error());
    }
    Taps ht;
    std::uint32_t col_first = 0;
    std::uint32_t col_end = source.width;
    if (resize_x) {
        ht = make_taps(source.width, width, region.x, region.width);
        col_first = ht.first.front();
        col_end = 0;
        for (std::uint32_t i = 0; i < region.width; ++i)
            col_end = std::max(col_end, ht.first[i] + ht.count[i]);
    }
    // The vertical pass runs first, over just the columns the horizontal pass reads:
    // when shrinking it cuts the row count before the costlier horizontal filter.
    Image tall;
    const Image* stage = &source;
    std::uint32_t stage_base = 0;
    if (resize_y) {
        const Taps vt = make_taps(source.height, height, region.y, region.height);
        auto buffer = allocate(col_end - col_first, region.height, format);
        if (!buffer)
            return buffer;
        tall = std::move(*buffer);
        vertical<T>(source, col_first, vt, tall);
        stage = &tall;
        stage_base = col_first;
    }
    if (!resize_x)
        return stage == &tall ? std::move(tall) : source;
    auto out = allocate(region.width, region.height, format);
    if (!out)
        return out;
    horizontal<T, C>(*stage, stage_base, ht, *out);
    return out;
}

template <class T>
ImageResult<Image> dispatch_channels(const Image& s, std::uint32_t w, std::uint32_t h, Region r,
                                     std::uint64_t a) {
    switch (s.format.channels) {
    case 1:
        return run<T, 1>(s, w, h, r, a);
    case 2:
        return run<T, 2>(s, w, h, r, a);
    case 3:
        return run<T, 3>(s, w, h, r, a);
    default:
        return run<T, 4>(s, w, h, r, a);
    }
}

using RowsFn = void (*)(const StreamingResize::State&, std::uint32_t, std::uint32_t);

// Output rows are filtered in batches of this many.
constexpr std::uint32_t stream_batch = 16;
// Batches the ring leaves room for beyond the one being filled: while the helpers
// filter these, the decoder goes on writing rows without waiting.
constexpr std::uint32_t ring_batches_ahead = 2;

// A batch is run once, by whichever thread claims it first: a helper, or the
// decoder when it needs the ring rows the batch still reads.
enum BatchState : std::uint8_t { batch_queued, batch_running, batch_done };

// The one ring kept between photos on each thread, so that a run of photos
// decodes into memory that is already mapped; one of an exceptionally wide
// picture is let go rather than held for the rest of the run.
thread_local PixelBuffer spare_ring;
constexpr std::size_t spare_ring_most = 16u << 20;

} // namespace

struct StreamingResize::State {
    const std::uint8_t* base = nullptr; // the source rows: the picture or the ring
    std::size_t stride = 0;
    std::uint32_t ring_rows = 0; // source row y is at base + (y % ring_rows) * stride
    PixelBuffer ring;            // empty unless this resize holds the rows itself
    PixelFormat format;
    std::uint32_t source_height = 0;
    Taps ht;
    Taps vt;
    std::uint32_t col_first = 0;
    std::uint32_t col_end = 0;
    Image out;
    RowsFn rows_fn = nullptr;
    std::function<void(Image&, std::uint32_t, std::uint32_t)> rows_done;
    std::uint32_t next = 0; // first output row not yet handed out
    std::unique_ptr<std::atomic<std::uint8_t>[]> batches;
    std::uint32_t oldest = 0; // first batch not yet seen done
    std::mutex mutex;
    std::condition_variable finished;
    TaskGroup tasks;

    const std::uint8_t* source_row(std::uint32_t y) const {
        return base + std::size_t{y % ring_rows} * stride;
    }
    bool claim(std::uint32_t batch) {
        std::uint8_t queued = batch_queued;
        return batches[batch].compare_exchange_strong(queued, batch_running);
    }
    void run_batch(std::uint32_t batch) {
        const std::uint32_t r0 = batch * stream_batch;
        rows_fn(*this, r0, std::min(out.height, r0 + stream_batch));
        batches[batch].store(batch_done, std::memory_order_release);
        // Under the lock, so that a waiter between its check and its wait hears it.
        { std::lock_guard lock(mutex); }
        finished.notify_all();
        if (rows_done)
            rows_done(out, r0, std::min(out.height, r0 + stream_batch));
    }
    ~State() {
        if (!ring.empty() && ring.size() > spare_ring.size() && ring.size() <= spare_ring_most)
            spare_ring = std::move(ring);
    }
};

namespace {

// Output rows [r0, r1): the vertical filter over the needed columns into a scratch
// row, then the horizontal filter into the result, exactly as the two-pass resize.
template <class T, int C>
void stream_rows(const StreamingResize::State& s, std::uint32_t r0, std::uint32_t r1) {
    const std::size_t samples = std::size_t{s.col_end - s.col_first} * C;
    std::vector<T> tall(samples);
    std::vector<std::int32_t> scratch(samples);
    std::vector<const T*> rows(s.vt.stride);
    for (std::uint32_t r = r0; r < r1; ++r) {
        for (std::uint32_t k = 0; k < s.vt.count[r]; ++k)
            rows[k] = reinterpret_cast<const T*>(s.source_row(s.vt.first[r] + k)) +
                      std::size_t{s.col_first} * C;
        filter_column<T>(rows.data(), tall.data(), samples, &s.vt.fixed[r * s.vt.stride],
                         &s.vt.weights[r * s.vt.stride], s.vt.count[r], scratch.data());
        filter_row<T, C>(tall.data(), s.col_first,
                         reinterpret_cast<T*>(const_cast<Image&>(s.out).row(r)), s.ht, s.out.width);
    }
}

template <class T> RowsFn pick_rows_fn(unsigned channels) {
    switch (channels) {
    case 1:
        return stream_rows<T, 1>;
    case 2:
        return stream_rows<T, 2>;
    case 3:
        return stream_rows<T, 3>;
    default:
        return stream_rows<T, 4>;
    }
}

// The source rows one batch of output rows reads, at most: the ring holds that
// many for the batch being filled and as many again for each batch ahead.
std::uint32_t batch_span(const Taps& vt, std::uint32_t out_height) {
    std::uint32_t span = 0;
    for (std::uint32_t r0 = 0; r0 < out_height; r0 += stream_batch) {
        const std::uint32_t last = std::min(out_height, r0 + stream_batch) - 1;
        span = std::max(span, vt.first[last] + vt.count[last] - vt.first[r0]);
    }
    return span;
}

std::uint32_t ring_rows_for(const Taps& vt, std::uint32_t source_height, std::uint32_t out_height) {
    const std::uint64_t rows = std::uint64_t{batch_span(vt, out_height)} * (1 + ring_batches_ahead);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, source_height));
}

void init_state(StreamingResize::State& s, Size source, PixelFormat format, std::uint32_t width,
                std::uint32_t height) {
    s.stride = std::size_t{source.width} * format.bytes_per_pixel();
    s.format = format;
    s.source_height = source.height;
    s.ring_rows = source.height;
    s.ht = make_taps(source.width, width, 0, width);
    s.vt = make_taps(source.height, height, 0, height);
    s.col_first = s.ht.first.front();
    for (std::uint32_t i = 0; i < width; ++i)
        s.col_end = std::max(s.col_end, s.ht.first[i] + s.ht.count[i]);
    s.out.width = width;
    s.out.height = height;
    s.out.format = format;
    s.out.data.resize(std::size_t{width} * height * format.bytes_per_pixel());
    const std::uint32_t batches = (height + stream_batch - 1) / stream_batch;
    s.batches = std::make_unique<std::atomic<std::uint8_t>[]>(batches);
    for (std::uint32_t b = 0; b < batches; ++b)
        s.batches[b].store(batch_queued, std::memory_order_relaxed);
    switch (format.sample) {
    case SampleType::U8:
        s.rows_fn = pick_rows_fn<std::uint8_t>(format.channels);
        break;
    case SampleType::U16:
        s.rows_fn = pick_rows_fn<std::uint16_t>(format.channels);
        break;
    case SampleType::F32:
        s.rows_fn = pick_rows_fn<float>(format.channels);
        break;
    }
}

} // namespace

StreamingResize::StreamingResize(const Image& source, std::uint32_t width, std::uint32_t height)
    : state_(std::make_unique<State>()) {
    init_state(*state_, {source.width, source.height}, source.format, width, height);
    state_->base = source.data.data();
}

StreamingResize::StreamingResize(Size source, PixelFormat format, std::uint32_t width,
                                 std::uint32_t height)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    init_state(s, source, format, width, height);
    s.ring_rows = ring_rows_for(s.vt, source.height, height);
    const std::size_t bytes = std::size_t{s.ring_rows} * s.stride;
    if (spare_ring.size() >= bytes)
        s.ring = std::move(spare_ring);
    else
        s.ring.resize(bytes);
    s.base = s.ring.data();
}

StreamingResize::~StreamingResize() {
    abandon();
}

std::uint8_t* StreamingResize::row(std::uint32_t y) {
    return row_ahead(y, y);
}

std::uint32_t StreamingResize::rows_ahead() const {
    const State& s = *state_;
    if (s.ring_rows >= s.source_height)
        return s.source_height;
    return s.ring_rows - std::min(s.ring_rows, batch_span(s.vt, s.out.height));
}

std::uint8_t* StreamingResize::row_ahead(std::uint32_t y, std::uint32_t final_rows) {
    State& s = *state_;
    rows_ready(final_rows);
    // Row y takes the place of row y - ring_rows: every batch that reads that row
    // or any before it must be done. The batches not handed out yet wait for row
    // final_rows at least, so they start at most a span before it, which is after
    // y - ring_rows while y stays within rows_ahead() of it: they are all among
    // those handed out.
    const std::uint32_t handed_out = s.next / stream_batch;
    while (y >= s.ring_rows && s.oldest < handed_out &&
           s.vt.first[s.oldest * stream_batch] <= y - s.ring_rows) {
        const std::uint32_t b = s.oldest;
        if (s.claim(b)) {
            s.run_batch(b);
        } else if (s.batches[b].load(std::memory_order_acquire) != batch_done) {
            std::unique_lock lock(s.mutex);
            s.finished.wait(
                lock, [&] { return s.batches[b].load(std::memory_order_acquire) == batch_done; });
        }
        ++s.oldest;
    }
    return const_cast<std::uint8_t*>(s.source_row(y));
}

void StreamingResize::rows_ready(std::uint32_t rows) {
    State& s = *state_;
    // Hand out batches of output rows whose last source row is in.
    const std::uint32_t total = s.out.height;
    while (s.next < total) {
        const std::uint32_t end = std::min(total, s.next + stream_batch);
        const std::uint32_t last = end - 1;
        if (s.vt.first[last] + s.vt.count[last] > rows)
            break;
        const std::uint32_t b = s.next / stream_batch;
        s.tasks.run([&s, b] {
            if (s.claim(b))
                s.run_batch(b);
        });
        s.next = end;
    }
}

void StreamingResize::on_rows_done(std::function<void(Image&, std::uint32_t, std::uint32_t)> done) {
    state_->rows_done = std::move(done);
}

ImageResult<Image> StreamingResize::finish() {
    rows_ready(state_->source_height);
    state_->tasks.wait();
    return std::move(state_->out);
}

void StreamingResize::abandon() {
    if (state_)
        state_->tasks.wait();
}

std::uint64_t StreamingResize::cost(const Image& source, std::uint32_t width,
                                    std::uint32_t height) {
    const std::uint64_t pixel = source.format.bytes_per_pixel();
    // The tables, the result, and per thread at work one intermediate row of at
    // most the source's width with its sums, and its row pointers.
    return taps_bytes(source.width, width, width) + taps_bytes(source.height, height, height) +
           std::uint64_t{width} * height * pixel + (height / stream_batch + 1) +
           threads_in_flight() *
               (std::uint64_t{source.width} * (pixel + 4 * source.format.channels) +
                taps_bytes(source.height, height, 1));
}

std::uint64_t StreamingResize::cost(Size source, PixelFormat format, std::uint32_t width,
                                    std::uint32_t height) {
    Image shape;
    shape.width = source.width;
    shape.height = source.height;
    shape.format = format;
    const std::uint64_t without_ring = cost(shape, width, height);
    // The ring's depth depends on the vertical taps, whose table cost() counted:
    // too large a table is refused before it is built here.
    if (without_ring > decode_budget)
        return without_ring;
    const Taps vt = make_taps(source.height, height, 0, height);
    return without_ring + std::uint64_t{ring_rows_for(vt, source.height, height)} * source.width *
                              format.bytes_per_pixel();
}

ImageResult<Image> resize_lanczos3(const Image& source, std::uint32_t width, std::uint32_t height,
                                   Region region, std::uint64_t allowance) {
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
        return dispatch_channels<std::uint8_t>(source, width, height, region, allowance);
    case SampleType::U16:
        return dispatch_channels<std::uint16_t>(source, width, height, region, allowance);
    case SampleType::F32:
        return dispatch_channels<float>(source, width, height, region, allowance);
    }
    return tl::unexpected(std::string("unknown pixel format"));
}

} // namespace orrisdune::image
