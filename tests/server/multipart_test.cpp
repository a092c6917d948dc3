// The streaming multipart/form-data reader, fed whole and in every kind of slice.

#include <gtest/gtest.h>

#include "multipart.hpp"

namespace {

using gallery::form_data_boundary;
using gallery::MultipartParser;
using gallery::PartHeader;

// The optional file name keeps a field without a filename parameter apart from a file input sent
// with filename="". The defaulted comparison lets whole part lists be checked with one EXPECT_EQ.
struct Part {
    std::string name;
    std::optional<std::string> file_name;
    std::string content;
    bool operator==(const Part&) const = default;
};

// Two separate verdicts: fed turns false once the parser refuses a slice, while complete tells
// whether the closing delimiter was reached. A truncated body is fed but not complete.
struct Outcome {
    bool fed = true;
    bool complete = false;
    std::vector<Part> parts;
};

// Runs one body through a fresh parser in pieces of the given size and records what the callbacks
// receive. They write into the outcome by reference, so it is declared before the parser.
Outcome parse(const std::string& body, std::size_t slice, const std::string& boundary = "XyZ") {
    Outcome out;
    MultipartParser parser(
        boundary,
        [&](const PartHeader& h) {
            out.parts.push_back(Part{h.name, h.file_name, ""});
            return true;
        },
        [&](const char* data, std::size_t n) {
            // Content may arrive in any number of pieces, so it is appended to the newest part.
            // This relies on the header callback having run first, since back() on an empty vector
            // is undefined.
            out.parts.back().content.append(data, n);
            return true;
        });
    // Stops at the first refused slice; the last slice is shortened to what remains of the body.
    for (std::size_t i = 0; i < body.size() && out.fed; i += slice) {
        out.fed = parser.feed(body.data() + i, std::min(slice, body.size() - i));
    }
    out.complete = parser.complete();
    return out;
}

// The CRLF after the content belongs to the next delimiter, not to the part, so results can be
// joined and followed by "--XyZ--". Each extra header must bring its own CRLF, because the blank
// line follows directly. The boundary is fixed and has to match the default of parse.
std::string part(const std::string& disposition, const std::string& content,
                 const std::string& extra_headers = "") {
    return "--XyZ\r\nContent-Disposition: " + disposition + "\r\n" + extra_headers + "\r\n" +
           content + "\r\n";
}

TEST(Multipart, ReadsPartsWhateverTheSlicing) {
    struct Case {
        const char* what;
        std::string body;
        std::vector<Part> parts;
    };
    // The near misses each break the delimiter in one place: "--XyY" has a wrong last letter, and
    // "\r--XyZa" lacks the line feed. All of it must come back as content. The binary case passes
    // its length of 5 explicitly, since the leading NUL would otherwise end the string at once.
    const std::vector<Case> cases = {
        {"one part",
         part(R"(form-data; name="photos"; filename="a.jpg")", "JPEG") + "--XyZ--\r\n",
         {{"photos", "a.jpg", "JPEG"}}},
        {"empty content and no final CRLF",
         part(R"(form-data; name="logo"; filename="")", "") + "--XyZ--",
         {{"logo", "", ""}}},
        {"two parts, a field between",
         part(R"(form-data; name="photos"; filename="1.jpg")", "one") +
             part(R"(form-data; name="note")", "text") +
             part(R"(form-data; name="photos"; filename="2.jpg")", "two") + "--XyZ--\r\n",
         {{"photos", "1.jpg", "one"}, {"note", std::nullopt, "text"}, {"photos", "2.jpg", "two"}}},
        {"content that nearly holds the delimiter",
         part(R"(form-data; name="p"; filename="x")", "a\r\n--XyY\r\n--Xy\r--XyZa--XyZ\rb") +
             "--XyZ--\r\n",
         {{"p", "x", "a\r\n--XyY\r\n--Xy\r--XyZa--XyZ\rb"}}},
        {"escaped quote, backslash, CR and LF in the file name",
         part("form-data; name=\"photos\"; filename=\"q\\\"b\\\\s\\\rr\\\nn.jpg\"", "x") +
             "--XyZ--\r\n",
         {{"photos", "q\"b\\s\rr\nn.jpg", "x"}}},
        {"a file name that looks like more parameters",
         part(R"(form-data; name="photos"; filename="a\"; name=\"evil.jpg")", "x") + "--XyZ--\r\n",
         {{"photos", "a\"; name=\"evil.jpg", "x"}}},
        {"preamble, epilogue, other headers, any letter case, tokens",
         "ignored preamble\r\n" +
             part("FORM-DATA; NAME=photos; FileName=plain.png", "P",
                  "content-type: image/png\r\nX-Other: \"unbalanced\r\n") +
             "--XyZ--\r\nignored epilogue --XyZ\r\n",
         {{"photos", "plain.png", "P"}}},
        {"blanks after a delimiter",
         "--XyZ  \r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nA\r\n--XyZ--",
         {{"a", std::nullopt, "A"}}},
        {"binary content",
         part(R"(form-data; name="b"; filename="b")", std::string("\0\r\n\xff-", 5)) + "--XyZ--",
         {{"b", "b", std::string("\0\r\n\xff-", 5)}}},
    };
    for (const auto& c : cases) {
        // CRLF and "--XyZ" together are seven bytes, so slices of one, two and three always cut a
        // delimiter apart, and the parser has to carry a partial match from one call to the next.
        for (std::size_t slice : {c.body.size(), std::size_t{1}, std::size_t{2}, std::size_t{3},
                                  std::size_t{7}, std::size_t{64}}) {
            const auto out = parse(c.body, slice);
            EXPECT_TRUE(out.fed) << c.what << " / " << slice;
            EXPECT_TRUE(out.complete) << c.what << " / " << slice;
            EXPECT_EQ(out.parts, c.parts) << c.what << " / " << slice;
        }
    }
}

TEST(Multipart, RefusesMalformedBodies) {
    struct Case {
        const char* what;
        std::string body;
        bool fed; // false: refused as soon as seen; true: only never complete
    };
    // Text before the first delimiter counts as preamble, so a body without one is merely
    // incomplete. The header of over 20000 bytes must be refused even though its end might still
    // come, which holds the parser to a limit on how much header it collects.
    const std::vector<Case> cases = {
        {"no closing delimiter", part(R"(form-data; name="p"; filename="x")", "abc"), true},
        {"no delimiter at all", "just some bytes", true},
        {"garbage after a delimiter", "--XyZjunk\r\n", false},
        {"a part without Content-Disposition", "--XyZ\r\nContent-Type: a/b\r\n\r\nx\r\n--XyZ--",
         false},
        {"a part with no header", "--XyZ\r\n\r\nx\r\n--XyZ--", false},
        {"not form-data", part(R"(attachment; name="p")", "x") + "--XyZ--", false},
        {"unterminated quoted file name",
         part(R"(form-data; name="p"; filename="x)", "x") + "--XyZ--", false},
        {"headers that never end",
         "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(20000, 'a'), false},
    };
    for (const auto& c : cases) {
        for (std::size_t slice : {c.body.size(), std::size_t{1}, std::size_t{5}}) {
            const auto out = parse(c.body, slice);
            EXPECT_FALSE(out.complete) << c.what << " / " << slice;
            // The refusal must not depend on slicing: a fault split over several calls is still
            // reported by one of them.
            EXPECT_EQ(out.fed, c.fed) << c.what << " / " << slice;
        }
    }
}

// A false from the content callback has to end parsing for good, not just skip the current piece.
TEST(Multipart, StopsWhenTheReceiverRefuses) {
    int calls = 0;
    MultipartParser parser(
        "B", [](const PartHeader&) { return true; },
        [&](const char*, std::size_t) {
            ++calls;
            return false;
        });
    const std::string body = "--B\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\n" +
                             std::string(1000, 'x') + "\r\n--B--";
    EXPECT_FALSE(parser.feed(body.data(), body.size()));
    // The failure sticks: later input is refused too, and the count of one shows that the receiver
    // is not called again.
    EXPECT_FALSE(parser.feed("more", 4));
    EXPECT_EQ(calls, 1);
    // A refusal by the receiver also leaves an error text, as callers may want to report it.
    EXPECT_FALSE(parser.error().empty());
}

TEST(Multipart, FindsTheBoundaryOfAFormDataType) {
    struct Case {
        const char* type;
        std::optional<std::string> boundary;
    };
    // A quoted boundary may hold a space and a semicolon, so the parameters cannot simply be split
    // at semicolons. An empty or unterminated value counts as no boundary at all.
    const Case cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"multipart/form-data;boundary=abc", "abc"},
        {"Multipart/Form-Data; BOUNDARY=\"a b;c\"", "a b;c"},
        {"multipart/form-data; charset=utf-8; boundary=x-1", "x-1"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"unterminated", std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"application/json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(form_data_boundary(c.type), c.boundary) << c.type;
    }
    // One character over the 70 that the multipart standard allows for a boundary.
    EXPECT_EQ(form_data_boundary("multipart/form-data; boundary=" + std::string(71, 'b')),
              std::nullopt);
}

} // namespace
