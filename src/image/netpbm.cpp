/*
 * Turns a netpbm file held in memory into an Image of 8-bit or 16-bit samples. A cursor over the
 * bytes is shared by all stages: the header is parsed first, by read_pam for P7 and inline for P1
 * to P6, and wherever it leaves the cursor is where the pixels start. The sizes are then checked
 * against the budget and the bytes left, before the picture is allocated. One of three loops
 * follows, for bitmaps, plain numbers or raw samples.
 */
#include "image/netpbm.hpp"
#include "try.hpp"

#include <charconv>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace orrisdune::image {

namespace {

tl::unexpected<std::string> fail(std::string_view what) {
    return tl::unexpected(fmt::format("PNM: {}", what));
}

// i never passes d.size(), so the later subtractions bytes.size() - r.i cannot wrap.
struct Reader {
    std::span<const std::uint8_t> d;
    std::size_t i = 0;

    void skip_space() {
        while (i < d.size()) {
            if (d[i] == '#') {
                // Stops on the newline, which the outer loop then takes as ordinary space.
                while (i < d.size() && d[i] != '\n')
                    ++i;
            } else if (d[i] == ' ' || d[i] == '\t' || d[i] == '\n' || d[i] == '\r' ||
                       d[i] == '\v' || d[i] == '\f') {
                ++i;
            } else {
                return;
            }
        }
    }
    // Accepts unsigned decimal digits only and stops at the first other byte. A sign, no digits or
    // a value above 64 bits gives false, with the cursor left after the skipped space.
    bool number(std::uint64_t& v) {
        skip_space();
        const char* b = reinterpret_cast<const char*>(d.data()) + i;
        const char* e = reinterpret_cast<const char*>(d.data()) + d.size();
        auto [p, ec] = std::from_chars(b, e, v);
        if (ec != std::errc() || p == b)
            return false;
        i += static_cast<std::size_t>(p - b);
        return true;
    }
    // May be empty, when the next byte is a control character that skip_space leaves alone.
    // read_pam then fails in number() instead of looping on the same byte.
    std::string_view word() {
        skip_space();
        const std::size_t b = i;
        while (i < d.size() && d[i] > ' ')
            ++i;
        return {reinterpret_cast<const char*>(d.data()) + b, i - b};
    }
    std::string_view line() {
        const std::size_t b = i;
        while (i < d.size() && d[i] != '\n')
            ++i;
        return {reinterpret_cast<const char*>(d.data()) + b, i - b};
    }
};

// The defaults matter: a bitmap has no maximum value in its header and keeps 1, and a P7 header
// without WIDTH or HEIGHT keeps 0, which decode_netpbm rejects.
struct Header {
    std::uint64_t width = 0, height = 0, depth = 1, maxval = 1;
    bool plain = false;
    bool bitmap = false;
};

// Keys may come in any order and the last of a repeated key wins. An unknown key is ignored, but
// must still be followed by a number.
ImageResult<Header> read_pam(Reader& r) {
    Header h;
    bool have_depth = false;
    std::string tuple;
    for (;;) {
        r.skip_space();
        if (r.i >= r.d.size())
            return fail("truncated header");
        const std::string_view key = r.word();
        if (key == "ENDHDR") {
            if (r.i < r.d.size())
                ++r.i; // the single newline after it
            break;
        }
        if (key == "TUPLTYPE") {
            tuple = std::string(r.line());
            continue;
        }
        std::uint64_t v = 0;
        if (!r.number(v))
            return fail("bad header value");
        if (key == "WIDTH")
            h.width = v;
        else if (key == "HEIGHT")
            h.height = v;
        else if (key == "DEPTH")
            h.depth = v, have_depth = true;
        else if (key == "MAXVAL")
            h.maxval = v;
    }
    if (!have_depth || h.depth < 1 || h.depth > 4)
        return fail("unsupported depth");
    return h;
}

} // namespace

ImageResult<Image> decode_netpbm(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] < '1' || bytes[1] > '7')
        return fail("not a netpbm file");
    const char kind = static_cast<char>(bytes[1]);
    Reader r{bytes, 2};
    Header h;
    if (kind == '7') {
        ORRISDUNE_TRY(pam, read_pam(r));
        h = *pam;
    } else {
        // P1 to P3 are plain and P4 to P6 raw; for example '5' gives raw, not a bitmap, one
        // channel.
        h.plain = kind <= '3';
        h.bitmap = kind == '1' || kind == '4';
        h.depth = kind == '3' || kind == '6' ? 3 : 1;
        // The order of the reads is the order in the file. Asking a bitmap for a maximum value
        // would consume its first pixels.
        if (!r.number(h.width) || !r.number(h.height) || (!h.bitmap && !r.number(h.maxval)))
            return fail("bad header");
        // Just one byte is skipped, not a run of space: a raw sample may itself be 0x20 or 0x0A.
        if (!h.plain) {
            if (r.i >= bytes.size())
                return fail("truncated header");
            ++r.i; // one whitespace byte ends the header
        }
    }
    if (h.width == 0 || h.height == 0)
        return tl::unexpected(std::string(no_pixels));
    // store() divides by this value, so zero has to be refused here.
    if (h.maxval < 1 || h.maxval > 65535)
        return fail("maximum value out of range");
    const bool deep = h.maxval > 255;
    const PixelFormat format{static_cast<std::uint8_t>(h.depth),
                             deep ? SampleType::U16 : SampleType::U8};
    // Comes before the products below, while width and height are still arbitrary 64-bit numbers
    // from the file.
    ORRISDUNE_TRY(fits, check_budget(h.width, h.height, format));
    const std::size_t samples = h.width * h.height * h.depth;
    // Raw data has a known size: a file too short for it fails before allocating.
    const std::size_t raw_bytes =
        h.bitmap ? (h.width + 7) / 8 * h.height : samples * (deep ? 2 : 1);
    if (!h.plain && bytes.size() - r.i < raw_bytes)
        return fail("truncated pixel data");
    // Plain data takes a character a sample, and a separator between numbers.
    const std::size_t left = bytes.size() - r.i;
    // N numbers need at least 2N - 1 bytes: 3 samples pass with 5 bytes left, (5 + 1) / 2 = 3, and
    // fail with 4. This is a lower bound only, so the loops below still check each read.
    if (h.plain && (h.bitmap ? left < samples : (left + 1) / 2 < samples))
        return fail("truncated pixel data");
    auto out = allocate(h.width, h.height, format);
    if (!out)
        return out;
    // index counts samples, not bytes. Adding half of maxval rounds to nearest: with maxval 100, a
    // sample of 50 gives (12750 + 50) / 100 = 128.
    auto store = [&](std::size_t index, std::uint64_t v) -> bool {
        if (v > h.maxval)
            return false;
        // Rescale to the full range of the working sample type.
        if (deep) {
            const auto s = static_cast<std::uint16_t>((v * 65535 + h.maxval / 2) / h.maxval);
            std::memcpy(out->data.data() + 2 * index, &s, 2);
        } else {
            out->data[index] = static_cast<std::uint8_t>((v * 255 + h.maxval / 2) / h.maxval);
        }
        return true;
    };
    if (h.bitmap) {
        // PBM: 1 is black.
        const std::size_t row_bytes = (h.width + 7) / 8;
        for (std::size_t y = 0; y < h.height; ++y)
            for (std::size_t x = 0; x < h.width; ++x) {
                unsigned bit = 0;
                if (h.plain) {
                    // Plain bits need no separator, so "0110" is four pixels; number() would read
                    // it as one value.
                    r.skip_space();
                    if (r.i >= bytes.size() || (bytes[r.i] != '0' && bytes[r.i] != '1'))
                        return fail("truncated or invalid pixel data");
                    bit = bytes[r.i++] - '0';
                } else {
                    const std::size_t at = r.i + y * row_bytes + x / 8;
                    if (at >= bytes.size())
                        return fail("truncated pixel data");
                    // The leftmost pixel is the highest bit: x = 10 reads the row's second byte,
                    // shifted right by 5.
                    bit = (bytes[at] >> (7 - x % 8)) & 1;
                }
                out->data[y * h.width + x] = bit ? 0 : 255;
            }
        return out;
    }
    if (h.plain) {
        for (std::size_t k = 0; k < samples; ++k) {
            std::uint64_t v = 0;
            if (!r.number(v) || !store(k, v))
                return fail("truncated or invalid pixel data");
        }
        return out;
    }
    // Bytes per sample here, not the picture's width.
    const std::size_t width = deep ? 2 : 1;
    if ((bytes.size() - r.i) / width < samples)
        return fail("truncated pixel data");
    for (std::size_t k = 0; k < samples; ++k) {
        const std::uint8_t* p = bytes.data() + r.i + k * width;
        // 16-bit samples are stored high byte first: 0x01 0x02 is 258. store() writes them back in
        // the host's order.
        const std::uint64_t v = deep ? (std::uint64_t{p[0]} << 8) | p[1] : p[0];
        if (!store(k, v))
            return fail("sample above the maximum value");
    }
    return out;
}

} // namespace orrisdune::image
