// What goes on the wire: request text, response parsing, and the test-mode route filter.
#include "core/deployment/deployment.h"
#include "core/net/connect_route.h"
#include "core/net/http_response_parser.h"
#include "core/net/qt_network.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace velk {
namespace {

using net_detail::HttpResponseParser;

// Running total over all outputs of one parser. A bodyLength of -1 is both the starting value and
// what the chunked and until-close cases expect, so it proves nothing about a head having arrived;
// the tests assert head first.
struct Parsed {
    std::optional<HttpHead> head;
    qint64 bodyLength = -1;
    QByteArray body;
    bool ended = false;
    std::optional<QString> error;
};

// Feeds the input in pieces of `step` bytes (0: all at once), then the close when asked.
Parsed parse(const QByteArray& input, qsizetype step, bool closeAfter, bool headRequest = false) {
    // One parser sees the whole input, since its state between calls is what small steps exercise.
    // Feeding goes on after an end or an error, so a test also shows that later bytes change
    // neither.
    HttpResponseParser parser(headRequest);
    Parsed p;
    // Merges one output into the total. Body bytes are appended, ended stays true once set, and
    // the first error is kept, so whatever the parser reports afterwards cannot hide the original
    // cause. bodyLength is copied only together with a head.
    auto take = [&p](const HttpResponseParser::Output& out) {
        if (out.head) {
            EXPECT_FALSE(p.head) << "two final heads";
            p.head = out.head;
            p.bodyLength = out.bodyLength;
        }
        p.body += out.body;
        p.ended = p.ended || out.ended;
        if (out.error && !p.error)
            p.error = out.error;
    };
    // The last piece may be shorter: 10 bytes at step 3 arrive as 3, 3, 3 and 1. Step 0 takes the
    // input size as the piece size, and an empty input skips the loop, so n being 0 there never
    // makes it spin.
    const qsizetype n = step == 0 ? input.size() : step;
    for (qsizetype i = 0; i < input.size(); i += n)
        take(parser.feed(QByteArrayView(input).sliced(i, std::min(n, input.size() - i))));
    // finish() stands for the peer closing the connection. It completes a body that has no other
    // end, and turns a head or a framed body that is still incomplete into an error.
    if (closeAfter)
        take(parser.finish());
    return p;
}

// Runs each response at several piece sizes and expects the same result each time. Step 1 splits
// every CR LF pair and every number, while 3 and 7 put the cuts at uneven places within lines and
// body data.
TEST(HttpResponseParser, FramesBodiesAlikeWhateverTheReadBoundaries) {
    struct Case {
        const char* name;
        QByteArray input;
        bool closeAfter;
        bool headRequest;
        int status;
        QByteArray body;
        qint64 bodyLength;
    };
    // The bytes after a 5-byte body ("EXTRA") must not leak into it. Transfer-Encoding wins over
    // Content-Length: 99, so the length is -1 and the chunks of 4 and 9 bytes give 13. The
    // until-close case also uses bare LF line ends. For HEAD the announced 50 becomes 0, because
    // no body follows. The interim 100 must not be reported as a head, or the helper would count
    // two.
    const Case cases[] = {
        {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", false, false,
         200, "hello", 5},
        {"repeated equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\n\r\nabc", false,
         false, 200, "abc", 3},
        {"chunked with extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\nContent-Length: 99\r\n\r\n"
         "4;name=v\r\nWiki\r\n9\r\npedia in \r\n0\r\nX-Trailer: 1\r\n\r\n",
         false, false, 200, "Wikipedia in ", -1},
        {"until close", "HTTP/1.0 200 OK\nServer: x\n\nall of it", true, false, 200, "all of it",
         -1},
        {"interim 100 skipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\n"
         "Content-Length: 2\r\n\r\nno",
         false, false, 404, "no", 2},
        {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", false, true, 200, "",
         0},
        {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", false, false, 204, "", 0},
        {"redirect with empty body",
         "HTTP/1.1 301 Moved\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", false, false, 301, "",
         0},
    };
    for (const Case& c : cases) {
        for (const qsizetype step : {qsizetype(0), qsizetype(1), qsizetype(3), qsizetype(7)}) {
            SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
            const Parsed p = parse(c.input, step, c.closeAfter, c.headRequest);
            // Fatal checks, because the lines below dereference the head, and the parser's own
            // message explains a failure better than a missing head would.
            ASSERT_FALSE(p.error) << p.error->toStdString();
            ASSERT_TRUE(p.head);
            EXPECT_EQ(p.head->status, c.status);
            EXPECT_EQ(p.body, c.body);
            EXPECT_EQ(p.bodyLength, c.bodyLength);
            EXPECT_TRUE(p.ended);
        }
    }
}

// Blanks around a value are trimmed, so ":  16384 " reads as "16384". Repeated headers stay
// separate values in arrival order instead of being joined, and an absent header is an empty
// optional, not an empty value.
TEST(HttpResponseParser, KeepsHeadersInOrderAndFindsThemCaseInsensitively) {
    const Parsed p = parse("HTTP/1.1 200 Fine Thanks\r\nX-Upload-Bytes:  16384 \r\n"
                           "Set-Cookie: a\r\nset-cookie: b\r\nContent-Length: 0\r\n\r\n",
                           0, false);
    ASSERT_TRUE(p.head);
    EXPECT_EQ(p.head->reason, "Fine Thanks");
    EXPECT_EQ(p.head->header("x-upload-bytes"), QByteArray("16384"));
    EXPECT_EQ(p.head->headerValues("SET-COOKIE"), (QList<QByteArray>{"a", "b"}));
    EXPECT_FALSE(p.head->header("x-upload-protocol"));
}

TEST(HttpResponseParser, RejectsMalformedOrUnboundedResponses) {
    struct Case {
        const char* name;
        QByteArray input;
        bool closeAfter;
    };
    // Where closeAfter is false, the parser must fail on the bytes alone, without waiting for
    // more. The oversized head, for example, never ends its line, so only a limit checked during
    // reading can reject it. The huge chunk size is hex for 2^60, which fits a signed 64-bit
    // integer, so an overflow check alone would let it through. The last three cases are valid as
    // far as they go and fail only through finish().
    const Case cases[] = {
        {"not http", "SSH-2.0-OpenSSH\r\n\r\n", false},
        {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", false},
        {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
         false},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false},
        {"folded header", "HTTP/1.1 200 OK\r\nX: a\r\n b\r\n\r\n", false},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false},
        {"huge chunk size",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000000000000000\r\n", false},
        {"chunk size past 64 bits",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n", false},
        {"chunk without line end",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n", false},
        {"switching protocols", "HTTP/1.1 101 Switching\r\n\r\n", false},
        {"head too large", "HTTP/1.1 200 OK\r\nX: " + QByteArray(70 * 1024, 'a'), false},
        {"closed in the head", "HTTP/1.1 200 OK\r\nContent-", true},
        {"closed in a length body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true},
        {"closed in a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
         true},
    };
    for (const Case& c : cases) {
        for (const qsizetype step : {qsizetype(0), qsizetype(1)}) {
            SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
            const Parsed p = parse(c.input, step, c.closeAfter);
            EXPECT_TRUE(p.error);
            // A truncated or broken body must not also count as complete, or a caller looking only
            // at ended would accept partial data.
            EXPECT_FALSE(p.ended);
        }
    }
}

// The size limits hold alike whatever the reads: a head or chunk line of exactly the limit
// passes also when a read ends between its CR and LF, and one byte more fails every way.
TEST(HttpResponseParser, LimitsHoldAtEveryReadBoundary) {
    const qsizetype headLimit = HttpResponseParser::kMaxHeadBytes;
    const qsizetype lineLimit = HttpResponseParser::kMaxChunkLine;
    const QByteArray status = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nX: ";
    // Pads the X value so that the head, without its closing "\r\n\r\n", is exactly size bytes.
    // The single body byte "z" shows that parsing continued correctly past the head.
    const auto headOf = [&](qsizetype size) {
        return status + QByteArray(size - status.size(), 'a') + "\r\n\r\nz";
    };
    const QByteArray chunkStart = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The chunk size is 1 and the rest is an extension: "1;" takes two bytes and the padding size
    // - 2, so the line measures size bytes without its CR LF.
    const auto chunkLineOf = [&](qsizetype size) {
        return chunkStart + "1;" + QByteArray(size - 2, 'e') + "\r\nz\r\n0\r\n\r\n";
    };
    struct Case {
        const char* name;
        QByteArray input;
        // The trailing "z" makes the search skip the earlier line ends, which are not followed by
        // it in this way.
        const char* lineEnd; // reads are cut inside the CR LF that ends the long part
        bool ok;
    };
    // The head ends where its "\r\n\r\n" starts, so the limit counts the head's own bytes.
    const Case cases[] = {
        {"head at the limit", headOf(headLimit), "\r\n\r\nz", true},
        {"head over the limit", headOf(headLimit + 1), "\r\n\r\nz", false},
        {"chunk line at the limit", chunkLineOf(lineLimit), "\r\nz", true},
        {"chunk line over the limit", chunkLineOf(lineLimit + 1), "\r\nz", false},
    };
    for (const Case& c : cases) {
        const qsizetype cr = c.input.indexOf(c.lineEnd);
        // A failed search gives -1, which would turn cr + 1 into 0 and silently repeat the
        // all-at-once run.
        ASSERT_GT(cr, 0);
        // 0 feeds everything at once and -1 goes byte by byte. The others split the input in two:
        // cr + 1 falls between CR and LF, cr + 2 right after the LF, and cr + 3 one byte later,
        // which for a head is inside the second CR LF.
        for (const qsizetype cut : {qsizetype(0), qsizetype(-1), cr + 1, cr + 2, cr + 3}) {
            SCOPED_TRACE(std::string(c.name) + " cut " + std::to_string(cut));
            Parsed p;
            if (cut <= 0) {
                p = parse(c.input, cut == 0 ? 0 : 1, false);
            } else {
                HttpResponseParser parser(false);
                // A braced list is evaluated left to right, so the first part is fed before the
                // second. Both calls have run by the time the loop looks at the outputs.
                for (const auto& out : {parser.feed(QByteArrayView(c.input).first(cut)),
                                        parser.feed(QByteArrayView(c.input).sliced(cut))}) {
                    if (out.error && !p.error)
                        p.error = out.error;
                    p.body += out.body;
                    p.ended = p.ended || out.ended;
                }
            }
            EXPECT_EQ(!p.error, c.ok) << (p.error ? p.error->toStdString() : "");
            if (c.ok) {
                EXPECT_TRUE(p.ended);
                EXPECT_EQ(p.body, "z");
            }
        }
    }
}

TEST(HttpRequestText, HostHeaderFollowsTheUrlAndTheClientOwnsFraming) {
    struct Case {
        const char* name;
        QString url;
        QByteArray method;
        QByteArray body;
        QByteArray expected;
    };
    // The fragment is never sent, an empty path becomes "/", Host carries a port only when it is
    // not the scheme's default, and an IPv6 host keeps its brackets. A POST with no body still
    // announces length 0, while GET and HEAD announce none.
    const Case cases[] = {
        {"default port",
         "https://api.velkvpn.test/v1/config?cc=de&p=windows#frag",
         "GET",
         {},
         "GET /v1/config?cc=de&p=windows HTTP/1.1\r\nHost: api.velkvpn.test\r\n"
         "X-A: 1\r\nConnection: close\r\n\r\n"},
        {"other port, empty path",
         "http://203.0.113.7:8080",
         "HEAD",
         {},
         "HEAD / HTTP/1.1\r\nHost: 203.0.113.7:8080\r\nX-A: 1\r\nConnection: close\r\n\r\n"},
        {"ipv6",
         "http://[::1]:9191/connections",
         "GET",
         {},
         "GET /connections HTTP/1.1\r\nHost: [::1]:9191\r\nX-A: 1\r\nConnection: close\r\n\r\n"},
        {"post without body",
         "https://h.test/v1/user/ping",
         "POST",
         {},
         "POST /v1/user/ping HTTP/1.1\r\nHost: h.test\r\nX-A: 1\r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n"},
        {"body", "https://h.test/speed/up", "POST", "AAAA",
         "POST /speed/up HTTP/1.1\r\nHost: h.test\r\nX-A: 1\r\nContent-Length: 4\r\n"
         "Connection: close\r\n\r\nAAAA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest r;
        r.url = QUrl(c.url);
        r.method = c.method;
        r.body = c.body;
        // Only X-A may survive. The other four are set by the client itself, and the mixed case
        // checks that they are matched by name regardless of case.
        r.headers = {{"X-A", "1"},
                     {"host", "spoof"},
                     {"Content-Length", "99"},
                     {"Transfer-Encoding", "chunked"},
                     {"connection", "keep-alive"}};
        auto text = QtNetworkSeam::serializeRequest(r);
        ASSERT_TRUE(text) << text.error().toString().toStdString();
        EXPECT_EQ(*text, c.expected);
    }
}

// A streamed body is announced by its size and follows the head from its producer, which
// serialising never calls.
TEST(HttpRequestText, AStreamedBodyIsAnnouncedButNotInline) {
    int calls = 0;
    HttpRequest r;
    r.method = "POST";
    r.url = QUrl("https://h.test/speed/up");
    r.streamedBody = BodyProducer{1'048'576, [&calls](qint64, qint64 maxBytes) {
                                      ++calls;
                                      return QByteArray(qsizetype(maxBytes), 'A');
                                  }};
    auto text = QtNetworkSeam::serializeRequest(r);
    ASSERT_TRUE(text) << text.error().toString().toStdString();
    EXPECT_EQ(*text, "POST /speed/up HTTP/1.1\r\nHost: h.test\r\nContent-Length: 1048576\r\n"
                     "Connection: close\r\n\r\n");
    EXPECT_EQ(calls, 0);

    // The streamed body is still set, so the request now has two bodies and no single length to
    // announce; it is refused instead of one being picked.
    r.body = "A";
    text = QtNetworkSeam::serializeRequest(r);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, NetError::Kind::InvalidRequest);
}

TEST(HttpRequestText, RefusesWhatWouldBreakTheRequestLine) {
    struct Case {
        const char* name;
        QString url;
        QByteArray method;
        HttpHeaders headers;
    };
    // Unescaped, the space in the method would shift the fields of the request line, the line
    // break would add "Evil: 1" as a header of its own, and "X:Y" would be read as header X with
    // the value "Y: a".
    const Case cases[] = {
        {"ftp", "ftp://h.test/", "GET", {}},
        {"no host", "http:///path", "GET", {}},
        {"method with a space", "http://h.test/", "GE T", {}},
        {"header value with a line break", "http://h.test/", "GET", {{"X", "a\r\nEvil: 1"}}},
        {"header name with a colon", "http://h.test/", "GET", {{"X:Y", "a"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest r;
        r.url = QUrl(c.url);
        r.method = c.method;
        r.headers = c.headers;
        auto text = QtNetworkSeam::serializeRequest(r);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().kind, NetError::Kind::InvalidRequest);
    }
}

// Builds a deployment from only the part a test cares about. Required keys are filled in after
// copying extra, so a required key given in extra is overwritten by the placeholder.
Deployment deployment(const QJsonObject& extra) {
    QJsonObject json = extra;
    for (const QString& key : Deployment::requiredKeys())
        json.insert(key, QStringLiteral("https://unused.invalid"));
    auto d = Deployment::fromJson(QJsonDocument(json).toJson(), QStringLiteral("test"));
    EXPECT_TRUE(d);
    return *d;
}

TEST(ConnectRoute, TestModeMapsThenRefusesAnythingNotLoopback) {
    const Deployment testMode = deployment(
        {{"test",
          QJsonObject{{"connect_map", QJsonObject{{"api.velkvpn.test:443", "127.0.0.1:18444"},
                                                  {"203.0.114.7:443", "localhost:18443"},
                                                  {"leak.test:80", "192.0.2.1:80"}}}}}});
    struct Case {
        const char* name;
        ConnectTarget in;
        std::optional<ConnectTarget> out; // empty: refused
    };
    const Case cases[] = {
        {"mapped name", {"API.velkvpn.test", 443}, ConnectTarget{"127.0.0.1", 18444}},
        {"mapped address to localhost", {"203.0.114.7", 443}, ConnectTarget{"127.0.0.1", 18443}},
        {"same host, other port", {"api.velkvpn.test", 80}, std::nullopt},
        {"map entry off loopback", {"leak.test", 80}, std::nullopt},
        {"unmapped public", {"198.51.100.1", 443}, std::nullopt},
        {"loopback as is", {"127.3.2.1", 9191}, ConnectTarget{"127.3.2.1", 9191}},
        {"ipv6 loopback", {"::1", 9191}, ConnectTarget{"::1", 9191}},
        {"wildcard", {"0.0.0.0", 80}, std::nullopt},
        {"look-alike name", {"127.0.0.1.nip.io", 80}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto routed = routeConnection(testMode, c.in);
        if (c.out) {
            ASSERT_TRUE(routed) << routed.error().toString().toStdString();
            EXPECT_EQ(*routed, *c.out);
        } else {
            ASSERT_FALSE(routed);
            EXPECT_EQ(routed.error().kind, NetError::Kind::Refused);
        }
    }
}

// Uses a target that the test-mode map above would redirect, and a public address its filter would
// refuse if unmapped, so an unchanged result shows that neither step ran.
TEST(ConnectRoute, WithoutATestSectionNothingIsMappedOrFiltered) {
    const Deployment production = deployment({});
    EXPECT_FALSE(production.testMode());
    auto routed = routeConnection(production, {"203.0.114.7", 443});
    ASSERT_TRUE(routed);
    EXPECT_EQ(*routed, (ConnectTarget{"203.0.114.7", 443}));
}

} // namespace
} // namespace velk
