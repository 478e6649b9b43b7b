/*
 * Checks the HTTP client's text parsing without opening a socket: URLs, redirect targets, response
 * heads and chunked bodies. Tables pair an input with its expected result. The stream parsers also
 * get their bytes cut short or in small pieces, because data from a connection may be split
 * anywhere. Their results share one scheme: a count on success, or an HTTP_PARSE_ code, where
 * HTTP_PARSE_NEED_MORE asks for another call with more bytes. Progress between such calls lives in
 * a variable the caller owns, which must start from zero for each new text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/os_http.h"
#include "os/os_http_parse.h"

TEST(HttpUrl, ParsesSchemesHostsPortsAndPaths) {
    struct Case {
        const char *url;
        bool ok;
        bool tls;
        const char *host;
        u16 port;
        const char *path;
    };
    const Case cases[] = {
        {"http://example.com", true, false, "example.com", 80, "/"},
        {"https://example.com/a/b?c=d", true, true, "example.com", 443, "/a/b?c=d"},
        {"ws://h:8080/x", true, false, "h", 8080, "/x"},
        {"wss://h/x", true, true, "h", 443, "/x"},
        {"http://h:65535/", true, false, "h", 65535, "/"},
        {"http://h:/p", true, false, "h", 0, "/p"},
        {"http://h?q=1", true, false, "h", 80, "/?q=1"},
        {"http://h#frag", true, false, "h", 80, "/"},
        {"http://h/p?q=1#frag", true, false, "h", 80, "/p?q=1"},
        {"http://h:81?q", true, false, "h", 81, "/?q"},
        {"http://h:65536/", false, false, "", 0, ""},
        {"http://h:99999999999/", false, false, "", 0, ""},
        {"http://h:8x/", false, false, "", 0, ""},
        {"http://user:pw@h/", false, false, "", 0, ""},
        {"http://user@h/", false, false, "", 0, ""},
        {"http:///path", false, false, "", 0, ""},
        {"ftp://h/", false, false, "", 0, ""},
        {"HTTP://h/", false, false, "", 0, ""},
        {"http://h/a b", false, false, "", 0, ""},
        {"http://h/a\r\nX-Injected: 1", false, false, "", 0, ""},
        {"", false, false, "", 0, ""},
    };
    for (const Case &c : cases) {
        b32 tls = 0;
        u16 port = 0;
        char host[256] = {}, path[4096] = {};
        b32 ok = url_parse(c.url, &tls, host, sizeof host, &port, path, sizeof path);
        EXPECT_EQ(ok != 0, c.ok) << c.url;
        // A refused URL has no outputs to compare; the values in those rows are only fillers. The
        // second condition avoids a string of follow-on failures when a good URL was refused.
        if (!c.ok || !ok) continue;
        EXPECT_EQ(tls != 0, c.tls) << c.url;
        EXPECT_STREQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_STREQ(path, c.path) << c.url;
    }
}

// A Location may be relative, so it is resolved against the place that sent it. For "c" the
// directory is cut at the last slash of the path, not of the query: "/a/b?x=/y" gives "/a/c",
// though the query holds a later slash. "//other/p" keeps the scheme but not the port, so it goes
// to 80 and not to 8080.
TEST(HttpUrl, ResolvesRedirectLocations) {
    struct Case {
        const char *location;
        bool ok;
        bool tls;
        const char *host;
        u16 port;
        const char *path;
    };
    // Current place: http://cur:8080/a/b?x=/y
    const Case cases[] = {
        {"?page=2", true, false, "cur", 8080, "/a/?page=2"},
        {"c", true, false, "cur", 8080, "/a/c"},
        {"/root", true, false, "cur", 8080, "/root"},
        {"//other/p", true, false, "other", 80, "/p"},
        {"https://sec/p#f", true, true, "sec", 443, "/p"},
        {"http://h2:81/", true, false, "h2", 81, "/"},
        {"ftp://x/", false, false, "", 0, ""},
        {"mailto:a@b", false, false, "", 0, ""},
        {"#only", false, false, "", 0, ""},
        {"/a b", false, false, "", 0, ""},
    };
    for (const Case &c : cases) {
        b32 tls = 0;
        u16 port = 0;
        char host[256] = {}, path[4096] = {};
        // The second argument is the current TLS flag, 0 here, which is why rows without a scheme
        // of their own expect tls to be false.
        b32 ok = http_resolve_location(c.location, 0, "cur", 8080, "/a/b?x=/y", &tls, host, sizeof host, &port,
                                       path, sizeof path);
        EXPECT_EQ(ok != 0, c.ok) << c.location;
        if (!c.ok || !ok) continue;
        EXPECT_EQ(tls != 0, c.tls) << c.location;
        EXPECT_STREQ(host, c.host) << c.location;
        EXPECT_EQ(port, c.port) << c.location;
        EXPECT_STREQ(path, c.path) << c.location;
    }
}

// The result counts the bytes up to and including the blank line, not the body: in the first row
// 17 for the status line, 19 for the header and 2 for the blank line make 38, and "hello" is left
// out. Bare LF line ends are accepted too. A folded line counts as a header entry of its own, so
// that row expects 2, but it is an error when no header comes before it.
TEST(HttpHeadParser, ParsesCompleteHeadsAndRefusesMalformedOnes) {
    struct Case {
        const char *text;
        i32 result; // head length, or HTTP_PARSE_ERROR / HTTP_PARSE_NEED_MORE
        i32 status;
        u32 headers;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 38, 200, 1},
        {"HTTP/1.0 404 Not Found\r\n\r\n", 26, 404, 0},
        {"HTTP/1.1 204\r\n\r\n", 16, 204, 0},
        {"HTTP/1.1 200 OK\nA: 1\nB:2\n\n", 26, 200, 2},
        {"HTTP/1.1 200 OK\r\nA:   spaced   \r\n\r\n", 35, 200, 1},
        {"HTTP/1.1 200 OK\r\nA: 1\r\n folded\r\n\r\n", 34, 200, 2},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", HTTP_PARSE_NEED_MORE, 200, 1},
        {"HTT", HTTP_PARSE_NEED_MORE, 0, 0},
        {"HTTX/1.1 200 OK\r\n\r\n", HTTP_PARSE_ERROR, 0, 0},
        {"HTTP/2 200 OK\r\n\r\n", HTTP_PARSE_ERROR, 0, 0},
        {"HTTP/1.1 2x0 OK\r\n\r\n", HTTP_PARSE_ERROR, 0, 0},
        {"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", HTTP_PARSE_ERROR, 0, 0},
        {"HTTP/1.1 200 OK\r\nBad Name: 1\r\n\r\n", HTTP_PARSE_ERROR, 0, 0},
        {"HTTP/1.1 200 OK\r\nA: x\x01y\r\n\r\n", HTTP_PARSE_ERROR, 0, 0},
        {"HTTP/1.1 200 OK\r\n folded-first\r\n\r\n", HTTP_PARSE_ERROR, 0, 0},
    };
    for (const Case &c : cases) {
        HttpResponseHead head;
        i32 r = http_parse_response_head(c.text, (u32)strlen(c.text), &head);
        EXPECT_EQ(r, c.result) << c.text;
        // Only a complete head has its fields compared, so the status and header count in the
        // need-more and error rows are not checked.
        if (r > 0) {
            EXPECT_EQ(head.status, c.status) << c.text;
            EXPECT_EQ(head.header_count, c.headers) << c.text;
        }
    }
}

TEST(HttpHeadParser, EveryPrefixNeedsMoreAndTheValuesPointIntoTheInput) {
    const std::string head = "HTTP/1.1 301 Moved\r\nLocation: /next\r\nX-Empty:\r\nSet-Cookie: a=b\r\n\r\n";
    // All of the text lies in memory behind each cut, so a parser that read past the given length
    // would find the rest and fail here. Cut 0 covers empty input.
    for (size_t cut = 0; cut < head.size(); cut++) {
        HttpResponseHead h;
        EXPECT_EQ(http_parse_response_head(head.data(), (u32)cut, &h), HTTP_PARSE_NEED_MORE) << cut;
    }
    HttpResponseHead h;
    ASSERT_EQ(http_parse_response_head(head.data(), (u32)head.size(), &h), (i32)head.size());
    EXPECT_EQ(h.minor_version, 1);
    ASSERT_EQ(h.header_count, 3u);
    // The name is matched without regard to case: the input spells it "Location".
    EXPECT_TRUE(http_header_is(&h.headers[0], "location"));
    // A value is a pointer and a length into the input, so the input must outlive the parsed head,
    // and the length must be used because no NUL ends the value.
    EXPECT_EQ(std::string(h.headers[0].value, h.headers[0].value_len), "/next");
    // A header without a value still takes an entry, with length 0.
    EXPECT_EQ(h.headers[1].value_len, 0u);
    // The whole name must match; "Set-Cookie" being the start of the longer name is not enough.
    EXPECT_FALSE(http_header_is(&h.headers[2], "set-cookie2"));
}

TEST(HttpHeadParser, SixtyFourHeadersFitAndSixtyFiveDoNot) {
    for (int count : {64, 65}) {
        std::string text = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; i < count; i++) text += "H" + std::to_string(i) + ": v\r\n";
        text += "\r\n";
        HttpResponseHead h;
        i32 r = http_parse_response_head(text.data(), (u32)text.size(), &h);
        // One header too many fails the whole head; the surplus is not silently dropped.
        EXPECT_EQ(r, count == 64 ? (i32)text.size() : HTTP_PARSE_ERROR) << count;
    }
}

TEST(HttpHeadParser, FindsTheHeadsEndOnceWhateverTheSplit) {
    struct Case {
        std::string text;
        i32 result; // where the head ends, or a parse result
    };
    const std::string crlf = "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n";
    const std::string lf = "HTTP/1.1 200 OK\nA: 1\n\nbody";
    // The lone CR inside the value must not be taken for part of a line end. The head still ends
    // at the blank line, four bytes before the end of the text.
    const std::string mixed = "HTTP/1.1 200 OK\nA: \r1\r\n\r\nbody";
    const Case cases[] = {
        {crlf, (i32)crlf.size()},
        {lf, (i32)lf.size() - 4},
        {mixed, (i32)mixed.size() - 4},
        {"HTTP/1.1 200 OK\r\nA: 1\r\n", HTTP_PARSE_NEED_MORE},
        {"HTTX/1.1 200 OK\r\n\r\n", HTTP_PARSE_ERROR},
        {"\r\n\r\n", HTTP_PARSE_ERROR},
    };
    for (const Case &c : cases) {
        u32 whole_scanned = 0;
        EXPECT_EQ(http_find_head_end(c.text.data(), (u32)c.text.size(), &whole_scanned), c.result) << c.text;
        // Byte by byte, going on from where the last call stopped.
        u32 scanned = 0;
        // The scan position is kept across calls, so bytes already looked at need not be searched
        // again, and a line end split between two calls must still be recognised.
        i32 r = HTTP_PARSE_NEED_MORE;
        u32 size = 0;
        while (r == HTTP_PARSE_NEED_MORE && size < c.text.size()) {
            r = http_find_head_end(c.text.data(), ++size, &scanned);
            EXPECT_LE(scanned, size) << c.text;
        }
        EXPECT_EQ(r, c.result) << c.text;
        if (c.result > 0) {
            // For the text with bare LFs, 26 bytes long, the loop must stop at size 22, before any
            // byte of "body" is given.
            EXPECT_EQ(size, (u32)c.result) << "found as soon as its last byte came: " << c.text;
        }
    }
}

TEST(HttpHeadParser, AHeadMayTakeTheCapAndNoMore) {
    // Builds a head of exactly `total` bytes: 20 of prefix and 4 of suffix, the rest filled with
    // 'v'. A total under 24 would wrap the unsigned subtraction.
    auto head_of = [](u32 total) {
        std::string prefix = "HTTP/1.1 200 OK\r\nX: ", suffix = "\r\n\r\n";
        return prefix + std::string(total - prefix.size() - suffix.size(), 'v') + suffix;
    };
    std::string fits = head_of(HTTP_MAX_HEAD_SIZE);
    u32 scanned = 0;
    EXPECT_EQ(http_find_head_end(fits.data(), (u32)fits.size(), &scanned), (i32)HTTP_MAX_HEAD_SIZE);
    std::string over = head_of(HTTP_MAX_HEAD_SIZE + 1);
    scanned = 0;
    // One byte below the cap the head is merely unfinished. The next call goes on from the same
    // scan position and meets a head that ends one byte past the cap.
    EXPECT_EQ(http_find_head_end(over.data(), HTTP_MAX_HEAD_SIZE - 1, &scanned), HTTP_PARSE_NEED_MORE);
    EXPECT_EQ(http_find_head_end(over.data(), (u32)over.size(), &scanned), HTTP_PARSE_TOO_LARGE);
}

namespace {

struct ChunkResult {
    i32 rc = HTTP_PARSE_NEED_MORE;
    std::string data;
};

// Feeds `body` in the given pieces the way the client does: each piece is
// decoded in place and the decoded bytes are collected.
ChunkResult decode_in_pieces(const std::string &body, const std::vector<size_t> &cuts) {
    ChunkResult out;
    HttpChunkedDecoder d = {};
    // Decoding overwrites its input, so it works on a copy and the caller's body can be used again
    // for the next split.
    std::string buf = body;
    size_t start = 0;
    std::vector<size_t> ends = cuts;
    // The body's end closes the last piece, so an empty list of cuts decodes everything in one
    // call.
    ends.push_back(body.size());
    for (size_t end : ends) {
        u32 size = (u32)(end - start);
        // `size` goes in as the length of the piece and comes back as the number of decoded bytes,
        // which lie at the front of that piece.
        out.rc = http_chunked_decode(&d, (u8 *)buf.data() + start, &size);
        out.data.append(buf.data() + start, size);
        start = end;
        // After the end or an error the remaining pieces are not fed.
        if (out.rc != HTTP_PARSE_NEED_MORE) break;
    }
    return out;
}

} // namespace

TEST(HttpChunked, DecodesAcrossEverySplit) {
    struct Case {
        const char *body;
        i32 rc; // leftover count after the end, or an error / need-more
        const char *data;
    };
    const Case cases[] = {
        {"5\r\nhello\r\n0\r\n\r\n", 0, "hello"},
        {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nNEXT", 4, "hello world"},
        {"A;name=value\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", 0, "0123456789"},
        {"a\nabcdefghij\n0\n\n", 0, "abcdefghij"},
        {"0\r\n\r\n", 0, ""},
        {"5\r\nhel", HTTP_PARSE_NEED_MORE, "hel"},
        {"zz\r\n", HTTP_PARSE_ERROR, ""},
        {"5\r\nhelloXX0\r\n\r\n", HTTP_PARSE_ERROR, "hello"},
        {"\r\n", HTTP_PARSE_ERROR, ""},
        {"1000000000000000\r\n", HTTP_PARSE_ERROR, ""},
    };
    for (const Case &c : cases) {
        std::string body = c.body;
        ChunkResult whole = decode_in_pieces(body, {});
        EXPECT_EQ(whole.rc, c.rc) << c.body;
        // Error rows are checked whole only, and for the code alone; their data column is not
        // compared.
        if (c.rc == HTTP_PARSE_ERROR) continue;
        EXPECT_EQ(whole.data, c.data) << c.body;
        for (size_t cut = 1; cut < body.size(); cut++) {
            ChunkResult split = decode_in_pieces(body, {cut});
            // Bytes after the end are only counted in the piece that held the end.
            if (c.rc >= 0) {
                // With "NEXT" after the end, a cut after "NE" makes the first piece return 2
                // instead of 4, so only the sign is the same for all cuts.
                EXPECT_GE(split.rc, 0) << c.body << " split at " << cut;
            } else {
                EXPECT_EQ(split.rc, c.rc) << c.body << " split at " << cut;
            }
            EXPECT_EQ(split.data, c.data) << c.body << " split at " << cut;
        }
        // Cuts at each inner position give one-byte pieces, so size lines, data and line ends are
        // all interrupted.
        std::vector<size_t> every;
        for (size_t i = 1; i < body.size(); i++) every.push_back(i);
        ChunkResult bytewise = decode_in_pieces(body, every);
        EXPECT_EQ(bytewise.data, c.data) << c.body << " byte by byte";
    }
}
