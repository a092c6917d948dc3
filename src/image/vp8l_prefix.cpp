#include "image/vp8l_prefix.hpp"

#include <algorithm>

namespace orrisdune::image::vp8l {

namespace {

// Huffman code lengths no longer than `limit`. When the optimal tree is too deep,
// the rarest symbols are counted as if they were more frequent, doubling that
// floor until the tree fits: every tree built is a full binary tree, so the code
// stays complete, which the decoder insists on.
void huffman_lengths(std::span<const std::uint32_t> counts, unsigned limit,
                     std::span<std::uint8_t> lengths) {
    std::fill(lengths.begin(), lengths.end(), 0);
    std::array<std::uint16_t, max_symbols> used{};
    unsigned n = 0;
    for (unsigned s = 0; s < counts.size(); ++s)
        if (counts[s])
            used[n++] = static_cast<std::uint16_t>(s);
    if (n == 1)
        lengths[used[0]] = 1;
    if (n < 2)
        return;
    struct Node {
        std::uint64_t weight;
        std::uint16_t parent;
    };
    std::array<Node, 2 * max_symbols> nodes;
    std::array<std::uint8_t, 2 * max_symbols> depth;
    for (std::uint64_t floor = 1;; floor *= 2) {
        auto weight = [&](unsigned s) { return std::max<std::uint64_t>(counts[s], floor); };
        std::sort(used.begin(), used.begin() + n, [&](unsigned a, unsigned b) {
            return weight(a) != weight(b) ? weight(a) < weight(b) : a < b;
        });
        for (unsigned i = 0; i < n; ++i)
            nodes[i] = {weight(used[i]), 0};
        // Leaves in order of weight, then the inner nodes in the order they are
        // made, which is also an order of weight: the two lightest are at the fronts.
        unsigned leaf = 0, inner = n, made = n;
        auto take = [&]() {
            if (leaf < n && (inner == made || nodes[leaf].weight <= nodes[inner].weight))
                return leaf++;
            return inner++;
        };
        while (made < 2 * n - 1) {
            const unsigned a = take();
            const unsigned b = take();
            nodes[made] = {nodes[a].weight + nodes[b].weight, 0};
            nodes[a].parent = nodes[b].parent = static_cast<std::uint16_t>(made);
            ++made;
        }
        unsigned deepest = 0;
        depth[made - 1] = 0;
        for (unsigned i = made - 1; i-- > 0;) {
            depth[i] = static_cast<std::uint8_t>(depth[nodes[i].parent] + 1);
            deepest = std::max<unsigned>(deepest, depth[i]);
        }
        if (deepest <= limit) {
            for (unsigned i = 0; i < n; ++i)
                lengths[used[i]] = depth[i];
            return;
        }
    }
}

std::uint32_t reversed(std::uint32_t v, unsigned n) {
    std::uint32_t r = 0;
    for (unsigned i = 0; i < n; ++i, v >>= 1)
        r = (r << 1) | (v & 1);
    return r;
}

// Canonical codes from lengths: shorter codes first, then by symbol.
void assign_codes(PrefixCode& code) {
    std::array<std::uint16_t, max_code_length + 2> count{}, next{};
    unsigned used = 0;
    for (unsigned s = 0; s < code.alphabet; ++s)
        if (code.lengths[s]) {
            ++count[code.lengths[s]];
            ++used;
        }
    std::uint32_t c = 0;
    for (unsigned len = 1; len <= max_code_length; ++len) {
        c = (c + count[len - 1]) << 1;
        next[len] = static_cast<std::uint16_t>(c);
    }
    for (unsigned s = 0; s < code.alphabet; ++s) {
        const unsigned len = code.lengths[s];
        if (!len)
            continue;
        const std::uint32_t v = next[len]++;
        code.codes[s] = static_cast<std::uint16_t>(reversed(v, len));
        // A code of one symbol takes no bits at all to say which.
        code.bits[s] = static_cast<std::uint8_t>(used == 1 ? 0 : len);
    }
}

// Code lengths as the code-length alphabet says them: 0..15 as they are, 16
// repeats the previous length 3..6 times, 17 and 18 give runs of 3..10 and
// 11..138 zeros.
struct LengthToken {
    std::uint8_t symbol;
    std::uint8_t extra;
};

unsigned length_tokens(const PrefixCode& code, std::array<LengthToken, max_symbols>& tokens) {
    unsigned n = 0;
    for (unsigned i = 0; i < code.alphabet;) {
        const std::uint8_t len = code.lengths[i];
        unsigned run = 1;
        while (i + run < code.alphabet && code.lengths[i + run] == len)
            ++run;
        i += run;
        if (len == 0) {
            for (; run >= 11; run -= std::min(run, 138u))
                tokens[n++] = {18, static_cast<std::uint8_t>(std::min(run, 138u) - 11)};
            if (run >= 3) {
                tokens[n++] = {17, static_cast<std::uint8_t>(run - 3)};
                run = 0;
            }
            for (; run > 0; --run)
                tokens[n++] = {0, 0};
            continue;
        }
        tokens[n++] = {len, 0};
        for (--run; run >= 3; run -= std::min(run, 6u))
            tokens[n++] = {16, static_cast<std::uint8_t>(std::min(run, 6u) - 3)};
        for (; run > 0; --run)
            tokens[n++] = {len, 0};
    }
    return n;
}

void write_normal_code(BitWriter& w, const PrefixCode& code) {
    std::array<LengthToken, max_symbols> tokens;
    const unsigned n = length_tokens(code, tokens);
    std::array<std::uint32_t, code_length_symbols> histogram{};
    for (unsigned i = 0; i < n; ++i)
        ++histogram[tokens[i].symbol];
    PrefixCode lengths_code;
    lengths_code.alphabet = code_length_symbols;
    huffman_lengths(histogram, max_code_length_code_length,
                    std::span(lengths_code.lengths).first(code_length_symbols));
    assign_codes(lengths_code);
    unsigned sent = code_length_symbols;
    while (sent > 4 && lengths_code.lengths[code_length_order[sent - 1]] == 0)
        --sent;
    w.put(0, 1); // a normal code
    w.put(sent - 4, 4);
    for (unsigned i = 0; i < sent; ++i)
        w.put(lengths_code.lengths[code_length_order[i]], 3);
    w.put(0, 1); // lengths for the whole alphabet
    static constexpr std::array<std::uint8_t, 3> extra_bits = {2, 3, 7};
    for (unsigned i = 0; i < n; ++i) {
        lengths_code.write(w, tokens[i].symbol);
        if (tokens[i].symbol >= 16)
            w.put(tokens[i].extra, extra_bits[tokens[i].symbol - 16]);
    }
}

} // namespace

PrefixCode make_code(std::span<const std::uint32_t> histogram) {
    PrefixCode code;
    code.alphabet = static_cast<unsigned>(histogram.size());
    huffman_lengths(histogram, max_code_length, std::span(code.lengths).first(code.alphabet));
    assign_codes(code);
    return code;
}

void write_code(BitWriter& w, const PrefixCode& code) {
    std::array<unsigned, 2> used{};
    unsigned n = 0;
    for (unsigned s = 0; s < code.alphabet && n <= 2; ++s)
        if (code.lengths[s]) {
            if (n < 2)
                used[n] = s;
            ++n;
        }
    if (n > 2 || used[n > 0 ? n - 1 : 0] >= literal_symbols) {
        write_normal_code(w, code);
        return;
    }
    // The short form: one or two symbols below 256. An alphabet nothing uses
    // (the distances of a picture without repeats) is sent as the one symbol 0.
    w.put(1, 1);
    w.put(n == 2 ? 1 : 0, 1);
    const bool first_wide = used[0] > 1;
    w.put(first_wide ? 1 : 0, 1);
    w.put(used[0], first_wide ? 8 : 1);
    if (n == 2)
        w.put(used[1], 8);
}

} // namespace orrisdune::image::vp8l

namespace orrisdune::image {

std::vector<std::uint8_t> prefix_code_lengths(std::span<const std::uint32_t> counts,
                                              unsigned limit) {
    if (counts.size() > vp8l::max_symbols)
        return {};
    std::vector<std::uint8_t> lengths(counts.size());
    vp8l::huffman_lengths(counts, limit, lengths);
    return lengths;
}

} // namespace orrisdune::image
