// The strict request parser and the byte-range reader, case by case.

#include <gtest/gtest.h>

#include "http_parse.hpp"
#include "send.hpp"

namespace {

using namespace std::string_literals;
using gallery::BodyDecoder;
using gallery::RequestHead;

// Each head is parsed on its own and only the status is compared, so the wording of an error may
// change freely. Besides 400, the table pins 501 for the transfer codings it refuses, 505 for an
// HTTP/2.0 request line and 417 for an unknown Expect value.
TEST(HttpParse, RefusesEveryHeadAProxyCouldReadDifferently) {
    struct Case {
        const char* what;
        std::string head; // request line and fields, without the blank line
        int status;       // 0: accepted
    };
    // The NUL case needs its s suffix: a plain literal would be cut at the NUL on conversion to
    // std::string, leaving the harmless field "X-A: b". Repeated lengths pass while they agree, as
    // two fields or as "5, 5"; one differing value gives 400.
    const Case cases[] = {
        {"plain GET", "GET /g/x HTTP/1.1\r\nHost: a", 0},
        {"HTTP/1.0 without Host", "GET / HTTP/1.0", 0},
        {"same length twice",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5", 0},
        {"same length as a list", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5", 0},
        {"two different lengths",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6", 400},
        {"different lengths in a list", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 6", 400},
        {"negative length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1", 400},
        {"signed length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +5", 400},
        {"empty length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:", 400},
        {"hex length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0x10", 400},
        {"length beside chunked",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked", 400},
        {"unknown coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip", 501},
        {"chunked not last", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip", 501},
        {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked", 400},
        {"NUL in a value", "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\0c"s, 400},
        {"bare CR in a value", "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\rc", 400},
        {"DEL in a value", "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\x7f", 400},
        {"folded line", "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c", 400},
        {"space before the colon", "GET / HTTP/1.1\r\nHost: a\r\nX-A : b", 400},
        {"no colon", "GET / HTTP/1.1\r\nHost: a\r\nX-A", 400},
        {"missing Host", "GET / HTTP/1.1", 400},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b", 400},
        {"HTTP/2 request line", "GET / HTTP/2.0\r\nHost: a", 505},
        {"not HTTP", "GET / FTP/1.0\r\nHost: a", 400},
        {"extra space in the request line", "GET  / HTTP/1.1\r\nHost: a", 400},
        {"method with a slash", "GE/T / HTTP/1.1\r\nHost: a", 400},
        {"target that is not a path", "GET g/x HTTP/1.1\r\nHost: a", 400},
        {"encoded NUL in the path", "GET /g/%00 HTTP/1.1\r\nHost: a", 400},
        {"unknown expectation", "POST / HTTP/1.1\r\nHost: a\r\nExpect: 200-ok", 417},
    };
    for (const auto& c : cases) {
        RequestHead head;
        // The cases end without a line break, so this adds both the CRLF of the last line and the
        // blank line. The limit of 100 fields is far above what any case holds, which keeps 431
        // out of this table.
        const auto error = gallery::parse_request_head(c.head + "\r\n\r\n", 100, head);
        EXPECT_EQ(error ? error->status : 0, c.status) << c.what;
    }
}

TEST(HttpParse, ReadsWhatAValidHeadSays) {
    RequestHead head;
    // The head opens with an empty line, which the parser has to skip, and mixes letter case in
    // Chunked and 100-Continue. This is an ASSERT because the checks below mean nothing after a
    // refusal.
    ASSERT_FALSE(gallery::parse_request_head(
        "\r\nPUT http://proofs.example.com/g/a%20b/photos?v=1&x=2 HTTP/1.1\r\n"
        "Host: proofs.example.com\r\nTransfer-Encoding: Chunked\r\nExpect: 100-Continue\r\n"
        "Connection: close\r\n\r\n",
        100, head));
    EXPECT_EQ(head.method, "PUT");
    // The path is stored decoded, with %20 turned into a space, and without scheme, host or query.
    EXPECT_EQ(head.path, "/g/a b/photos") << "absolute form: only the path counts";
    EXPECT_EQ(head.query, "v=1&x=2");
    EXPECT_TRUE(head.chunked);
    EXPECT_TRUE(head.expect_continue);
    // HTTP/1.1 keeps connections open by default, so false can only come from the Connection
    // field.
    EXPECT_FALSE(head.keep_alive);

    RequestHead old;
    ASSERT_FALSE(gallery::parse_request_head("GET / HTTP/1.0\r\n\r\n", 100, old));
    EXPECT_FALSE(old.keep_alive) << "HTTP/1.0 closes unless asked otherwise";

    // Host and ten X- fields make eleven, over the limit of five passed below.
    std::string many = "GET / HTTP/1.1\r\nHost: a\r\n";
    for (int i = 0; i < 10; ++i) {
        many += "X-" + std::to_string(i) + ": v\r\n";
    }
    RequestHead crowded;
    // The text already ends in CRLF, so a single further one completes the blank line, unlike in
    // the table test above.
    const auto error = gallery::parse_request_head(many + "\r\n", 5, crowded);
    // Stops here when there is no error, because the next line dereferences it.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status, 431);
}

TEST(HttpParse, DecodesChunkedBodiesHoweverTheyAreCut) {
    struct Case {
        const char* what;
        std::string wire;
        BodyDecoder::State end;
        // What must have been delivered by the time the end state is reached, for malformed input
        // too: "3\r\nhello" yields "hel", and then an l stands where the chunk's closing CRLF
        // belongs.
        std::string body;
    };
    // Sizes are hexadecimal, so A announces ten bytes, and the 6 counts the space before "world".
    // The extension after the semicolon and the trailer field are consumed but must not show up in
    // the body.
    const Case cases[] = {
        {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", BodyDecoder::State::Done,
         "hello world"},
        {"extension and trailer", "5;x=y\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", BodyDecoder::State::Done,
         "hello"},
        {"upper-case size", "A\r\n0123456789\r\n0\r\n\r\n", BodyDecoder::State::Done, "0123456789"},
        {"not a size", "zz\r\nhello\r\n0\r\n\r\n", BodyDecoder::State::Malformed, ""},
        {"negative size", "-5\r\nhello\r\n", BodyDecoder::State::Malformed, ""},
        {"size past any limit", "fffffffffffffffff\r\n", BodyDecoder::State::Malformed, ""},
        {"data longer than its size", "3\r\nhello\r\n", BodyDecoder::State::Malformed, "hel"},
        {"unfinished", "5\r\nhel", BodyDecoder::State::More, "hel"},
    };
    for (const auto& c : cases) {
        // Whole, then one byte at a time: the cut must not change the outcome.
        for (std::size_t step : {c.wire.size(), std::size_t{1}}) {
            // The first argument selects chunked decoding; the second is the length of a sized
            // body, as in the (false, 4) decoder below, and is 0 here.
            BodyDecoder decoder(true, 0);
            std::string out;
            std::size_t at = 0;
            // The position advances by what feed reports as consumed, not by the step, so feed has
            // to take at least one byte while the state is More or this loop would not end. The
            // unfinished case leaves it by running out of input.
            while (at < c.wire.size() && decoder.state() == BodyDecoder::State::More) {
                at += decoder.feed(std::string_view(c.wire).substr(at, step), out);
            }
            EXPECT_EQ(decoder.state(), c.end) << c.what << " in steps of " << step;
            EXPECT_EQ(out, c.body) << c.what << " in steps of " << step;
        }
    }

    // A length-delimited body stops at its end: what follows is the next request.
    BodyDecoder sized(false, 4);
    std::string out;
    EXPECT_EQ(sized.feed("bodyGET / HTTP/1.1", out), 4u);
    EXPECT_EQ(out, "body");
    EXPECT_EQ(sized.state(), BodyDecoder::State::Done);
    // A pipelined request after a chunked body is not eaten either.
    BodyDecoder chunked(true, 0);
    std::string rest = "1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1";
    // The count must be 11, the offset of GET just past the blank line that ends the trailer. The
    // output still holds "body" from the decoder above, so only the count is checked.
    EXPECT_EQ(chunked.feed(rest, out), rest.find("GET"));
}

TEST(HttpParse, ByteRangesStayInsideTheFile) {
    // Three outcomes: no value when the range cannot be satisfied, a value with partial false when
    // the header is ignored and the whole file is sent, and a partial range. Offset and length
    // count only for the last.
    struct Case {
        const char* header;
        bool satisfiable;
        bool partial;
        std::uint64_t offset, length;
    };
    constexpr std::uint64_t size = 1000;
    // Both ends are inclusive, so 0-99 is 100 bytes and 999 is the last valid position. A suffix
    // counts from the end: -10 starts at 1000 - 10 = 990, and -5000 is clamped to the whole file.
    // A start past the end is unsatisfiable, but one too large for 64 bits is ignored as invalid.
    const Case cases[] = {
        {"bytes=0-99", true, true, 0, 100},
        {"bytes=900-", true, true, 900, 100},
        {"bytes=-10", true, true, 990, 10},
        {"bytes=-5000", true, true, 0, 1000},
        {"bytes=990-5000", true, true, 990, 10},
        {"bytes=999-999", true, true, 999, 1},
        {"bytes=999999999-", false, false, 0, 0},
        {"bytes=1000-", false, false, 0, 0},
        {"bytes=-0", false, false, 0, 0},
        {"bytes=0-,0-", true, false, 0, 0},   // several: the whole file
        {"bytes=0-1,5-9", true, false, 0, 0}, // several: the whole file
        {"bytes=9-5", true, false, 0, 0},     // invalid: ignored
        {"bytes=a-b", true, false, 0, 0},
        {"bytes=-", true, false, 0, 0},
        {"items=0-5", true, false, 0, 0},
        {"bytes=99999999999999999999-", true, false, 0, 0},
    };
    for (const auto& c : cases) {
        const auto r = gallery::parse_byte_range(c.header, size);
        // Checked first because an unsatisfiable range has no value to read; a mismatch ends the
        // whole test, not just this case.
        ASSERT_EQ(r.has_value(), c.satisfiable) << c.header;
        if (!r) {
            continue;
        }
        EXPECT_EQ(r->partial, c.partial) << c.header;
        if (c.partial) {
            EXPECT_EQ(r->offset, c.offset) << c.header;
            EXPECT_EQ(r->length, c.length) << c.header;
        }
    }
    EXPECT_FALSE(gallery::parse_byte_range("bytes=0-", 0)) << "nothing to give from an empty file";
}

} // namespace
