// The client's HTTP response reader on arbitrary peer bytes: it never crashes, never emits
// more body than it was given, frames a counted body exactly, and reaches the same result
// however the bytes are cut into reads (all at once, one byte at a time, or at cut points
// drawn from the input).
//
// Input layout: byte 0 holds the flags (bit 0: the request was HEAD; bit 1: the peer closes
// after the last byte), byte 1 seeds the cut points, the rest is what the peer sends.
#include "core/net/http_response_parser.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using velk::net_detail::HttpResponseParser;

void check(bool ok, const char* what) {
    if (ok)
        return;
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

struct Result {
    std::optional<velk::HttpHead> head;
    qint64 bodyLength = -1;
    QByteArray body;
    bool ended = false;
    std::optional<QString> error;

    bool sameAs(const Result& o) const {
        if (head.has_value() != o.head.has_value())
            return false;
        if (head && (head->status != o.head->status || head->reason != o.head->reason ||
                     head->headers != o.head->headers))
            return false;
        return bodyLength == o.bodyLength && body == o.body && ended == o.ended && error == o.error;
    }
};

void take(Result& r, const HttpResponseParser::Output& out, bool doneBefore) {
    if (doneBefore)
        check(!out.head && out.body.isEmpty() && !out.ended && !out.error,
              "nothing comes out after the end or an error");
    if (out.head) {
        check(!r.head, "one final head");
        check(out.head->status >= 200 && out.head->status <= 999, "final status in range");
        r.head = out.head;
        r.bodyLength = out.bodyLength;
    }
    check(out.head || r.head || out.body.isEmpty(), "no body before the head");
    check(!(out.error && out.ended), "an error never ends the body");
    r.body += out.body;
    r.ended = r.ended || out.ended;
    if (out.error && !r.error)
        r.error = out.error;
}

Result run(QByteArrayView input, const std::vector<qsizetype>& cuts, bool head, bool close) {
    HttpResponseParser parser(head);
    Result r;
    qsizetype from = 0;
    for (qsizetype cut : cuts) {
        const bool done = parser.isDone();
        take(r, parser.feed(input.sliced(from, cut - from)), done);
        from = cut;
    }
    const bool done = parser.isDone();
    take(r, parser.feed(input.sliced(from)), done);
    if (close) {
        const bool doneNow = parser.isDone();
        take(r, parser.finish(), doneNow);
        check(parser.isDone(), "the close settles the response");
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const bool head = (data[0] & 1) != 0;
    const bool close = (data[0] & 2) != 0;
    std::uint32_t seed = data[1] * 2654435761u + 1;
    const QByteArrayView input(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));

    const Result whole = run(input, {}, head, close);

    // Every boundary for short inputs; for long ones (where that costs quadratic time under
    // the sanitizers) a dense and a sparse set of drawn boundaries.
    const auto draw = [&](unsigned oneIn) {
        std::vector<qsizetype> cuts;
        for (qsizetype i = 1; i < input.size(); ++i) {
            seed = seed * 1103515245u + 12345u;
            if (oneIn <= 1 || (seed >> 16) % oneIn == 0)
                cuts.push_back(i);
        }
        return cuts;
    };
    const std::vector<qsizetype> every = draw(input.size() <= 256 ? 1 : 3);
    const std::vector<qsizetype> drawn = draw(7);

    check(whole.body.size() <= input.size(), "body no larger than the input");
    if (whole.head && whole.bodyLength >= 0 && whole.ended)
        check(whole.body.size() == whole.bodyLength, "a counted body has exactly its length");
    if (close)
        check(whole.ended || whole.error, "a close ends the body or fails");

    check(run(input, every, head, close).sameAs(whole),
          "byte-wise (or dense) reads give the same result");
    check(run(input, drawn, head, close).sameAs(whole), "drawn reads give the same result");
    return 0;
}
